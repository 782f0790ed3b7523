// The platform stand-in: a test-only DXE driver that the firmware dispatches
// right before the boot-device alert driver and, as a second firmware file of
// the same image, right after it. It plays the platform modules that a real
// firmware has in place when the driver starts, and watches the driver's
// dispatch and ReadyToBoot from both sides.
//
// First file (dependency expression BEFORE the driver's file):
//   1. reads the story from the firmware configuration file opt/bda/story
//      (the same key=value lines as the launcher's STORY.CFG, the same
//      parser) and writes the "PetAlertCfg" it plants, if any;
//   2. sets the stage (vmtest/launcher/Stage.h, as the launcher does): notes
//      what stands before the driver can touch it ("PetAlertCfg", the shared
//      list, the boot-library settings, the TSC frequency table, the boot
//      script state), then the HOB list copy with the story's policy HOB (and
//      the debug-code HOB when asked for), the recording management channel,
//      the SPI flash stand-in, the CMOS sentinel, the flash map with a
//      version region and its hash protocol, the launcher's configuration
//      database (ConfigDbShim.h) with the story's tokens in place of the
//      firmware's, which answers unrelated values for the driver's token
//      spaces (an address read there would be followed, a size asked for may
//      never come back), and the story's TSC frequency table;
//   3. watches the loaded-image protocol's arrival, to note when the
//      driver's image has been loaded (its entry is the next thing to run);
//   4. creates its first ReadyToBoot handler (before the driver creates its
//      own) and installs the record (StandInRecord.h).
// Second file (AFTER the driver's file): notes the time and whether the
// driver's image is still loaded, and creates the second ReadyToBoot handler
// (after the driver's own). The loaded-image watch ends with the next image.
// OVMF runs handlers of one notify level in the reverse order of their
// creation, so the second file's handler runs first; the record says which
// did, and the driver's handler runs between them either way.
//
// The instruction counter (vmtest/icount) is told the driver image's place
// when it arrives and sees markers at the dispatch's start and end and on
// the counter reads around the driver's handler.
//
// The channel's call log gets the phase letters L (the driver's dispatch),
// P (after it, up to ReadyToBoot), R (the first ReadyToBoot handler ran) and
// S (the second ran); the reporter adds its own.
#include "HwMarker.h"
#include "hw/Hw.h"
#include "text/Memory.h"
#include "uefi/Uefi.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/standin/DriverFileGuid.h"
#include "vmtest/standin/FwCfg.h"
#include "vmtest/standin/StandInRecord.h"

namespace {

// A ReadyToBoot handler's context: the record and which slot it fills. Each
// loaded copy of the image (one per firmware file) has its own.
struct StandInSlot {
  StandInRecord *Record;
  UINT32 Index;
};

EFI_BOOT_SERVICES *Bs;
StandInRecord Record;  // the first file's; the second file's copy stays unused
StandInSlot Slot;
EFI_EVENT LoadedImageWatch;
VOID *LoadedImageRegistration;
CHAR8 StoryText[4096];

VOID EFIAPI EnterPhase(CHAR8 Phase) { RecordingChannelEnterPhase(Phase); }

// TRUE when the image was loaded from the firmware file named DriverFileGuid.
BOOLEAN IsDriverImage(EFI_HANDLE Handle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) || Image == nullptr ||
      Image->FilePath == nullptr) {
    return FALSE;
  }
  const UINT8 *Node = (const UINT8 *)Image->FilePath;
  for (UINTN Count = 0; Count < 64; Count++) {
    UINT16 Length = (UINT16)(Node[2] | (Node[3] << 8));
    if (Node[0] == END_DEVICE_PATH_TYPE || Length < 4) return FALSE;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_PIWG_FW_FILE_DP && Length >= 20) {
      EFI_GUID Name;
      MemCopy(&Name, Node + 4, sizeof(Name));
      return GuidEqual(&Name, &DriverFileGuid);
    }
    Node += Length;
  }
  return FALSE;
}

