#include "vmtest/launcher/PcdProbe.h"

#include "hw/Hw.h"
#include "text/Memory.h"
#include "uefi/Pcd.h"
#include "vmtest/launcher/ResultFields.h"

namespace {

// The known space the probe looks into (the S3 boot script state's), and a
// space no firmware declares, both from their registry form.
constexpr EFI_GUID ProbedSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr EFI_GUID UnknownSpace = {0x0B5E1D7A, 0x3C2F, 0x4E91, {0xA6, 0xD8, 0x52, 0xF0, 0x7C, 0x9B, 0x13, 0xE4}};

// No walk runs longer than this: a database that loops ends the walk here.
constexpr UINTN WalkBound = 4096;
constexpr UINTN KeptTokens = 64;
constexpr UINTN KeptSpaces = 32;

struct Walk {
  UINTN Calls;           // GetNextToken calls made
  UINTN Count;           // tokens answered before the end
  EFI_STATUS EndStatus;  // status of the call that ended the walk
  UINTN EndAnswer;       // what it left in the token number
  BOOLEAN Bounded;       // stopped by WalkBound
  BOOLEAN Repeated;      // an answer given before
  UINT64 Ticks;          // TSC ticks of the whole walk
  UINTN Tokens[KeptTokens];
};

void WalkSpace(EFI_PCD_PROTOCOL *Db, const EFI_GUID *Space, Walk *Out) {
  MemZero(Out, sizeof(*Out));
  UINTN Token = 0;
  UINT64 Start = HwReadTimestamp();
  for (;;) {
    if (Out->Calls == WalkBound) {
      Out->Bounded = TRUE;
      break;
    }
    EFI_STATUS Status = Db->GetNextToken(Space, &Token);
    Out->Calls++;
    if (EFI_ERROR(Status) || Token == 0) {
      Out->EndStatus = Status;
      Out->EndAnswer = Token;
      break;
    }
    // The answers need not ascend: a repeat is an answer seen before.
    UINTN Kept = Out->Count < KeptTokens ? Out->Count : KeptTokens;
    for (UINTN Index = 0; Index < Kept; Index++) {
      if (Out->Tokens[Index] == Token) Out->Repeated = TRUE;
    }
    if (Out->Count < KeptTokens) Out->Tokens[Out->Count] = Token;
    Out->Count++;
    if (Out->Repeated) break;
  }
  Out->Ticks = HwReadTimestamp() - Start;
}

void PutGuid(ResultText *Result, const EFI_GUID *Guid) {
  ResultPutHex(Result, Guid->Data1, 8);
  ResultPutChar(Result, '-');
  ResultPutHex(Result, Guid->Data2, 4);
  ResultPutChar(Result, '-');
  ResultPutHex(Result, Guid->Data3, 4);
  ResultPutChar(Result, '-');
  ResultPutBytes(Result, Guid->Data4, 2);
  ResultPutChar(Result, '-');
  ResultPutBytes(Result, Guid->Data4 + 2, 6);
}

// KEY=STATUS:ANSWER:TICKS for one GetNextToken call starting at From.
void PutNext(ResultText *Result, EFI_PCD_PROTOCOL *Db, const CHAR8 *Key, const EFI_GUID *Space, UINTN From) {
  UINTN Token = From;
  UINT64 Start = HwReadTimestamp();
  EFI_STATUS Status = Db->GetNextToken(Space, &Token);
  UINT64 Ticks = HwReadTimestamp() - Start;
  ResultPutKey(Result, Key);
  ResultPutHex(Result, Status, 16);
  ResultPutChar(Result, ':');
  ResultPutHex(Result, Token, 16);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, Ticks);
}

