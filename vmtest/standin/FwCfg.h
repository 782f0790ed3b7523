// QEMU's firmware configuration device through its I/O ports: the selector
// register (16 bits, port 0x510) chooses an item, the data register (8 bits,
// port 0x511) then yields the item's bytes one by one from its start.
//
// Items used here: the signature (key 0x0000, the bytes "QEMU") and the
// file directory (key 0x0019): a 32-bit big-endian count, then per file a
// 64-byte entry of size (32-bit big-endian), key (16-bit big-endian), two
// reserved bytes and a NUL-terminated name of up to 56 bytes.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT16 FwCfgSelectorPort = 0x510;
inline constexpr UINT16 FwCfgDataPort = 0x511;
inline constexpr UINT16 FwCfgSignatureKey = 0x0000;
inline constexpr UINT16 FwCfgFileDirectoryKey = 0x0019;

struct FwCfgFile {
  UINT32 Size;
  UINT16 Key;
};

// EFI_UNSUPPORTED when no device answers with the signature, EFI_NOT_FOUND
// when the directory names no such file, else EFI_SUCCESS with *File set.
EFI_STATUS FwCfgFindFile(const CHAR8 *Name, FwCfgFile *File);
// Reads the first min(File size, Capacity) bytes of the file; answers the
// count read.
UINTN FwCfgReadFile(const FwCfgFile *File, VOID *Buffer, UINTN Capacity);
