/*
 * Stands between callers of the configuration database protocol and the firmware's implementation.
 * Reset empties the single shared state, the Add functions fill its spaces and tokens, and Install
 * publishes a patched copy of the firmware's table. From then on a patched member first asks
 * Serves whether the space is held here: if so the token array answers, otherwise the call goes on
 * unchanged to the saved firmware table. The self check drives the published table from outside
 * and leaves the call counters at zero when it runs to its end.
 */
#include "vmtest/launcher/ConfigDbShim.h"

#include "text/Memory.h"

// Global because the protocol's members take no This pointer, so the replacements have no other
// way to their state. The firmware also keeps the address of Table after the swap, so it must stay
// valid.
ConfigDbShim TheConfigDbShim;

namespace {

// The driver's token spaces, from their registry form.
constexpr EFI_GUID DriverSpaces[] = {
    {0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}},  // flash device map
    {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}},  // S3 boot script state
    {0xFFD4675E, 0xFF47, 0x46D9, {0xAC, 0x24, 0x8B, 0x33, 0x1F, 0x93, 0x77, 0x37}},  // BIOS region address
    {0xCBDEF572, 0x719D, 0x426E, {0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2}},  // flash parts
    {0xEC17A54E, 0xFEC1, 0x431B, {0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56}},  // their type blocks
    {0x2F779836, 0x610C, 0x4615, {0xA4, 0x62, 0x54, 0xE7, 0x3E, 0xF1, 0x61, 0x92}},  // their first texts
    {0xE9A68F2A, 0x13F1, 0x4505, {0xB6, 0xA1, 0xE1, 0x82, 0x18, 0x8A, 0xC4, 0x9A}},  // their second texts
};

// A space nobody serves, for the check that the firmware still answers.
constexpr EFI_GUID UnservedSpace = {0x6E0A3C51, 0x2B77, 0x4D8E, {0x9F, 0x10, 0x44, 0xA2, 0x5C, 0x3B, 0x71, 0xE9}};

// A null GUID is never a served space, so such calls reach the firmware with their arguments
// untouched.
ServedSpace *FindSpace(const EFI_GUID *Space) {
  if (Space == nullptr) return nullptr;
  for (UINTN Index = 0; Index < TheConfigDbShim.SpaceCount; Index++) {
    if (GuidEqual(&TheConfigDbShim.Spaces[Index].Space, Space)) return &TheConfigDbShim.Spaces[Index];
  }
  return nullptr;
}

ServedToken *FindToken(const EFI_GUID *Space, UINTN Number) {
  for (UINTN Index = 0; Index < TheConfigDbShim.TokenCount; Index++) {
    ServedToken *Token = &TheConfigDbShim.Tokens[Index];
    if (Token->Number == Number && GuidEqual(&Token->Space, Space)) return Token;
  }
  return nullptr;
}

// TRUE (and counted) when the shim answers for the space.
BOOLEAN Serves(const EFI_GUID *Space) {
  if (FindSpace(Space) == nullptr) {
    TheConfigDbShim.PassedCalls++;
    return FALSE;
  }
  // Counts the call, not its success: a read of an absent token or a refused write in a served
  // space is counted too.
  TheConfigDbShim.ServedCalls++;
  return TRUE;
}

// A token of another kind reads as 0, just like an absent one; Get32 on a 64-bit token does not
// return its low half.
UINT32 EFIAPI ShimGet32(const EFI_GUID *Guid, UINTN TokenNumber) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->Get32(Guid, TokenNumber);
  ServedToken *Token = FindToken(Guid, TokenNumber);
  return Token != nullptr && Token->Kind == ServedUint32 ? (UINT32)Token->Value : 0;
}

UINT64 EFIAPI ShimGet64(const EFI_GUID *Guid, UINTN TokenNumber) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->Get64(Guid, TokenNumber);
  ServedToken *Token = FindToken(Guid, TokenNumber);
  return Token != nullptr && Token->Kind == ServedUint64 ? Token->Value : 0;
}

// Answers an address inside the token's own slot, so no memory is allocated and the caller has
// nothing to free. For number tokens it is the address of Value, where a later Set32 or Set64
// shows through.
VOID *EFIAPI ShimGetPtr(const EFI_GUID *Guid, UINTN TokenNumber) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->GetPtr(Guid, TokenNumber);
  ServedToken *Token = FindToken(Guid, TokenNumber);
  if (Token == nullptr) return nullptr;
  return Token->Kind == ServedPointer ? (VOID *)Token->Bytes : (VOID *)&Token->Value;
}

UINTN EFIAPI ShimGetSize(const EFI_GUID *Guid, UINTN TokenNumber) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->GetSize(Guid, TokenNumber);
  ServedToken *Token = FindToken(Guid, TokenNumber);
  if (Token == nullptr) return 0;
  return Token->Kind == ServedPointer ? Token->Size : Token->Kind == ServedUint64 ? 8 : 4;
}