// KEY=CALLS:COUNT:ENDSTATUS:ENDANSWER:BOUNDED:REPEATED:TICKS:TOKEN,TOKEN,...
void PutWalk(ResultText *Result, const CHAR8 *Key, const Walk *W) {
  ResultPutKey(Result, Key);
  ResultPutDecimal(Result, W->Calls);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, W->Count);
  ResultPutChar(Result, ':');
  ResultPutHex(Result, W->EndStatus, 16);
  ResultPutChar(Result, ':');
  ResultPutHex(Result, W->EndAnswer, 16);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, W->Bounded ? 1 : 0);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, W->Repeated ? 1 : 0);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, W->Ticks);
  ResultPutChar(Result, ':');
  UINTN Kept = W->Count < KeptTokens ? W->Count : KeptTokens;
  for (UINTN Index = 0; Index < Kept; Index++) {
    if (Index != 0) ResultPutChar(Result, ',');
    ResultPutHex(Result, W->Tokens[Index], 8);
  }
}

void Begin(ResultText *Result) {
  Result->Length = 0;
  Result->Overflow = FALSE;
}

void End(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Marker) {
  ResultPutKey(Result, "overflow");
  ResultPutDecimal(Result, Result->Overflow ? 1 : 0);
  ResultEmit(Result, SystemTable, Marker, ResultEndMarker);
}

}  // namespace

