// The hash protocol (EFI_HASH_PROTOCOL) and the SHA-256 algorithm GUID,
// written from the UEFI 2.x specification (the "Hash Protocols" section of
// its secure technologies chapter).
// Only SHA-256 is named: it is the one algorithm the driver asks for.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_HASH_PROTOCOL_GUID = {
    0xC5184932, 0xDBA5, 0x46DB, {0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};

inline constexpr UINTN EFI_SHA256_HASH_SIZE = 32;
typedef UINT8 EFI_SHA256_HASH[32];

// The output argument of Hash: one pointer to a digest buffer of the
// algorithm's size, which the caller allocates (GetHashSize tells how large).
// Hash receives the address of this pointer.
typedef union {
  UINT8 *Digest;
  EFI_SHA256_HASH *Sha256Hash;
} EFI_HASH_OUTPUT;
static_assert(sizeof(EFI_HASH_OUTPUT) == 8, "hash output is one pointer");

struct EFI_HASH_PROTOCOL;
// HashSize receives the digest size in bytes of HashAlgorithm;
// EFI_UNSUPPORTED for an algorithm the instance does not implement.
typedef EFI_STATUS(EFIAPI *EFI_HASH_GET_HASH_SIZE)(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                                                   UINTN *HashSize);
// Hashes MessageSize bytes at Message. Extend FALSE starts a new hash; TRUE
// would continue the one held in *Hash. The digest lands in the buffer that
// *Hash points to.
typedef EFI_STATUS(EFIAPI *EFI_HASH_HASH)(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, BOOLEAN Extend,
                                          const UINT8 *Message, UINT64 MessageSize, EFI_HASH_OUTPUT *Hash);

struct EFI_HASH_PROTOCOL {
  EFI_HASH_GET_HASH_SIZE GetHashSize;
  EFI_HASH_HASH Hash;
};
static_assert(offsetof(EFI_HASH_PROTOCOL, Hash) == 8, "hash protocol layout");
static_assert(sizeof(EFI_HASH_PROTOCOL) == 16, "hash protocol layout");