// The order of the checks fixes the answer: a write of the wrong width to a read-only token gives
// EFI_INVALID_PARAMETER, not EFI_WRITE_PROTECTED. Pointer tokens match neither setter's kind and
// so cannot be written here.
EFI_STATUS SetNumber(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Kind, UINT64 Value) {
  ServedToken *Token = FindToken(Guid, TokenNumber);
  if (Token == nullptr) return EFI_NOT_FOUND;
  if (Token->Kind != Kind) return EFI_INVALID_PARAMETER;
  if (Token->ReadOnly) return EFI_WRITE_PROTECTED;
  Token->Value = Value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShimSet32(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->Set32(Guid, TokenNumber, Value);
  return SetNumber(Guid, TokenNumber, ServedUint32, Value);
}

EFI_STATUS EFIAPI ShimSet64(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->Set64(Guid, TokenNumber, Value);
  return SetNumber(Guid, TokenNumber, ServedUint64, Value);
}

// Ascending token numbers; 0 asks for the first, and 0 follows the last.
EFI_STATUS EFIAPI ShimGetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  if (!Serves(Guid)) return TheConfigDbShim.Firmware->GetNextToken(Guid, TokenNumber);
  if (TokenNumber == nullptr) return EFI_INVALID_PARAMETER;
  // FindSpace cannot answer null at this point, since Serves has just found the same space.
  if (FindSpace(Guid)->RefusesEnumeration) return EFI_UNSUPPORTED;
  if (*TokenNumber != 0 && FindToken(Guid, *TokenNumber) == nullptr) return EFI_NOT_FOUND;
  // Tokens lie in the order they were added, so each call scans them all for the smallest number
  // above the current one. With 0x20000001 added before 0x12345678, starting from 0 gives
  // 0x12345678, then 0x20000001, then 0. Next can use 0 for "none yet" because no token has that
  // number.
  UINTN Next = 0;
  for (UINTN Index = 0; Index < TheConfigDbShim.TokenCount; Index++) {
    const ServedToken *Token = &TheConfigDbShim.Tokens[Index];
    if (!GuidEqual(&Token->Space, Guid) || Token->Number <= *TokenNumber) continue;
    if (Next == 0 || Token->Number < Next) Next = Token->Number;
  }
  *TokenNumber = Next;
  return EFI_SUCCESS;
}

}  // namespace

// Belongs before ConfigDbShimInstall: it also zeroes Table and Firmware, which the published
// protocol depends on once swapped in.
void ConfigDbShimReset(void) {
  MemZero(&TheConfigDbShim, sizeof(TheConfigDbShim));
  for (const EFI_GUID &Space : DriverSpaces) ConfigDbShimAddSpace(&Space, FALSE);
}

BOOLEAN ConfigDbShimAddSpace(const EFI_GUID *Space, BOOLEAN RefusesEnumeration) {
  ServedSpace *Existing = FindSpace(Space);
  if (Existing != nullptr) {
    // A refusal sticks. Adding the space again with FALSE, as ConfigDbShimAddToken does for its
    // token's space, does not lift it.
    Existing->RefusesEnumeration = Existing->RefusesEnumeration || RefusesEnumeration;
    return TRUE;
  }
  if (TheConfigDbShim.SpaceCount == ServedSpaceCapacity) return FALSE;
  ServedSpace *Added = &TheConfigDbShim.Spaces[TheConfigDbShim.SpaceCount++];
  GuidCopy(&Added->Space, Space);
  Added->RefusesEnumeration = RefusesEnumeration;
  return TRUE;
}

// Number 0 is rejected because enumeration uses it for start and end. The token's space becomes
// served as a side effect, and a token with the same space and number is replaced, which works
// even when the table is full. Kind and Size are copied as given, so the caller must keep Size
// within Bytes.
BOOLEAN ConfigDbShimAddToken(const ServedToken *Token) {
  if (Token->Number == 0 || !ConfigDbShimAddSpace(&Token->Space, FALSE)) return FALSE;
  ServedToken *Slot = FindToken(&Token->Space, Token->Number);
  if (Slot == nullptr) {
    if (TheConfigDbShim.TokenCount == ServedTokenCapacity) return FALSE;
    Slot = &TheConfigDbShim.Tokens[TheConfigDbShim.TokenCount++];
  }
  MemCopy(Slot, Token, sizeof(*Slot));
  return TRUE;
}

