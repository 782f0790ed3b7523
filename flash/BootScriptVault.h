// The client of the SmmVault: a store on the SMM side, reached through
// EFI_SMM_COMMUNICATION_PROTOCOL, that keeps protected copies of memory under
// a GUID and can put them back.
//
// Each operation builds one message in a local buffer (the communicate header
// with the vault's GUID, then the 16-byte message header and the command's
// fields), sets ReturnStatus to all ones, hands it to Communicate and answers
// the ReturnStatus the SMM side wrote: still all ones, an error, when nothing
// answered. Communicate's own status is not looked at. Without the
// communication protocol every operation answers EFI_NOT_STARTED.
#pragma once

#include "uefi/Base.h"
#include "uefi/SmmCommunication.h"

// The HeaderGuid of every vault message.
inline constexpr EFI_GUID SmmVaultCommunicateGuid = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};

inline constexpr UINT32 SmmVaultStoreCommand = 1;
inline constexpr UINT32 SmmVaultRestoreCommand = 3;
inline constexpr UINT32 SmmVaultSetAttributesCommand = 4;
// Written into ReturnStatus before sending; the SMM side replaces it.
inline constexpr UINT64 SmmVaultNoAnswer = ~(UINT64)0;

struct SmmVaultMessageHeader {
  UINT32 Command;
  UINT32 DataLength;  // the whole message, this header included
  UINT64 ReturnStatus;
};
static_assert(offsetof(SmmVaultMessageHeader, DataLength) == 4, "vault message header layout");
static_assert(offsetof(SmmVaultMessageHeader, ReturnStatus) == 8, "vault message header layout");
static_assert(sizeof(SmmVaultMessageHeader) == 16, "vault message header layout");

// Store (command 1) and restore (command 3).
struct SmmVaultDataMessage {
  SmmVaultMessageHeader Header;
  EFI_GUID Guid;
  UINT64 Buffer;  // store: the bytes to keep; restore: where to put them, 0 = where they came from
  UINT64 Length;  // store: their count; restore: in, room at Buffer (0 with Buffer 0); out, bytes restored
};
static_assert(offsetof(SmmVaultDataMessage, Guid) == 16, "vault store and restore layout");
static_assert(offsetof(SmmVaultDataMessage, Buffer) == 32, "vault store and restore layout");
static_assert(offsetof(SmmVaultDataMessage, Length) == 40, "vault store and restore layout");
static_assert(sizeof(SmmVaultDataMessage) == 48, "vault store and restore layout");

// Set attributes (command 4).
struct SmmVaultAttributesMessage {
  SmmVaultMessageHeader Header;
  EFI_GUID Guid;
  UINT64 Attributes;
};
static_assert(offsetof(SmmVaultAttributesMessage, Guid) == 16, "vault attributes layout");
static_assert(offsetof(SmmVaultAttributesMessage, Attributes) == 32, "vault attributes layout");
static_assert(sizeof(SmmVaultAttributesMessage) == 40, "vault attributes layout");

// The only attribute bit a request may carry.
inline constexpr UINT64 SmmVaultAttributeMask = 1;

// Keeps Length bytes from Buffer under Guid. EFI_INVALID_PARAMETER, without
// communicating, for a NULL Guid or Buffer or a Length of 0.
EFI_STATUS StoreInSmmVault(const EFI_GUID *Guid, const VOID *Buffer, UINTN Length);
// Puts the bytes kept under Guid into Buffer (*Length: in, its size; out,
// the bytes restored), or, with Buffer and Length both NULL, back where they
// were stored from. EFI_INVALID_PARAMETER, without communicating, for a NULL
// Guid or when only one of Buffer and Length is given.
EFI_STATUS RestoreFromSmmVault(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length);
// EFI_INVALID_PARAMETER, without communicating, for a NULL Guid or
// Attributes with a bit other than bit 0.
EFI_STATUS SetSmmVaultEntryAttributes(const EFI_GUID *Guid, UINT64 Attributes);
