/*
 * Reads, writes and enumerates platform configuration values through the firmware's
 * EFI_PCD_PROTOCOL. Each accessor gets the interface from ConfigDbLocate, answers its fallback
 * when that is NULL, and otherwise makes one member call through PROFILE_CALL. The only state they
 * share is the cached interface pointer, so no set-up call is needed and an accessor may run
 * before the protocol is published.
 */
#include "services/ConfigDb.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "profile/Stamp.h"

DRIVER_GLOBAL EFI_PCD_PROTOCOL *ConfigDbProtocol;

EFI_PCD_PROTOCOL *ConfigDbLocate(void) {
  if (ConfigDbProtocol != nullptr) return ConfigDbProtocol;
  // Always the boot-services database, also for code that runs in SMM during
  // the DXE phase. A failed lookup is not remembered: the next access asks again.
  VOID *Interface = nullptr;
  if (EFI_ERROR(TheBootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &Interface))) return nullptr;
  ConfigDbProtocol = (EFI_PCD_PROTOCOL *)Interface;
  return ConfigDbProtocol;
}

UINT32 ConfigDbGet32(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  // A stored 0 and a missing database give the same answer; a caller that must tell them apart can
  // test ConfigDbLocate for NULL.
  return Db == nullptr ? 0 : PROFILE_CALL(ProfileConfigDbGet32, Db->Get32(TokenSpace, TokenNumber));
}

UINT64 ConfigDbGet64(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  return Db == nullptr ? 0 : PROFILE_CALL(ProfileConfigDbGet64, Db->Get64(TokenSpace, TokenNumber));
}

VOID *ConfigDbGetPointer(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  return Db == nullptr ? nullptr : PROFILE_CALL(ProfileConfigDbGetPtr, Db->GetPtr(TokenSpace, TokenNumber));
}

UINTN ConfigDbGetSize(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  return Db == nullptr ? 0 : PROFILE_CALL(ProfileConfigDbGetSize, Db->GetSize(TokenSpace, TokenNumber));
}

UINT32 ConfigDbSet32(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT32 Value) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  // The status of the write is dropped here, so only a later read shows whether it took.
  if (Db != nullptr) PROFILE_CALL(ProfileConfigDbSet32, Db->Set32(TokenSpace, TokenNumber, Value));
  return Value;
}

EFI_STATUS ConfigDbSet64(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  if (Db == nullptr) return EFI_NOT_FOUND;
  return PROFILE_CALL(ProfileConfigDbSet64, Db->Set64(TokenSpace, TokenNumber, Value));
}

UINTN ConfigDbNextToken(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = ConfigDbLocate();
  if (Db == nullptr) return 0;
  // GetNextToken takes the current token and hands back the next through the same pointer, hence
  // the local copy.
  UINTN Token = TokenNumber;
  if (EFI_ERROR(PROFILE_CALL(ProfileConfigDbGetNextToken, Db->GetNextToken(TokenSpace, &Token)))) return 0;
  return Token;
}
