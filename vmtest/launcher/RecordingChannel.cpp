/*
 * Provides a management channel that records calls in one global record and sends nothing on. The
 * caller sets a phase letter, and calls made through the interface then add their member's digit
 * to the log; sends also store their arguments under the current phase. A phase must therefore be
 * entered before the calls it is to label.
 */
#include "vmtest/launcher/RecordingChannel.h"

#include "bootalert/ManagementChannel.h"

ChannelRecord TheChannelRecord;

namespace {

UINT32 StoryStatusWord;
MANAGEMENT_CHANNEL_PROTOCOL Interface;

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
    // Only the stored bytes are capped; Send->Length keeps the length the caller passed.
    UINTN Count = Length < RecordedMessageCapacity ? Length : RecordedMessageCapacity;
    for (UINTN Index = 0; Message != nullptr && Index < Count; Index++) Send->Message[Index] = Message[Index];
  }
  // Counts sends beyond the capacity too, so it can exceed the number of filled entries in Sends.
  TheChannelRecord.SendCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReportStatus(UINT32 *StatusWord) {
  LogCall('8');
  if (StatusWord == nullptr) {
    TheChannelRecord.GetStatusNullCount++;
    return EFI_INVALID_PARAMETER;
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

void RecordingChannelEnterPhase(CHAR8 Phase) {
  TheChannelRecord.Phase = Phase;
  // The letter also goes into the log as a divider: "L38R3" reads as a send and a status query in
  // L, then a send in R.
  LogCall(Phase);
}
