#include "bootalert/Alert.h"

#include "bootalert/DriveIdentity.h"
#include "bootalert/ManagementChannel.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "profile/Stamp.h"
#include "text/Memory.h"
#include "text/Strings.h"

namespace {

static_assert(sizeof(PetAlertRecord::LastIdentity) == DriveIdentitySize);

// The 18 bytes of a message: two words and a pair, no call.
static_assert(PetMessageSize == 18);
VOID CopyMessage(UINT8 *To, const UINT8 *From) {
  StoreUint64(To, LoadUint64(From));
  StoreUint64(To + 8, LoadUint64(From + 8));
  StoreUint16(To + 16, LoadUint16(From + 16));
}

// The bounded copy of a whole 64-byte identity into the record's 64-byte
// field: its terminator looked for eight bytes at a time, the text and the
// terminator copied when it lies within; nothing written otherwise.
BOOLEAN KeepWholeIdentity(CHAR8 *Field, const CHAR8 *Identity) {
  for (UINTN Offset = 0; Offset < DriveIdentitySize; Offset += 8) {
    const UINT64 Word = LoadUint64(Identity + Offset);
    const UINT64 Zeros = (Word - 0x0101010101010101ULL) & ~Word & 0x8080808080808080ULL;
    if (Zeros != 0) {
      MemCopy(Field, Identity, Offset + (UINTN)__builtin_ctzll(Zeros) / 8 + 1);
      return TRUE;
    }
  }
  return FALSE;
}

// ReportBootDevice; Whole says Identity is a whole DriveIdentitySize buffer.
EFI_STATUS Report(BootDeviceKind Kind, const CHAR8 *Identity, BOOLEAN Whole);

}  // namespace

