// The launcher: an EFI application that sets the stage for one story boot,
// loads and starts a boot-service driver image from the ESP, plays the boot
// manager's ReadyToBoot signal, and reports everything it saw on one result
// line before it powers the machine off.
//
// Order of one run:
//   1. read \VMTEST\STORY.CFG, write the "PetAlertCfg" it plants (if any),
//      and read the variable as it stands;
//   2. build a flash map with a firmware version region and install the hash
//      protocol that checks it, when the story asks for them; set the stage
//      (Stage.h): the HOB list copy (with or without the policy HOB, with the
//      debug-code HOB when asked for), the recording management channel
//      (unless the story leaves it out), the SPI flash stand-in, the CMOS
//      sentinel and the configuration database in place of the firmware's
//      (serving the map's address too); measure the TSC over 20 ms and 100 ms
//      of Stall; install a TSC frequency table when the story asks for one;
//   3. baseline image: LoadImage + StartImage twice (the first load warms
//      the firmware's paths), then one ReadyToBoot signal, each timed with
//      the time-stamp counter;
//   4. driver image: LoadImage + StartImage, then ReadyToBoot twice, each
//      timed (the second signal shows whether the driver acts only once);
//      the SharedListProtocol and the BootLibSettingsProtocol are looked up
//      before and after the load, the TSC frequency table after it; when the
//      story asks, the S3 boot script record is looked at around the load
//      (BootScriptProbe.h);
//   5. read what the driver left in the stage (database tokens, SPI reads,
//      CMOS register 0x73, "K27DebugCode", the console's mode, the flash
//      window), "PetAlertCfg", "BootCurrent", its Boot#### option and the boot
//      disk's raw identify data, print the result line and call
//      ResetSystem(EfiResetShutdown).
// For the profile image the story may have the profile record read after the
// driver's start and after each signal (vmtest/launcher/ProfileReadBack.h).
// The firmware signalled ReadyToBoot itself before it started the launcher,
// so a driver loaded here sees only the launcher's signals.
#include "hw/Hw.h"
#include "text/Memory.h"
#include "uefi/Uefi.h"
#include "vmtest/launcher/BootScriptProbe.h"
#include "vmtest/launcher/ConfigDbShim.h"
#include "vmtest/launcher/ProfileReadBack.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultFields.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/Stage.h"
#include "vmtest/launcher/StoryConfig.h"
#include "vmtest/launcher/VersionFlash.h"