void PcdProbeRun(EFI_SYSTEM_TABLE *SystemTable, ResultText *Result) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_PCD_PROTOCOL *Db = nullptr;
  EFI_STATUS Located = Bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, (VOID **)&Db);
  Begin(Result);
  ResultPutStatus(Result, "pcdlocate", Located);
  if (EFI_ERROR(Located) || Db == nullptr) {
    End(Result, SystemTable, "@@BDA-PCDNEXT@@");
    return;
  }
  // A baseline for the timings: the counter read twice.
  UINT64 First = HwReadTimestamp();
  UINT64 Second = HwReadTimestamp();
  ResultPutDecimalField(Result, "tickself", Second - First);
  PutNext(Result, Db, "unknown0", &UnknownSpace, 0);
  PutNext(Result, Db, "unknown30005", &UnknownSpace, 0x30005);
  PutNext(Result, Db, "known0", &ProbedSpace, 0);
  Walk Known;
  WalkSpace(Db, &ProbedSpace, &Known);
  PutWalk(Result, "knownwalk", &Known);
  UINTN FirstToken = Known.Count != 0 ? Known.Tokens[0] : 0;
  UINTN LastToken = Known.Count != 0 && Known.Count <= KeptTokens ? Known.Tokens[Known.Count - 1] : 0;
  ResultPutKey(Result, "knownfirst");
  ResultPutHex(Result, FirstToken, 8);
  ResultPutKey(Result, "knownlast");
  ResultPutHex(Result, LastToken, 8);
  Walk Unknown;
  WalkSpace(Db, &UnknownSpace, &Unknown);
  PutWalk(Result, "unknownwalk", &Unknown);
  End(Result, SystemTable, "@@BDA-PCDNEXT@@");

  // Numbers the space does not hold (unless the walk says otherwise): the
  // boot script tokens, a number far away, the ones beside the first token;
  // then the held ones, asked alone.
  Begin(Result);
  PutNext(Result, Db, "known30000", &ProbedSpace, 0x30000);
  PutNext(Result, Db, "known30001", &ProbedSpace, 0x30001);
  PutNext(Result, Db, "known5A17C3", &ProbedSpace, 0x5A17C3);
  PutNext(Result, Db, "knownfirstplus1", &ProbedSpace, FirstToken + 1);
  PutNext(Result, Db, "knownfirstminus1", &ProbedSpace, FirstToken - 1);
  PutNext(Result, Db, "knownfirstheld", &ProbedSpace, FirstToken);
  PutNext(Result, Db, "knownlastheld", &ProbedSpace, LastToken);
  PutNext(Result, Db, "knownlastplus1", &ProbedSpace, LastToken + 1);
  // The same question twice: the database keeps no position between calls.
  PutNext(Result, Db, "known0again", &ProbedSpace, 0);
  End(Result, SystemTable, "@@BDA-PCDMISS@@");

  // Every space the database names, each walked: SPACE:WALK. The first
  // call asks with NULL; NULL back ends the list.
  Begin(Result);
  const EFI_GUID *Space = nullptr;
  UINTN Spaces = 0;
  EFI_STATUS SpaceStatus = EFI_SUCCESS;
  UINT64 Start = HwReadTimestamp();
  while (Spaces < KeptSpaces) {
    SpaceStatus = Db->GetNextTokenSpace(&Space);
    if (EFI_ERROR(SpaceStatus) || Space == nullptr) break;
    Spaces++;
    Walk InSpace;
    WalkSpace(Db, Space, &InSpace);
    ResultPutKey(Result, "space");
    PutGuid(Result, Space);
    ResultPutChar(Result, '/');
    ResultPutDecimal(Result, InSpace.Calls);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, InSpace.Count);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, InSpace.EndStatus, 16);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, InSpace.Ticks);
  }
  ResultPutDecimalField(Result, "spacecount", Spaces);
  ResultPutStatus(Result, "spaceend", SpaceStatus);
  ResultPutDecimalField(Result, "spaceticks", HwReadTimestamp() - Start);
  // The default space (NULL): the tokens that belong to no named space.
  Walk Default;
  WalkSpace(Db, nullptr, &Default);
  PutWalk(Result, "defaultwalk", &Default);
  End(Result, SystemTable, "@@BDA-PCDSPACES@@");

  UINTN Held = Known.Count < KeptTokens ? Known.Count : KeptTokens;
  UINTN Sizes[KeptTokens];
  Begin(Result);
  for (UINTN Index = 0; Index < Held; Index++) {
    Sizes[Index] = Db->GetSize(&ProbedSpace, Known.Tokens[Index]);
    ResultPutKey(Result, "size");
    ResultPutHex(Result, Known.Tokens[Index], 8);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Sizes[Index]);
  }
  End(Result, SystemTable, "@@BDA-PCDSIZE@@");

  Begin(Result);
  for (UINTN Index = 0; Index < Held; Index++) {
    ResultPutKey(Result, "value");
    ResultPutHex(Result, Known.Tokens[Index], 8);
    ResultPutChar(Result, ':');
    if (Sizes[Index] == 1) {
      ResultPutText(Result, "u8:");
      ResultPutHex(Result, Db->Get8(&ProbedSpace, Known.Tokens[Index]), 2);
      ResultPutText(Result, ":bool:");
      ResultPutHex(Result, Db->GetBool(&ProbedSpace, Known.Tokens[Index]), 2);
    } else if (Sizes[Index] == 2) {
      ResultPutText(Result, "u16:");
      ResultPutHex(Result, Db->Get16(&ProbedSpace, Known.Tokens[Index]), 4);
    } else if (Sizes[Index] == 4) {
      ResultPutText(Result, "u32:");
      ResultPutHex(Result, Db->Get32(&ProbedSpace, Known.Tokens[Index]), 8);
    } else if (Sizes[Index] == 8) {
      ResultPutText(Result, "u64:");
      ResultPutHex(Result, Db->Get64(&ProbedSpace, Known.Tokens[Index]), 16);
    } else {
      ResultPutText(Result, "other");
    }
  }
  End(Result, SystemTable, "@@BDA-PCDVALUE@@");

  Begin(Result);
  if (Held != 0) {
    ResultPutKey(Result, "cross");
    ResultPutHex(Result, Known.Tokens[0], 8);
    ResultPutChar(Result, ':');
    ResultPutText(Result, "get32:");
    ResultPutHex(Result, Db->Get32(&ProbedSpace, Known.Tokens[0]), 8);
    ResultPutText(Result, ":get64:");
    ResultPutHex(Result, Db->Get64(&ProbedSpace, Known.Tokens[0]), 16);
  }
  End(Result, SystemTable, "@@BDA-PCDCROSS@@");
}
