// The launcher: an EFI application that sets the stage for one story boot,
// loads and starts a boot-service driver image from the ESP, plays the boot
// manager's ReadyToBoot signal, and reports everything it saw on one result
// line before it powers the machine off.
//
// Order of one run:
//   1. read \VMTEST\STORY.CFG and write the "PetAlertCfg" it plants (if any);
//   2. set the stage (Stage.h, as the platform stand-in does on the firmware
//      path): note what stands ("PetAlertCfg", the shared list, the
//      boot-library settings, the TSC frequency table, with bootscript=on the
//      S3 boot script state), install the HOB list copy (with or without the
//      policy HOB, with the debug-code HOB when asked for), the recording
//      management channel (unless the story leaves it out), the SPI flash
//      stand-in, the CMOS sentinel, a flash map with a firmware version
//      region and its hash protocol when asked for, the configuration
//      database in place of the firmware's and the story's TSC frequency
//      table; measure the TSC over 20 ms and 100 ms of Stall;
//   3. baseline image: LoadImage + StartImage twice (the first load warms
//      the firmware's paths), then one ReadyToBoot signal, each timed with
//      the time-stamp counter;
//   4. driver image: LoadImage + StartImage, then ReadyToBoot twice, each
//      timed (the second signal shows whether the driver acts only once);
//      the launcher's ReadyToBoot handler is created once before the images
//      load and once after the driver's start, so the two bracket the
//      driver's handler;
//      the SharedListProtocol and the BootLibSettingsProtocol are looked up
//      after the load;
//   5. read what the driver left in the stage (Stage.h: the boot script
//      record when asked for, the TSC frequency table, the story's HOBs, the
//      hash protocol's calls, database tokens, SPI reads, CMOS register 0x73,
//      "K27DebugCode", the console's mode, the flash window), "PetAlertCfg",
//      "BootCurrent", its Boot#### option and the boot disk's raw identify
//      data, print the result line and call ResetSystem(EfiResetShutdown).
// The counter reads around LoadImage, StartImage, the signals and between
// the bracketing handlers carry the instruction counter's markers
// (vmtest/icount), and the driver's ImageBase and ImageSize are handed to it
// before StartImage; without the counter they are NOPs.
// For the profile image the story may have the profile record read after the
// driver's start and after each signal (vmtest/launcher/ProfileReadBack.h).
// The firmware signalled ReadyToBoot itself before it started the launcher,
// so a driver loaded here sees only the launcher's signals.
#include "HwMarker.h"
#include "hw/Hw.h"
#include "text/Memory.h"
#include "uefi/Uefi.h"
#include "vmtest/launcher/BootScriptProbe.h"
#include "vmtest/launcher/PcdProbe.h"
#include "vmtest/launcher/ProfileReadBack.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultFields.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/Stage.h"
#include "vmtest/launcher/StoryConfig.h"

namespace {

constexpr CHAR8 ProbeStartMarker[] = "@@BDA-PROBE@@";

EFI_BOOT_SERVICES *Bs;
EFI_RUNTIME_SERVICES *Rs;
ResultText Result;
StoryConfig Config;

void PutStatus(const CHAR8 *Key, EFI_STATUS Status) { ResultPutStatus(&Result, Key, Status); }

void PutDecimalField(const CHAR8 *Key, UINT64 Value) { ResultPutDecimalField(&Result, Key, Value); }

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Node = (const UINT8 *)Path;
  UINTN Size = 0;
  for (;;) {
    UINT16 Length = (UINT16)(Node[2] | (Node[3] << 8));
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Size;
    if (Length < 4) return Size;  // damaged: stop before it
    Size += Length;
    Node += Length;
  }
}

// The device path of \VMTEST\<Name> on the volume Device: the volume's path
// without its end node, a file path node, and an end node. Pool memory.
EFI_DEVICE_PATH_PROTOCOL *ImageFilePath(EFI_HANDLE Device, const CHAR16 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Volume)) || Volume == nullptr) {
    return nullptr;
  }
  static const CHAR16 Folder[] = u"\\VMTEST\\";
  UINTN FolderLength = sizeof(Folder) / sizeof(CHAR16) - 1;
  UINTN NameLength = 0;
  while (Name[NameLength] != 0) NameLength++;
  UINTN VolumeSize = DevicePathSize(Volume);
  UINTN FileNodeSize = 4 + (FolderLength + NameLength + 1) * sizeof(CHAR16);
  UINT8 *Path = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, VolumeSize + FileNodeSize + 4, (VOID **)&Path))) return nullptr;
  MemCopy(Path, Volume, VolumeSize);
  UINT8 *Node = Path + VolumeSize;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = (UINT8)FileNodeSize;
  Node[3] = (UINT8)(FileNodeSize >> 8);
  CHAR16 Text[96];
  UINTN Length = 0;
  for (UINTN Index = 0; Index < FolderLength; Index++) Text[Length++] = Folder[Index];
  for (UINTN Index = 0; Index < NameLength; Index++) Text[Length++] = Name[Index];
  Text[Length++] = 0;
  MemCopy(Node + 4, Text, Length * sizeof(CHAR16));
  UINT8 *End = Node + FileNodeSize;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