VOID EFIAPI LoadedImageArrived(EFI_EVENT Event, VOID *) {
  if (Record.AfterFileRan) {
    // The driver's dispatch is over: no more watching.
    Bs->CloseEvent(Event);
    return;
  }
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(Bs->LocateHandle(ByRegisterNotify, nullptr, LoadedImageRegistration, &Size, &Handle))) return;
    if (IsDriverImage(Handle)) {
      Record.DriverImagesSeen++;
      Record.DriverImage = Handle;
      // The dispatch begins for the instruction counter too, which is then
      // told where the image lies.
      Record.DriverLoadedTsc = HwMarkerTimestamp<IcountDispatchBegin>();
      EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
      if (!EFI_ERROR(Bs->HandleProtocol(Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) &&
          Image != nullptr) {
        HwMarkerValue<IcountLatchImageBase>((UINT64)(UINTN)Image->ImageBase);
        HwMarkerValue<IcountLatchImageSize>(Image->ImageSize);
      }
    }
  }
}

// Both slots' handler. The first of the two to run in the first signal
// marks the start of the driver's handler, the second its end.
// The counter reads carry the instruction counter's handler markers.
VOID EFIAPI StandInReadyToBoot(EFI_EVENT, VOID *Context) {
  StandInSlot *Slot = (StandInSlot *)Context;
  StandInRecord *Shared = Slot->Record;
  if (Shared->HandlerRuns[Slot->Index]++ != 0) return;
  if (Shared->HandlersRunInSignal++ == 0) {
    Shared->FirstHandlerSlot = Slot->Index;
    Shared->EnterPhase('R');
    Shared->FirstHandlerEndTsc = HwMarkerTimestamp<IcountHandlerBegin>();
  } else {
    Shared->SecondHandlerStartTsc = HwMarkerTimestamp<IcountHandlerEnd>();
    Shared->EnterPhase('S');
  }
}

EFI_STATUS CreateHandler(StandInRecord *Shared, UINT32 Index) {
  Slot.Record = Shared;
  Slot.Index = Index;
  EFI_EVENT ReadyToBoot = nullptr;
  return Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StandInReadyToBoot, &Slot, &EFI_EVENT_GROUP_READY_TO_BOOT,
                           &ReadyToBoot);
}

void ReadStory(void) {
  StoryConfigDefaults(&Record.Config);
  FwCfgFile File;
  Record.StoryStatus = FwCfgFindFile(StandInStoryFile, &File);
  if (EFI_ERROR(Record.StoryStatus)) return;
  Record.StorySize = File.Size;
  UINTN Length = FwCfgReadFile(&File, StoryText, sizeof(StoryText));
  StoryConfigParse(&Record.Config, StoryText, Length);
}

EFI_STATUS BeforeDriver(EFI_SYSTEM_TABLE *SystemTable) {
  Record.Revision = StandInRecordRevision;
  Record.Size = sizeof(Record);
  Record.Channel = &TheChannelRecord;
  Record.EnterPhase = EnterPhase;
  Record.DriverResident = EFI_NOT_STARTED;
  ReadStory();
  StagePlant(SystemTable, &Record.Config, &Record.Stage);
  StageSetUp(SystemTable, &Record.Config, &Record.Stage);

  EFI_STATUS Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LoadedImageArrived, nullptr, &LoadedImageWatch);
  if (!EFI_ERROR(Status)) {
    Status = Bs->RegisterProtocolNotify(&EFI_LOADED_IMAGE_PROTOCOL_GUID, LoadedImageWatch, &LoadedImageRegistration);
  }
  if (EFI_ERROR(Status)) return Status;
  Status = CreateHandler(&Record, 0);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = nullptr;
  Status = Bs->InstallProtocolInterface(&Handle, &StandInRecordGuid, EFI_NATIVE_INTERFACE, &Record);
  if (EFI_ERROR(Status)) return Status;
  RecordingChannelEnterPhase('L');
  Record.ReservedPageBefore = BootScriptProbeReservedPage(Bs);
  return EFI_SUCCESS;
}

EFI_STATUS AfterDriver(StandInRecord *Shared) {
  UINT64 Now = HwMarkerTimestamp<IcountDispatchEnd>();
  Shared->AfterFileRan = TRUE;
  Shared->AfterFileTsc = Now;
  Shared->ReservedPageAfter = BootScriptProbeReservedPage(Bs);
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  Shared->DriverResident =
      Shared->DriverImage == nullptr
          ? EFI_NOT_FOUND
          : Bs->HandleProtocol(Shared->DriverImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image);
  EFI_STATUS Status = CreateHandler(Shared, 1);
  Shared->EnterPhase('P');
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  StandInRecord *Shared = nullptr;
  if (!EFI_ERROR(Bs->LocateProtocol(&StandInRecordGuid, nullptr, (VOID **)&Shared)) && Shared != nullptr) {
    return AfterDriver(Shared);
  }
  return BeforeDriver(SystemTable);
}