EFI_STATUS RunBootDeviceAlert(void) {
  // The empty identity, every byte of it zero, and an empty record: cleared
  // together.
  struct {
    CHAR8 Identity[DriveIdentitySize];
    LoadOptionRecord Record;
  } Run;
  MemZero(&Run, sizeof(Run));
  CHAR8 *Identity = Run.Identity;
  LoadOptionRecord &Record = Run.Record;
  // Only the option's device path is used.
  EFI_STATUS Status = ReadCurrentBootOptionPath(&Record);
  if (EFI_ERROR(Status)) return Status;
  // Without its device path the option names no device to report.
  if (Record.FilePath == nullptr) {
    FreeLoadOptionRecord(&Record);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = ResolveBootDevicePath(&Record);
  FreeLoadOptionRecord(&Record);
  if (Path == nullptr) return EFI_ABORTED;

  BootDeviceKind Kind = ClassifyBootDevice(Path);
  BOOLEAN Legacy = Path->Type == BBS_DEVICE_PATH && Path->SubType == BBS_BBS_DP;
  if (Kind == BootDeviceKindHardDisk && !Legacy) {
    EFI_HANDLE Volume = nullptr;
    Status = LocateBootVolumeHandle(Path, &Volume);
    if (EFI_ERROR(Status)) {
      PoolFree(Path);
      return Status;
    }
    // An unreadable identity is reported as an empty one.
    ReadDriveIdentity(Volume, Identity, sizeof(Run.Identity));
  }
  PoolFree(Path);
  return Report(Kind, Identity, TRUE);
}

EFI_STATUS ReportBootDevice(BootDeviceKind Kind, const CHAR8 *Identity) {
  return Report(Kind, Identity == nullptr ? "" : Identity, FALSE);
}

BOOLEAN DriveIdentitiesDiffer(const CHAR8 *First, const CHAR8 *Second) {
  for (UINTN Offset = 0; Offset < DriveIdentitySize; Offset += 8) {
    const UINT64 A = LoadUint64(First + Offset);
    const UINT64 Differing = A ^ LoadUint64(Second + Offset);
    // The lowest bit set marks First's first zero byte in this word.
    const UINT64 Zeros = (A - 0x0101010101010101ULL) & ~A & 0x8080808080808080ULL;
    if (Differing != 0) {
      // They differ when the first differing byte comes before First ends,
      // or is where it ends.
      return Zeros == 0 || __builtin_ctzll(Differing) / 8 <= __builtin_ctzll(Zeros) / 8;
    }
    if (Zeros != 0) return FALSE;
  }
  return FALSE;
}

namespace {

EFI_STATUS Report(BootDeviceKind Kind, const CHAR8 *Identity, BOOLEAN Whole) {
  UINT8 Message[PetMessageSize];
  CopyMessage(Message, PetMessageSame);

  // Cleared first, so a record written back depends only on what was read
  // and what is set here, never on what the stack held.
  PetAlertRecord Record;
  MemZero(&Record, sizeof(Record));
  UINTN Size = sizeof(Record);
  // No variable has attributes 0, so 0 after the read means none were reported.
  UINT32 Attributes = 0;
  EFI_STATUS Status = TheRuntimeServices->GetVariable(PetAlertCfgName, &PetAlertCfgGuid, &Attributes, &Size, &Record);
  // The driver writes the record non-volatile and boot-service only, out of an
  // operating system's reach. A variable of this name with other attributes
  // came from elsewhere: its history is not ours, and it would refuse every
  // write with attributes 3, so it is removed before the record is written.
  BOOLEAN Foreign = (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) && Attributes != PetAlertCfgAttributes;
  // A record shorter than its layout is as good as none: start the history anew.
  const BOOLEAN Anew = EFI_ERROR(Status) || Size < sizeof(Record) || Foreign;
  BOOLEAN Write = Anew;
  BOOLEAN Changed;
  if (Anew) {
    MemZero(&Record, sizeof(Record));
    Record.LatestKind = Kind;
    Record.PreviousKind = Kind;
    Record.EarlierKind = Kind;
    // The new record holds the identity when it fits (it then compares
    // equal), and none when it does not (a text that long is no empty one).
    const BOOLEAN Held =
        Whole ? KeepWholeIdentity(Record.LastIdentity, Identity)
              : AsciiCopyBounded(Record.LastIdentity, sizeof(Record.LastIdentity), Identity) == EFI_SUCCESS;
    Changed = Kind != BootDeviceKindHardDisk || !Held;
  } else {
    // The stored identity is read no further than its 64 bytes: a record
    // that holds no terminator is still compared only with what it holds.
    Changed = Kind != BootDeviceKindHardDisk ||
              (Whole ? DriveIdentitiesDiffer(Identity, Record.LastIdentity)
                     : AsciiCompareN(Identity, Record.LastIdentity, sizeof(Record.LastIdentity)) != 0);
  }
  if (Changed) {
    CopyMessage(Message, PetMessageChanged);
    Message[PetEventData3] = Kind;
    Message[PetEventData4] = Record.LatestKind;
    Message[PetEventData5] = Record.PreviousKind;
    Record.EarlierKind = Record.PreviousKind;
    Record.PreviousKind = Record.LatestKind;
    Record.LatestKind = Kind;
    Write = TRUE;
  }

  SendPetMessage(Message);

  if (Write) {
    // A new record holds the identity already.
    if (!Anew) AsciiCopyBounded(Record.LastIdentity, sizeof(Record.LastIdentity), Identity);
    if (Foreign) {
      // Attributes 0 and size 0 delete a variable whatever its attributes.
      // If that fails, the write that follows would be refused as well.
      EFI_STATUS Deleted = TheRuntimeServices->SetVariable(PetAlertCfgName, &PetAlertCfgGuid, 0, 0, nullptr);
      if (EFI_ERROR(Deleted) && Deleted != EFI_NOT_FOUND) return Deleted;
    }
    return TheRuntimeServices->SetVariable(PetAlertCfgName, &PetAlertCfgGuid, PetAlertCfgAttributes, sizeof(Record),
                                           &Record);
  }
  return Status;
}

}  // namespace

VOID SendPetMessage(const UINT8 *Message) {
  MANAGEMENT_CHANNEL_PROTOCOL *Channel = nullptr;
  if (EFI_ERROR(TheBootServices->LocateProtocol(&ManagementChannelProtocolGuid, nullptr, (VOID **)&Channel))) {
    return;
  }
  // A GetStatus that fails without filling the word must not let the message
  // through, so the word starts with bits outside the ignored ones set.
  UINT32 StatusWord = 0xFFFFFFFF;
  PROFILE_CALL(ProfileChannelGetStatus, Channel->GetStatus(&StatusWord));
  if ((StatusWord & ~ManagementStatusIgnoredBits) != 0) return;
  PROFILE_CALL(ProfileChannelSend, Channel->Send(0, (UINT8 *)Message, (UINT32)PetMessageSize, 1, 2));
}
