// SHA-256 (FIPS 180-4) for the launcher's own hash protocol: freestanding,
// one call over a whole message.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN Sha256DigestSize = 32;

// The digest of Size bytes at Data.
void Sha256(const VOID *Data, UINT64 Size, UINT8 Digest[Sha256DigestSize]);