namespace {

// The TSC frequency configuration table, from its registry form.
constexpr EFI_GUID TscFrequencyGuid = {0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};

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

ImageRun LoadAndStart(EFI_HANDLE Parent, EFI_HANDLE Device, const CHAR16 *Name) {
  ImageRun Run = {EFI_NOT_STARTED, EFI_NOT_STARTED, 0, 0, 0, 0};
  EFI_DEVICE_PATH_PROTOCOL *Path = ImageFilePath(Device, Name);
  if (Path == nullptr) {
    Run.LoadStatus = EFI_OUT_OF_RESOURCES;
    return Run;
  }
  EFI_HANDLE Image = nullptr;
  UINT64 Start = HwReadTimestamp();
  Run.LoadStatus = Bs->LoadImage(FALSE, Parent, Path, nullptr, 0, &Image);
  UINT64 Loaded = HwReadTimestamp();
  if (!EFI_ERROR(Run.LoadStatus)) Run.StartStatus = Bs->StartImage(Image, nullptr, nullptr);
  UINT64 End = HwReadTimestamp();
  Run.Ticks = End - Start;
  Run.StartTicks = End - Loaded;
  Run.LoadedAt = Loaded;
  Run.StartedAt = End;
  Bs->FreePool(Path);
  return Run;
}

VOID EFIAPI LauncherReadyToBoot(EFI_EVENT, VOID *) {}

UINT64 SignalTimed(EFI_EVENT Event) {
  UINT64 Start = HwReadTimestamp();
  Bs->SignalEvent(Event);
  return HwReadTimestamp() - Start;
}

void PutImageRun(const CHAR8 *LoadKey, const CHAR8 *StartKey, const CHAR8 *TicksKey, const CHAR8 *StartTicksKey,
                 const ImageRun &Run) {
  PutStatus(LoadKey, Run.LoadStatus);
  PutStatus(StartKey, Run.StartStatus);
  PutDecimalField(TicksKey, Run.Ticks);
  PutDecimalField(StartTicksKey, Run.StartTicks);
}

VOID *FindConfigurationTable(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (GuidEqual(&SystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// "absent" or the UINT64 the TSC frequency table holds, in decimal.
void PutTscTable(const CHAR8 *Key, EFI_SYSTEM_TABLE *SystemTable) {
  const UINT64 *Table = (const UINT64 *)FindConfigurationTable(SystemTable, &TscFrequencyGuid);
  ResultPutKey(&Result, Key);
  if (Table == nullptr) {
    ResultPutText(&Result, "absent");
  } else {
    ResultPutDecimal(&Result, *Table);
  }
}

// The flash map with the version region, when the story asks for it: built,
// its hash protocol installed, and its address as the token the driver reads
// it from (Token->Number 0 when there is none).
void PublishVersionFlash(ServedToken *Token) {
  MemZero(Token, sizeof(*Token));
  if (!Config.VersionRegion) return;
  EFI_STATUS Status = VersionFlashPublish(Bs, &Config);
  PutDecimalField("hashbefore", TheVersionFlash.HashProtocolsBefore);
  PutStatus("vflash", Status);
  if (EFI_ERROR(Status)) return;
  GuidCopy(&Token->Space, &FlashMapSpaceGuid);
  Token->Number = FlashMapAddressToken;
  Token->Kind = ServedUint64;
  Token->ReadOnly = TRUE;
  Token->Value = (UINT64)TheVersionFlash.Map;
  ResultPutKey(&Result, "vmap");
  ResultPutHex(&Result, Token->Value, 16);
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

  if (Config.ProbeOnly) {
    ResultEmit(&Result, SystemTable, ProbeStartMarker, ResultEndMarker);
    PowerOff(Rs);
  }

  // A record planted as an operating system could, before the driver runs.
  StageResult Stage;
  StagePlant(SystemTable, &Config, &Stage);
  VariableSnapshot Before;
  VariableTakeSnapshot(Rs, u"PetAlertCfg", &PetAlertVendorGuid, &Before);
  ResultPutSnapshot(&Result, "cfgbefore", &Before);

  ServedToken MapToken;
  PublishVersionFlash(&MapToken);
  StageSetUp(SystemTable, &Config, &Stage, MapToken.Number != 0 ? &MapToken : nullptr);
  StagePut(&Result, &Config, &Stage);

  // Time-stamp counter ticks over a 20 ms stall, to turn ticks into time, and
  // over 100 ms, the launcher's own measure of the TSC frequency.
  UINT64 CalibrationStart = HwReadTimestamp();
  Bs->Stall(20000);
  PutDecimalField("tsc20ms", HwReadTimestamp() - CalibrationStart);
  CalibrationStart = HwReadTimestamp();
  Bs->Stall(100000);
  PutDecimalField("tsc100ms", HwReadTimestamp() - CalibrationStart);

  PutTscTable("tscbefore", SystemTable);
  UINT64 *TscTable = nullptr;
  if (Config.TscTablePresent) {
    EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&TscTable);
    if (!EFI_ERROR(Status)) {
      *TscTable = Config.TscTableValue;
      Status = Bs->InstallConfigurationTable(&TscFrequencyGuid, TscTable);
    }
    PutStatus("tsctabinst", Status);
  }

  EFI_EVENT ReadyToBoot = nullptr;
  PutStatus("rtbevent", Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LauncherReadyToBoot, nullptr,
                                          &EFI_EVENT_GROUP_READY_TO_BOOT, &ReadyToBoot));

  if (Config.BaselineName[0] != 0) {
    RecordingChannelEnterPhase('B');
    // The first image loaded from the volume pays for warming the firmware's
    // file and image paths; the baseline takes that cost, and its second load
    // is the figure compared with the driver's.
    PutImageRun("basewarmload", "basewarmstart", "tbasewarm", "tbasewarmentry",
                LoadAndStart(ImageHandle, Device, Config.BaselineName));
    PutImageRun("baseload", "basestart", "tbaseload", "tbaseentry",
                LoadAndStart(ImageHandle, Device, Config.BaselineName));
    PutDecimalField("tbasertb", ReadyToBoot != nullptr ? SignalTimed(ReadyToBoot) : 0);
  }
  if (Config.DriverName[0] != 0) {
    SharedListSnapshot ListBefore;
    SharedListTakeSnapshot(Bs, &ListBefore);
    ResultPutSharedList(&Result, "listbefore", &ListBefore);
    BootLibSettingsSnapshot SettingsBefore;
    BootLibSettingsTakeSnapshot(Bs, &SettingsBefore);
    ResultPutBootLibSettings(&Result, "settingsbefore", &SettingsBefore);
    static BootScriptProbe BootScript;
    if (Config.BootScriptProbe) BootScriptProbeBeforeLoad(Bs, &BootScript);
    RecordingChannelEnterPhase('L');
    ImageRun DriverRun = LoadAndStart(ImageHandle, Device, Config.DriverName);
    PutImageRun("drvload", "drvstart", "tdrvload", "tdrventry", DriverRun);
    if (Config.ProfileRead) {
      // The counter around StartImage, to set the profile record's own stamps in it.
      ResultPutKey(&Result, "tdrvat");
      ResultPutDecimal(&Result, DriverRun.LoadedAt);
      ResultPutChar(&Result, ':');
      ResultPutDecimal(&Result, DriverRun.StartedAt);
    }
    if (Config.BootScriptProbe) {
      BootScriptProbeAfterLoad(Bs, &BootScript);
      ResultPutBootScript(&Result, &BootScript);
    }
    SharedListSnapshot ListAfter;
    SharedListTakeSnapshot(Bs, &ListAfter);
    ResultPutSharedList(&Result, "listafter", &ListAfter);
    BootLibSettingsSnapshot SettingsAfter;
    BootLibSettingsTakeSnapshot(Bs, &SettingsAfter);
    ResultPutBootLibSettings(&Result, "settingsafter", &SettingsAfter);
    if (Config.ProfileRead) PutProfileMark(&Result, SystemTable, "profstart");
    PutTscTable("tscpub", SystemTable);
    ResultPutKey(&Result, "tscsame");
    ResultPutDecimal(&Result,
                     TscTable != nullptr && FindConfigurationTable(SystemTable, &TscFrequencyGuid) == TscTable);
    RecordingChannelEnterPhase('R');
    PutDecimalField("tdrvrtb", ReadyToBoot != nullptr ? SignalTimed(ReadyToBoot) : 0);
    if (Config.ProfileRead) PutProfileMark(&Result, SystemTable, "profrtb");
    RecordingChannelEnterPhase('A');
    PutDecimalField("tagainrtb", ReadyToBoot != nullptr ? SignalTimed(ReadyToBoot) : 0);
    if (Config.ProfileRead) PutProfileMark(&Result, SystemTable, "profagain");
  }
  RecordingChannelEnterPhase('E');
  ResultPutChannelRecord(&Result, &TheChannelRecord);
  StagePutAfterDriver(&Result, SystemTable, &Stage);
  if (Config.VersionRegion) {
    // What the driver asked of the launcher's hash protocol: GetHashSize and
    // Hash calls, and how many of them were refused.
    ResultPutKey(&Result, "hashcalls");
    ResultPutDecimal(&Result, TheVersionFlash.SizeCalls);
    ResultPutChar(&Result, ':');
    ResultPutDecimal(&Result, TheVersionFlash.HashCalls);
    ResultPutChar(&Result, ':');
    ResultPutDecimal(&Result, TheVersionFlash.Refused);
  }
  if (Config.ProfileRead) PutProfileRecord(&Result, SystemTable, "profile");

  ResultFinish(&Result, SystemTable);
  return EFI_SUCCESS;
}
