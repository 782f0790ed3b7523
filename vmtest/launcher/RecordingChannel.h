// A ManagementChannelProtocol that records what the driver does with it.
//
// Send keeps every call's five arguments and the message bytes; GetStatus
// answers the status word the story chose. The other six members exist only
// to be caught: calling one is logged like any other call. The call log is a
// string of member numbers ('1' to '8') interleaved with the phase letters the
// launcher appends (see Launcher.cpp), so the order of calls and the phase
// they fell in can be checked exactly.
#pragma once

#include "uefi/SystemTable.h"

// The interface's GUID, written here from its registry form rather than taken
// from the driver's headers, so that a wrong GUID on either side shows.
inline constexpr EFI_GUID RecordingChannelGuid = {
    0x3C7BC880, 0x41F8, 0x4869, {0xAE, 0xFC, 0x87, 0x0A, 0x3E, 0xD2, 0x82, 0x99}};

inline constexpr UINTN RecordedSendCapacity = 8;
inline constexpr UINTN RecordedMessageCapacity = 64;

struct RecordedSend {
  CHAR8 Phase;  // the phase letter current at the call
  UINTN Channel;
  BOOLEAN MessagePresent;  // FALSE when the message pointer was NULL
  UINT32 Length;
  UINT8 Retries;
  UINT8 Mode;
  UINT8 Message[RecordedMessageCapacity];  // the first min(Length, capacity) bytes
};

struct ChannelRecord {
  RecordedSend Sends[RecordedSendCapacity];
  UINTN SendCount;               // all Send calls, also those beyond the capacity
  UINTN GetStatusNullCount;      // GetStatus calls with a NULL status pointer
  UINTN Forwarded;               // calls passed on to the platform's channel
  EFI_STATUS LastForwardStatus;  // what the platform's channel answered last
  UINT32 LastForwardWord;        // and the status word of its last GetStatus
  CHAR8 CallLog[256];
  UINTN CallLogLength;
  CHAR8 Phase;
};

extern ChannelRecord TheChannelRecord;

// The interface to install; GetStatus reports StatusWord.
VOID *RecordingChannelInterface(UINT32 StatusWord);
// From now on Send and GetStatus, once recorded, are passed on to the
// platform's own channel when one is installed on another handle (its
// answers are theirs): the recording channel becomes a tap in front of it.
// A platform channel already installed is installed again on its handle,
// so that this one is the interface LocateProtocol finds.
void RecordingChannelForward(EFI_BOOT_SERVICES *Bs);
// Appends a phase letter to the call log and makes it the current phase.
void RecordingChannelEnterPhase(CHAR8 Phase);