EFI_STATUS ConfigDbShimInstall(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &EFI_PCD_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  if (Count == 0) {
    Bs->FreePool(Handles);
    return EFI_NOT_FOUND;
  }
  // Taken out before the buffer is freed. The handle itself is needed, not just the interface,
  // because ReinstallProtocolInterface works on a handle.
  EFI_HANDLE Handle = Handles[0];
  Bs->FreePool(Handles);
  VOID *Interface = nullptr;
  Status = Bs->HandleProtocol(Handle, &EFI_PCD_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  EFI_PCD_PROTOCOL *Firmware = (EFI_PCD_PROTOCOL *)Interface;
  // The whole table is copied first, so members not replaced below stay the firmware's own
  // functions.
  MemCopy(&TheConfigDbShim.Table, Firmware, sizeof(EFI_PCD_PROTOCOL));
  TheConfigDbShim.Firmware = Firmware;
  TheConfigDbShim.Table.Get32 = ShimGet32;
  TheConfigDbShim.Table.Get64 = ShimGet64;
  TheConfigDbShim.Table.GetPtr = ShimGetPtr;
  TheConfigDbShim.Table.GetSize = ShimGetSize;
  TheConfigDbShim.Table.Set32 = ShimSet32;
  TheConfigDbShim.Table.Set64 = ShimSet64;
  TheConfigDbShim.Table.GetNextToken = ShimGetNextToken;
  // Comes last because reinstalling notifies listeners, which may call the new table before this
  // returns; Firmware and the replaced members must be in place by then.
  return Bs->ReinstallProtocolInterface(Handle, &EFI_PCD_PROTOCOL_GUID, Firmware, &TheConfigDbShim.Table);
}

const CHAR8 *ConfigDbShimSelfCheck(EFI_BOOT_SERVICES *Bs) {
  const CHAR8 *Failure = nullptr;
  VOID *Found = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &Found)) || Found != &TheConfigDbShim.Table) {
    return "notswapped";
  }
  EFI_PCD_PROTOCOL *Db = (EFI_PCD_PROTOCOL *)Found;
  for (UINTN Index = 0; Index < TheConfigDbShim.TokenCount && Failure == nullptr; Index++) {
    const ServedToken *Token = &TheConfigDbShim.Tokens[Index];
    if (Token->Kind == ServedUint32 && Db->Get32(&Token->Space, Token->Number) != (UINT32)Token->Value) {
      Failure = "get32";
    } else if (Token->Kind == ServedUint64 && Db->Get64(&Token->Space, Token->Number) != Token->Value) {
      Failure = "get64";
    } else if (Token->Kind == ServedPointer) {
      const VOID *Bytes = Db->GetPtr(&Token->Space, Token->Number);
      // The size is compared first, so the byte comparison runs only over a length both sides
      // agree on.
      if (Db->GetSize(&Token->Space, Token->Number) != Token->Size || Bytes == nullptr ||
          MemCompare(Bytes, Token->Bytes, Token->Size) != 0) {
        Failure = "getptr";
      }
    }
  }
  // Each served space: its tokens in ascending order, then 0.
  for (UINTN Index = 0; Index < TheConfigDbShim.SpaceCount && Failure == nullptr; Index++) {
    const ServedSpace *Space = &TheConfigDbShim.Spaces[Index];
    UINTN Token = 0;
    EFI_STATUS Status = Db->GetNextToken(&Space->Space, &Token);
    if (Space->RefusesEnumeration) {
      if (!EFI_ERROR(Status)) Failure = "enumerated";
      continue;
    }
    UINTN Previous = 0, Seen = 0;
    // Stops on an error, at the end, on a number that does not rise, or after more steps than
    // there are tokens, so a faulty enumeration cannot hang the launcher.
    while (!EFI_ERROR(Status) && Token != 0 && Token > Previous && Seen <= TheConfigDbShim.TokenCount) {
      Previous = Token;
      Seen++;
      Status = Db->GetNextToken(&Space->Space, &Token);
    }
    UINTN Held = 0;
    for (UINTN T = 0; T < TheConfigDbShim.TokenCount; T++) {
      Held += GuidEqual(&TheConfigDbShim.Tokens[T].Space, &Space->Space) ? 1 : 0;
    }
    // For a space with two tokens the walk must end with Seen 2 and Token 0. A space without
    // tokens passes with 0 and 0, as its first answer is already 0.
    if (EFI_ERROR(Status) || Token != 0 || Seen != Held) Failure = "enumeration";
  }
  // Another space reaches the firmware's own member.
  if (Failure == nullptr) {
    UINTN Passed = TheConfigDbShim.PassedCalls;
    UINTN Token = 0;
    // The returned status is ignored, since what the firmware says about an unknown space is its
    // own affair; only the counter shows that the call was passed on.
    Db->GetNextToken(&UnservedSpace, &Token);
    if (TheConfigDbShim.PassedCalls != Passed + 1) Failure = "passthrough";
  }
  // The check's own calls are taken out, so the counters afterwards hold only what others ask.
  TheConfigDbShim.ServedCalls = 0;
  TheConfigDbShim.PassedCalls = 0;
  return Failure;
}
