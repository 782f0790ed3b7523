#include "services/ConfigDb.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "profile/Stamp.h"
#include "text/Memory.h"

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

namespace {

// What the enumeration said about one token, or (Token 0) that the space's
// first GetNextToken failed: the space holds nothing.
struct HeldRecord {
  EFI_GUID Space;
  UINTN Token;
  BOOLEAN Held;
};
DRIVER_GLOBAL HeldRecord HeldRecords[ConfigDbHeldRecordCapacity];
// Records ever made; the next one takes the place of the oldest.
DRIVER_GLOBAL UINTN HeldRecordsMade;

// The kept interface, without a call once it is known.
__attribute__((always_inline)) inline EFI_PCD_PROTOCOL *Database() {
  return ConfigDbProtocol != nullptr ? ConfigDbProtocol : ConfigDbLocate();
}

// The database when it holds the token, else NULL.
EFI_PCD_PROTOCOL *HoldingDatabase(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  return ConfigDbHolds(TokenSpace, TokenNumber) ? ConfigDbProtocol : nullptr;
}

// A token asked about for the first time: walk the space's enumeration and
// keep the answer; FALSE while there is no database. Apart from
// ConfigDbHolds, so that finding a kept answer, what almost every question
// does, needs no stack frame.
__attribute__((noinline)) BOOLEAN WalkAndRemember(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  if (Database() == nullptr) return FALSE;
  ConfigDbWalk Walk = {TokenSpace, 0, 0, 0};
  BOOLEAN Held = FALSE;
  while (!Held && ConfigDbWalkNext(&Walk)) Held = Walk.Token == TokenNumber;
  HeldRecord *Record = &HeldRecords[HeldRecordsMade++ % ConfigDbHeldRecordCapacity];
  StoreUint64(&Record->Space, LoadUint64(TokenSpace));
  StoreUint64((UINT8 *)&Record->Space + 8, LoadUint64((const UINT8 *)TokenSpace + 8));
  Record->Token = Walk.Steps == 0 ? 0 : TokenNumber;  // 0: an unknown space, nothing more to ask
  Record->Held = Held;
  return Held;
}

}  // namespace

BOOLEAN ConfigDbWalkNext(ConfigDbWalk *Walk) {
  EFI_PCD_PROTOCOL *Db = Database();
  UINTN Token = Walk->Token;
  Walk->Token = 0;
  if (Db == nullptr || Walk->Steps >= ConfigDbWalkLimit) return FALSE;
  if (Walk->Steps == 0) Walk->Mark = Token;
  if (EFI_ERROR(PROFILE_CALL(ProfileConfigDbGetNextToken, Db->GetNextToken(Walk->Space, &Token)))) return FALSE;
  Walk->Steps++;
  if (Token == 0 || Token == Walk->Mark) return FALSE;
  // The mark moves on at every power of two: once it lies on a cycle and the
  // steps to the next move outnumber the cycle's length, the cycle meets it.
  if ((Walk->Steps & (Walk->Steps - 1)) == 0) Walk->Mark = Token;
  Walk->Token = Token;
  return TRUE;
}

BOOLEAN ConfigDbHolds(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  if (TokenNumber == 0) return FALSE;
  // Answers are kept only once the database is known: before, there is
  // nothing to look up.
  if (ConfigDbProtocol == nullptr) return WalkAndRemember(TokenSpace, TokenNumber);
  // Newest first (until the records wrap round, which changes only how
  // soon one is found): a value's size and bytes are asked for one after the
  // other. The token is compared first and the space's name inline, half by
  // half: every lookup passes the records of the other tokens.
  const UINTN Count = HeldRecordsMade < ConfigDbHeldRecordCapacity ? HeldRecordsMade : ConfigDbHeldRecordCapacity;
  const UINT64 SpaceLow = LoadUint64(TokenSpace);
  for (const HeldRecord *Record = &HeldRecords[Count]; Record != HeldRecords;) {
    Record--;
    const UINTN Token = Record->Token;
    if ((Token == TokenNumber || Token == 0) && LoadUint64(&Record->Space) == SpaceLow &&
        LoadUint64((const UINT8 *)&Record->Space + 8) == LoadUint64((const UINT8 *)TokenSpace + 8)) {
      return Record->Held;
    }
  }
  return WalkAndRemember(TokenSpace, TokenNumber);
}

UINT32 ConfigDbGet32(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = HoldingDatabase(TokenSpace, TokenNumber);
  return Db == nullptr ? 0 : PROFILE_CALL(ProfileConfigDbGet32, Db->Get32(TokenSpace, TokenNumber));
}

UINT64 ConfigDbGet64(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = HoldingDatabase(TokenSpace, TokenNumber);
  return Db == nullptr ? 0 : PROFILE_CALL(ProfileConfigDbGet64, Db->Get64(TokenSpace, TokenNumber));
}

VOID *ConfigDbGetPointer(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = HoldingDatabase(TokenSpace, TokenNumber);
  return Db == nullptr ? nullptr : PROFILE_CALL(ProfileConfigDbGetPtr, Db->GetPtr(TokenSpace, TokenNumber));
}

UINTN ConfigDbGetSize(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = HoldingDatabase(TokenSpace, TokenNumber);
  return Db == nullptr ? 0 : PROFILE_CALL(ProfileConfigDbGetSize, Db->GetSize(TokenSpace, TokenNumber));
}

UINT32 ConfigDbSet32(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT32 Value) {
  EFI_PCD_PROTOCOL *Db = HoldingDatabase(TokenSpace, TokenNumber);
  if (Db != nullptr) PROFILE_CALL(ProfileConfigDbSet32, Db->Set32(TokenSpace, TokenNumber, Value));
  return Value;
}

EFI_STATUS ConfigDbSet64(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL *Db = HoldingDatabase(TokenSpace, TokenNumber);
  if (Db == nullptr) return EFI_NOT_FOUND;
  return PROFILE_CALL(ProfileConfigDbSet64, Db->Set64(TokenSpace, TokenNumber, Value));
}

UINTN ConfigDbNextToken(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Db = Database();
  if (Db == nullptr) return 0;
  UINTN Token = TokenNumber;
  if (EFI_ERROR(PROFILE_CALL(ProfileConfigDbGetNextToken, Db->GetNextToken(TokenSpace, &Token)))) return 0;
  return Token;
}
