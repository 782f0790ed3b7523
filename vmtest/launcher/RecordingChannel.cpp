#include "vmtest/launcher/RecordingChannel.h"

#include "bootalert/ManagementChannel.h"
#include "uefi/SystemTable.h"

ChannelRecord TheChannelRecord;

namespace {

UINT32 StoryStatusWord;
MANAGEMENT_CHANNEL_PROTOCOL Interface;
EFI_BOOT_SERVICES *ForwardServices;

// The platform's own channel: the interface of the same GUID on another
// handle, looked up at each call (it may be installed after this one).
MANAGEMENT_CHANNEL_PROTOCOL *PlatformChannel() {
  if (ForwardServices == nullptr) return nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_GUID Guid = RecordingChannelGuid;
  if (EFI_ERROR(ForwardServices->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) return nullptr;
  MANAGEMENT_CHANNEL_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    VOID *Candidate = nullptr;
    if (!EFI_ERROR(ForwardServices->HandleProtocol(Handles[Index], &Guid, &Candidate)) && Candidate != &Interface) {
      Found = (MANAGEMENT_CHANNEL_PROTOCOL *)Candidate;
    }
  }
  ForwardServices->FreePool(Handles);
  return Found;
}

void LogCall(CHAR8 Entry) {
  // Once the log is full, further entries are dropped and its last byte stays unwritten.
  if (TheChannelRecord.CallLogLength + 1 < sizeof(TheChannelRecord.CallLog)) {
    TheChannelRecord.CallLog[TheChannelRecord.CallLogLength++] = Entry;
  }
}

EFI_STATUS EFIAPI RecordSend(UINTN Channel, UINT8 *Message, UINT32 Length, UINT8 Retries, UINT8 Mode) {
  LogCall('3');
  if (TheChannelRecord.SendCount < RecordedSendCapacity) {
    RecordedSend *Send = &TheChannelRecord.Sends[TheChannelRecord.SendCount];
    Send->Phase = TheChannelRecord.Phase;
    Send->Channel = Channel;
    Send->MessagePresent = Message != nullptr;
    Send->Length = Length;
    Send->Retries = Retries;
    Send->Mode = Mode;
    UINTN Count = Length < RecordedMessageCapacity ? Length : RecordedMessageCapacity;
    for (UINTN Index = 0; Message != nullptr && Index < Count; Index++) Send->Message[Index] = Message[Index];
  }
  TheChannelRecord.SendCount++;
  MANAGEMENT_CHANNEL_PROTOCOL *Platform = PlatformChannel();
  if (Platform != nullptr) {
    TheChannelRecord.Forwarded++;
    TheChannelRecord.LastForwardStatus = Platform->Send(Channel, Message, Length, Retries, Mode);
    return TheChannelRecord.LastForwardStatus;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReportStatus(UINT32 *StatusWord) {
  LogCall('8');
  if (StatusWord == nullptr) {
    TheChannelRecord.GetStatusNullCount++;
    return EFI_INVALID_PARAMETER;
  }
  MANAGEMENT_CHANNEL_PROTOCOL *Platform = PlatformChannel();
  if (Platform != nullptr) {
    TheChannelRecord.Forwarded++;
    TheChannelRecord.LastForwardStatus = Platform->GetStatus(StatusWord);
    TheChannelRecord.LastForwardWord = *StatusWord;
    return TheChannelRecord.LastForwardStatus;
  }
  *StatusWord = StoryStatusWord;
  return EFI_SUCCESS;
}

// The members the driver must not call. They take no arguments: under the
// UEFI calling convention the caller owns the argument area, so whatever a
// wrong call passes is harmless.
template <CHAR8 Member>
EFI_STATUS EFIAPI StrayMember() {
  LogCall(Member);
  return EFI_UNSUPPORTED;
}

}  // namespace

VOID *RecordingChannelInterface(UINT32 StatusWord) {
  // There is one Interface and one status word, so a later call changes what earlier holders of
  // the pointer are told.
  StoryStatusWord = StatusWord;
  Interface.Member1 = (VOID *)&StrayMember<'1'>;
  Interface.Member2 = (VOID *)&StrayMember<'2'>;
  Interface.Send = RecordSend;
  Interface.Member4 = (VOID *)&StrayMember<'4'>;
  Interface.Member5 = (VOID *)&StrayMember<'5'>;
  Interface.Member6 = (VOID *)&StrayMember<'6'>;
  Interface.Member7 = (VOID *)&StrayMember<'7'>;
  Interface.GetStatus = ReportStatus;
  return &Interface;
}

void RecordingChannelForward(EFI_BOOT_SERVICES *Bs) {
  ForwardServices = Bs;
  // A platform channel installed before this one would be the interface
  // everyone finds first: each is installed again on its handle, behind
  // this one.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_GUID Guid = RecordingChannelGuid;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Candidate = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[Index], &Guid, &Candidate)) || Candidate == &Interface) continue;
    EFI_HANDLE Handle = Handles[Index];
    if (EFI_ERROR(Bs->UninstallProtocolInterface(Handle, &Guid, Candidate))) continue;
    // A handle left without protocols is gone: the interface then gets a new one.
    if (EFI_ERROR(Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Candidate))) {
      Handle = nullptr;
      Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Candidate);
    }
  }
  Bs->FreePool(Handles);
}

void RecordingChannelEnterPhase(CHAR8 Phase) {
  TheChannelRecord.Phase = Phase;
  // The letter also goes into the log as a divider: "L38R3" reads as a send and a status query in
  // L, then a send in R.
  LogCall(Phase);
}
