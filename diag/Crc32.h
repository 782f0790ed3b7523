// The standard CRC-32 (the ISO-HDLC variant: reflected polynomial 0xEDB88320,
// initial value all ones, final complement), computed bit by bit. The CRC-32 of "123456789" is 0xCBF43926.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 Crc32Start = 0xFFFFFFFF;

// Feeds Size bytes into a running CRC register (start it at Crc32Start and
// complement the end result).
UINT32 Crc32Update(UINT32 Crc, const VOID *Data, UINTN Size);
// The whole CRC-32 of Size bytes.
UINT32 Crc32Checksum(const VOID *Data, UINTN Size);
