// What the platform stand-in publishes for the boot's reporter: the story it
// read, the stage it set, what it saw of the driver's dispatch and of the
// boot manager's ReadyToBoot signal, and the recording channel's record.
//
// The stand-in installs this record as the interface of StandInRecordGuid
// (a test-only protocol) on a handle of its own; the reporter finds it with
// LocateProtocol. Both images are built from this header with the same
// compiler settings.
#pragma once

#include "uefi/Base.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultFields.h"
#include "vmtest/launcher/Stage.h"
#include "vmtest/launcher/StoryConfig.h"

inline constexpr EFI_GUID StandInRecordGuid = {
    0x7C617F2D, 0x2067, 0x4DAA, {0xB7, 0xE8, 0xA0, 0x5D, 0xC5, 0xF5, 0x5E, 0x50}};
inline constexpr UINT32 StandInRecordRevision = 5;

// The name of the firmware configuration file that carries the story.
inline constexpr CHAR8 StandInStoryFile[] = "opt/bda/story";

typedef VOID(EFIAPI *STAND_IN_ENTER_PHASE)(CHAR8 Phase);

struct StandInRecord {
  UINT32 Revision;
  UINT32 Size;  // sizeof(StandInRecord)
  // The story: the firmware configuration file's status and size, and the
  // choices read from it (defaults where it says nothing).
  EFI_STATUS StoryStatus;
  UINT32 StorySize;
  StoryConfig Config;
  // The stage set before the driver was dispatched, with what stood before
  // it ("PetAlertCfg", the shared list, the boot-library settings, the TSC
  // frequency table).
  StageResult Stage;
  // The driver's dispatch: images loaded from the driver's firmware file
  // (seen through the loaded-image protocol's arrival), the time-stamp
  // counter when the arrival was recognised as the driver's image and at
  // the entry of the stand-in's second file
  // (dispatched right after the driver), and whether the driver's image was
  // still loaded then (an entry that returns an error is unloaded).
  UINT32 DriverImagesSeen;
  EFI_HANDLE DriverImage;
  UINT64 DriverLoadedTsc;
  BOOLEAN AfterFileRan;
  UINT64 AfterFileTsc;
  EFI_STATUS DriverResident;
  // The page a reserved-memory allocation below 4 GiB would get at the end
  // of the first file and at the start of the second
  // (BootScriptProbeReservedPage): it moves when the driver took one.
  UINT64 ReservedPageBefore;
  UINT64 ReservedPageAfter;
  // ReadyToBoot: the stand-in has one handler created before the driver's
  // (slot 0) and one created after it (slot 1), so the driver's handler runs
  // between the two whichever order the firmware keeps for handlers of one
  // notify level. For the first signal: the slot that ran first, the
  // time-stamp counter at the end of the first handler and at the start of
  // the second; and how many times each slot ran.
  UINT32 HandlerRuns[2];
  UINT32 HandlersRunInSignal;  // 0, 1 or 2 handlers of the first signal so far
  UINT32 FirstHandlerSlot;
  UINT64 FirstHandlerEndTsc;
  UINT64 SecondHandlerStartTsc;
  // The recording channel's record (in the stand-in's memory) and its phase
  // switch, for the reporter's own phases.
  const ChannelRecord *Channel;
  STAND_IN_ENTER_PHASE EnterPhase;
};
static_assert(offsetof(StandInRecord, StoryStatus) == 8, "stand-in record layout");