struct ImageRun {
  EFI_STATUS LoadStatus;
  EFI_STATUS StartStatus;
  UINT64 Ticks;       // LoadImage + StartImage
  UINT64 StartTicks;  // StartImage alone: the image's entry (for the driver, its start-up chain)
  UINT64 LoadedAt;    // the counter right before StartImage
  UINT64 StartedAt;   // and right after it
};

// Markers = IcountDriverLoad, IcountBaselineLoad or IcountBaselineWarmLoad:
// the instruction counter's markers sit on the counter reads. For the driver
// the counter is told the image's place, between LoadImage and StartImage.
template <UINT32 Markers>
ImageRun LoadAndStart(EFI_HANDLE Parent, EFI_HANDLE Device, const CHAR16 *Name) {
  ImageRun Run = {EFI_NOT_STARTED, EFI_NOT_STARTED, 0, 0, 0, 0};
  EFI_DEVICE_PATH_PROTOCOL *Path = ImageFilePath(Device, Name);
  if (Path == nullptr) {
    Run.LoadStatus = EFI_OUT_OF_RESOURCES;
    return Run;
  }
  EFI_HANDLE Image = nullptr;
  UINT64 Start = HwMarkerTimestamp<Markers + IcountLoadBegin>();
  Run.LoadStatus = Bs->LoadImage(FALSE, Parent, Path, nullptr, 0, &Image);
  if (Markers == IcountDriverLoad && !EFI_ERROR(Run.LoadStatus)) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&LoadedImage)) &&
        LoadedImage != nullptr) {
      HwMarkerValue<IcountLatchImageBase>((UINT64)(UINTN)LoadedImage->ImageBase);
      HwMarkerValue<IcountLatchImageSize>(LoadedImage->ImageSize);
    }
  }
  UINT64 Loaded = HwMarkerTimestamp<Markers + IcountStartBegin>();
  if (!EFI_ERROR(Run.LoadStatus)) Run.StartStatus = Bs->StartImage(Image, nullptr, nullptr);
  UINT64 End = HwMarkerTimestamp<Markers + IcountStartEnd>();
  Run.Ticks = End - Start;
  Run.StartTicks = End - Loaded;
  Run.LoadedAt = Loaded;
  Run.StartedAt = End;
  Bs->FreePool(Path);
  return Run;
}

// The launcher's two ReadyToBoot handlers, one created before the driver is
// loaded and one after its start, so the driver's handler runs between them
// in whichever order the firmware keeps: the first to run in a signal marks
// the start of the driver's handler, the second its end.
struct HandlerBracket {
  UINT32 RunInSignal;  // bracketing handlers run in the current signal
  UINT64 BeginTsc;
  UINT64 EndTsc;
};
HandlerBracket Bracket;

VOID EFIAPI LauncherReadyToBoot(EFI_EVENT, VOID *) {
  if (Bracket.RunInSignal++ == 0) {
    Bracket.BeginTsc = HwMarkerTimestamp<IcountHandlerBegin>();
  } else {
    Bracket.EndTsc = HwMarkerTimestamp<IcountHandlerEnd>();
  }
}

template <UINT32 Markers>
UINT64 SignalTimed(EFI_EVENT Event) {
  Bracket.RunInSignal = 0;
  UINT64 Start = HwMarkerTimestamp<Markers + IcountSignalBegin>();
  Bs->SignalEvent(Event);
  return HwMarkerTimestamp<Markers + IcountSignalEnd>() - Start;
}

void PutImageRun(const CHAR8 *LoadKey, const CHAR8 *StartKey, const CHAR8 *TicksKey, const CHAR8 *StartTicksKey,
                 const ImageRun &Run) {
  PutStatus(LoadKey, Run.LoadStatus);
  PutStatus(StartKey, Run.StartStatus);
  PutDecimalField(TicksKey, Run.Ticks);
  PutDecimalField(StartTicksKey, Run.StartTicks);
}

EFI_STATUS ReadStoryConfig(EFI_HANDLE Device) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (VOID **)&FileSystem);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, u"\\VMTEST\\STORY.CFG", EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    static CHAR8 Text[4096];
    UINTN Size = sizeof(Text);
    Status = File->Read(File, &Size, Text);
    if (!EFI_ERROR(Status)) StoryConfigParse(&Config, Text, Size);
    File->Close(File);
  }
  Root->Close(Root);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  Rs = SystemTable->RuntimeServices;
  // The boot manager arms a watchdog for the application; a story must end by
  // its own power-off or by the harness's time limit, never by a reset.
  Bs->SetWatchdogTimer(0, 0, 0, nullptr);

  ResultPutKey(&Result, "v");
  ResultPutDecimal(&Result, 1);

  StoryConfigDefaults(&Config);
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self);
  EFI_HANDLE Device = EFI_ERROR(Status) ? nullptr : Self->DeviceHandle;
  if (!EFI_ERROR(Status)) Status = ReadStoryConfig(Device);
  PutStatus("cfg", Status);
  PutDecimalField("unknown", Config.UnknownKeys);

  if (Config.PcdProbe) {
    ResultEmit(&Result, SystemTable, ProbeStartMarker, ResultEndMarker);
    PcdProbeRun(SystemTable, &Result);
    PowerOff(Rs);
  }
  if (Config.LookOnly) {
    // The driver (if any) came from the firmware image with no stand-in
    // around it: what anyone can see of it after the boot manager's signal.
    ResultPutKey(&Result, "path");
    ResultPutText(&Result, "look");
    ResultPutDriverProtocols(&Result, Bs);
    StagePutFirmwareLook(&Result, SystemTable);
    ResultFinish(&Result, SystemTable);
  }
  if (Config.ProbeOnly) {
    ResultEmit(&Result, SystemTable, ProbeStartMarker, ResultEndMarker);
    PowerOff(Rs);
  }

  // A record planted as an operating system could, before the driver runs.
  static StageResult Stage;
  StagePlant(SystemTable, &Config, &Stage);
  StageSetUp(SystemTable, &Config, &Stage);
  StagePut(&Result, &Config, &Stage);
  ResultPutTscStalls(&Result, Bs);

  EFI_EVENT ReadyToBoot = nullptr;
  PutStatus("rtbevent", Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LauncherReadyToBoot, nullptr,
                                          &EFI_EVENT_GROUP_READY_TO_BOOT, &ReadyToBoot));

  if (Config.BaselineName[0] != 0) {
    RecordingChannelEnterPhase('B');
    // The first image loaded from the volume pays for warming the firmware's
    // file and image paths; the baseline takes that cost, and its second load
    // is the figure compared with the driver's.
    PutImageRun("basewarmload", "basewarmstart", "tbasewarm", "tbasewarmentry",
                LoadAndStart<IcountBaselineWarmLoad>(ImageHandle, Device, Config.BaselineName));
    PutImageRun("baseload", "basestart", "tbaseload", "tbaseentry",
                LoadAndStart<IcountBaselineLoad>(ImageHandle, Device, Config.BaselineName));
    PutDecimalField("tbasertb", ReadyToBoot != nullptr ? SignalTimed<IcountBaselineSignal>(ReadyToBoot) : 0);
  }
  if (Config.DriverName[0] != 0) {
    RecordingChannelEnterPhase('L');
    UINT64 ReservedBefore = BootScriptProbeReservedPage(Bs);
    ImageRun DriverRun = LoadAndStart<IcountDriverLoad>(ImageHandle, Device, Config.DriverName);
    ResultPutKey(&Result, "rsvpage");
    ResultPutHex(&Result, ReservedBefore, 16);
    ResultPutChar(&Result, ':');
    ResultPutHex(&Result, BootScriptProbeReservedPage(Bs), 16);
    PutImageRun("drvload", "drvstart", "tdrvload", "tdrventry", DriverRun);
    // The second bracketing handler, created after the driver's own.
    EFI_EVENT AfterDriver = nullptr;
    Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LauncherReadyToBoot, nullptr, &EFI_EVENT_GROUP_READY_TO_BOOT,
                      &AfterDriver);
    if (Config.ProfileRead) {
      // The counter around StartImage, to set the profile record's own stamps in it.
      ResultPutKey(&Result, "tdrvat");
      ResultPutDecimal(&Result, DriverRun.LoadedAt);
      ResultPutChar(&Result, ':');
      ResultPutDecimal(&Result, DriverRun.StartedAt);
    }
    ResultPutDriverProtocols(&Result, Bs);
    if (Config.ProfileRead) PutProfileMark(&Result, SystemTable, "profstart");
    RecordingChannelEnterPhase('R');
    PutDecimalField("tdrvrtb", ReadyToBoot != nullptr ? SignalTimed<IcountDriverSignal>(ReadyToBoot) : 0);
    if (Config.ProfileRead) PutProfileMark(&Result, SystemTable, "profrtb");
    RecordingChannelEnterPhase('A');
    PutDecimalField("tagainrtb", ReadyToBoot != nullptr ? SignalTimed<IcountAgainSignal>(ReadyToBoot) : 0);
    if (Config.ProfileRead) PutProfileMark(&Result, SystemTable, "profagain");
  }
  RecordingChannelEnterPhase('E');
  ResultPutChannelRecord(&Result, &TheChannelRecord);
  StagePutAfterDriver(&Result, SystemTable, &Config, &Stage);
  if (Config.ProfileRead) PutProfileRecord(&Result, SystemTable, "profile");

  ResultFinish(&Result, SystemTable);
  return EFI_SUCCESS;
}
