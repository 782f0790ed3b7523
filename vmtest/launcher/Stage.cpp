#include "vmtest/launcher/Stage.h"

#include "hw/Hw.h"
#include "text/Memory.h"
#include "uefi/DxeServices.h"
#include "uefi/Protocols.h"
#include "vmtest/launcher/HobListCopy.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultFields.h"

namespace {

// "K27DebugCode"'s vendor GUID, from its registry form.
constexpr EFI_GUID DebugCodeVendorGuid = {0x30FEF3A5, 0xBA29, 0x4767, {0x9F, 0x11, 0x7C, 0x7F, 0xD6, 0x06, 0xFF, 0xA6}};
// StageSetUp puts the sentinel in this register and StagePutAfterDriver reads it back as "cmos73".
constexpr UINT8 CmosPostCodeRegister = 0x73;

// Port 0x70 selects the register and port 0x71 carries its data, so the two accesses belong
// together: another write to 0x70 in between would make this read a different register.
UINT8 CmosRead(UINT8 Register) {
  HwPortWrite8(0x70, Register);
  return HwPortRead8(0x71);
}

// Needs the same order as CmosRead; data written before the index would land in whichever register
// was selected last.
void CmosWrite(UINT8 Register, UINT8 Value) {
  HwPortWrite8(0x70, Register);
  HwPortWrite8(0x71, Value);
}

// Answers the address the system table itself holds, not a copy, so StagePutAfterDriver can
// compare it with the address the stage published. The first matching entry wins.
const UINT64 *FindTscTable(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (GuidEqual(&SystemTable->ConfigurationTable[Index].VendorGuid, &StageTscFrequencyGuid)) {
      return (const UINT64 *)SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// "absent" or the UINT64 a TSC frequency table holds, in decimal.
void PutTscTable(ResultText *Result, const CHAR8 *Key, const UINT64 *Table, UINT64 Value) {
  ResultPutKey(Result, Key);
  // Table only decides between "absent" and a number. The number comes from Value, so StagePut can
  // print what was noted during set-up whatever the memory holds by then.
  if (Table == nullptr) {
    ResultPutText(Result, "absent");
  } else {
    ResultPutDecimal(Result, Value);
  }
}

void SetUpTscTable(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config, StageResult *Result) {
  Result->TscTableStatus = EFI_NOT_STARTED;
  Result->TscTable = nullptr;
  if (!Config->TscTablePresent) return;
  UINT64 *Table = nullptr;
  // The configuration table keeps only a pointer, so the value needs pool memory that outlives
  // this function; a local variable would be gone by the time the driver looks.
  Result->TscTableStatus = Bs->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&Table);
  if (EFI_ERROR(Result->TscTableStatus)) return;
  *Table = Config->TscTableValue;
  Result->TscTableStatus = Bs->InstallConfigurationTable(&StageTscFrequencyGuid, Table);
  // Recorded only once the install has succeeded, because "tscsame" compares the table found later
  // with this address.
  if (!EFI_ERROR(Result->TscTableStatus)) Result->TscTable = Table;
}

// The flash map with the story's version region and its hash protocol (when
// the story asks for one); the map's address goes into Token, the token the
// driver reads it from (Token->Number 0 when there is none).
void PublishVersionFlash(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config, StageResult *Result, ServedToken *Token) {
  // Cleared before the early returns below, since a Number of 0 is how StageSetUp learns that
  // there is no address to serve.
  MemZero(Token, sizeof(*Token));
  Result->VersionStatus = EFI_NOT_STARTED;
  Result->Version = nullptr;
  if (!Config->VersionRegion) return;
  Result->VersionStatus = VersionFlashPublish(Bs, Config);
  // Set before the status is checked, so that a failed publish still gets its "hashbefore" and
  // "vflash" fields. StagePut reads Map only when the status is good.
  Result->Version = &TheVersionFlash;
  if (EFI_ERROR(Result->VersionStatus)) return;
  GuidCopy(&Token->Space, &FlashMapSpaceGuid);
  Token->Number = FlashMapAddressToken;
  Token->Kind = ServedUint64;
  Token->ReadOnly = TRUE;
  Token->Value = (UINT64)TheVersionFlash.Map;
}

// The story's tokens and spaces into the stage's database, which then takes
// the firmware's place; its own check runs through the protocol.
void InstallConfigDb(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config, const ServedToken *Extra, StageResult *Result) {
  // The database is emptied, filled and only then installed, so that the story's tokens are
  // already there when the first caller finds it.
  ConfigDbShimReset();
  Result->PcdRefused = 0;
  for (UINTN Index = 0; Index < Config->SpaceCount; Index++) {
    // A refused entry does not stop the set-up; it adds one to the count that "pcdrefused" prints.
    // Three spaces with one refused, and all tokens taken, print 1.
    Result->PcdRefused +=
        ConfigDbShimAddSpace(&Config->Spaces[Index].Space, Config->Spaces[Index].RefusesEnumeration) ? 0 : 1;
  }
  for (UINTN Index = 0; Index < Config->TokenCount; Index++) {
    Result->PcdRefused += ConfigDbShimAddToken(&Config->Tokens[Index]) ? 0 : 1;
  }
  if (Extra != nullptr) Result->PcdRefused += ConfigDbShimAddToken(Extra) ? 0 : 1;
  Result->PcdSwap = ConfigDbShimInstall(Bs);
  // Clearing the whole buffer leaves an empty string if the swap fails, and it also supplies the
  // terminator for the copy below.
  MemZero(Result->PcdCheck, sizeof(Result->PcdCheck));
  if (EFI_ERROR(Result->PcdSwap)) return;
  const CHAR8 *Failure = ConfigDbShimSelfCheck(Bs);
  const CHAR8 *Text = Failure == nullptr ? "ok" : Failure;
  // Copies at most 15 characters into the 16 bytes, so the last byte stays zero and a longer
  // failure text is cut short.
  for (UINTN Index = 0; Text[Index] != 0 && Index + 1 < sizeof(Result->PcdCheck); Index++) {
    Result->PcdCheck[Index] = Text[Index];
  }
  // Reached only after a successful swap, even if the self-check failed. Otherwise Db keeps the
  // null StageSetUp gave it, and the "pcdcalls" and "pcdval" fields are left out.
  Result->Db = &TheConfigDbShim;
}

// The GCD descriptor of the flash window's first page, through the DXE
// services table (found from its registry-form GUID).
constexpr EFI_GUID DxeServicesGuid = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Answers the service's own status, or EFI_NOT_FOUND when the system table has no DXE services
// entry. The descriptor is zeroed first because callers read its type and attributes without
// checking the status.
EFI_STATUS FlashWindowDescriptor(EFI_SYSTEM_TABLE *SystemTable, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  MemZero(Descriptor, sizeof(*Descriptor));
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (!GuidEqual(&Entry->VendorGuid, &DxeServicesGuid)) continue;
    EFI_DXE_SERVICES *Dxe = (EFI_DXE_SERVICES *)Entry->VendorTable;
    return Dxe->GetMemorySpaceDescriptor(StageFlashWindow, Descriptor);
  }
  return EFI_NOT_FOUND;
}

// The configuration database protocol's interface as it stands.
EFI_STATUS LocateConfigDb(EFI_BOOT_SERVICES *Bs, VOID **Interface) {
  *Interface = nullptr;
  return Bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, Interface);
}

void PutInterface(ResultText *Result, EFI_STATUS Status, const VOID *Interface) {
  ResultPutHex(Result, Status, 16);
  ResultPutChar(Result, '-');
  ResultPutHex(Result, (UINT64)Interface, 16);
}

// The space of the S3 boot script tokens, from its registry form, and the
// numbers the driver reads there.
constexpr EFI_GUID BootScriptTokenSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr UINTN BootScriptTokens[] = {0x30000, 0x30001, 0};

// What the firmware's own database says of the boot script tokens, asked
// only through GetNextToken (its Get members answer garbage, or never
// return, for what it does not hold): NUMBER:STATUS:ANSWER each.
void PutFirmwareDbTokens(ResultText *Result, EFI_BOOT_SERVICES *Bs) {
  EFI_PCD_PROTOCOL *Db = nullptr;
  if (EFI_ERROR(LocateConfigDb(Bs, (VOID **)&Db)) || Db == nullptr) return;
  for (UINTN Number : BootScriptTokens) {
    UINTN Token = Number;
    EFI_STATUS Status = Db->GetNextToken(&BootScriptTokenSpace, &Token);
    ResultPutKey(Result, "fwdbtok");
    ResultPutHex(Result, Number, 8);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Status, 16);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Token, 8);
  }
}

// Writes STATUS:TYPE:ATTRIBUTES with 16 hex digits for the outer two. Status 0, type 3 and
// attributes 1 give "0000000000000000:3:0000000000000001".
void PutFlashWindow(ResultText *Result, const CHAR8 *Key, EFI_STATUS Status, UINT32 Type, UINT64 Attributes) {
  ResultPutKey(Result, Key);
  ResultPutHex(Result, Status, 16);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, Type);
  ResultPutChar(Result, ':');
  ResultPutHex(Result, Attributes, 16);
}

// "conmode": ConOut's current columns:rows, or "none".
void PutConsoleMode(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable) {
  ResultPutKey(Result, "conmode");
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = SystemTable->ConOut;
  UINTN Columns = 0, Rows = 0;
  if (Out == nullptr || Out->Mode == nullptr ||
      EFI_ERROR(Out->QueryMode(Out, (UINTN)Out->Mode->Mode, &Columns, &Rows))) {
    ResultPutText(Result, "none");
  } else {
    ResultPutDecimal(Result, Columns);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Rows);
  }
}

}  // namespace

void StagePlant(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result) {
  Result->PlantStatus = EFI_NOT_STARTED;
  if (!Config->PlantRecord) return;
  // Attributes and size go to SetVariable as the story gave them. Under UEFI rules a size of 0
  // without the append attribute asks for the variable to be deleted, so an empty plant value
  // removes a record instead of writing one.
  Result->PlantStatus = SystemTable->RuntimeServices->SetVariable(
      u"PetAlertCfg", &PetAlertVendorGuid, Config->PlantAttributes, Config->PlantSize, Config->PlantData);
}

void StageSetUp(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  VariableTakeSnapshot(SystemTable->RuntimeServices, u"PetAlertCfg", &PetAlertVendorGuid, &Result->PetAlertBefore);
  SharedListTakeSnapshot(Bs, &Result->SharedListBefore);
  BootLibSettingsTakeSnapshot(Bs, &Result->BootLibSettingsBefore);
  Result->TscTableBefore = FindTscTable(SystemTable);
  Result->TscBefore = Result->TscTableBefore != nullptr ? *Result->TscTableBefore : 0;
  if (Config->BootScriptProbe) BootScriptProbeBeforeLoad(Bs, &Result->BootScript);
  Result->PcdLocateBefore = LocateConfigDb(Bs, &Result->PcdInterfaceBefore);

  HobListCopyResult Hobs =
      InstallHobListCopy(SystemTable, Config->PolicyHobPresent, Config->PolicyByte, Config->DebugCodeHob);
  Result->HobStatus = Hobs.Status;
  Result->HobCount = Hobs.FirmwareHobCount;
  Result->HobSize = Hobs.CopySize;
  Result->ChannelStatus = EFI_NOT_STARTED;
  if (Config->ChannelInstalled) {
    EFI_HANDLE ChannelHandle = nullptr;
    Result->ChannelStatus = Bs->InstallProtocolInterface(&ChannelHandle, &RecordingChannelGuid, EFI_NATIVE_INTERFACE,
                                                         RecordingChannelInterface(Config->ChannelStatusWord));
    if (Config->ChannelForward) RecordingChannelForward(Bs);
  }
  Result->SpiStatus = EFI_NOT_STARTED;
  Result->Spi = nullptr;
  if (Config->SpiFlash) {
    EFI_HANDLE SpiHandle = nullptr;
    Result->SpiStatus = Bs->InstallProtocolInterface(&SpiHandle, &SpiFlashStandInGuid, EFI_NATIVE_INTERFACE,
                                                     SpiFlashStandInInterface(Config));
    Result->Spi = &TheSpiStandInRecord;
  }
  CmosWrite(CmosPostCodeRegister, StageCmosSentinel);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Window;
  Result->FlashWindowStatus = FlashWindowDescriptor(SystemTable, &Window);
  Result->FlashWindowType = (UINT32)Window.GcdMemoryType;
  Result->FlashWindowAttributes = Window.Attributes;
  Result->Db = nullptr;
  ServedToken MapToken;
  PublishVersionFlash(Bs, Config, Result, &MapToken);
  if (Config->FirmwareConfigDb) {
    // The firmware's database as every platform driver finds it: nothing
    // swapped, nothing served, the stage's own database left empty.
    ConfigDbShimReset();
    Result->PcdRefused = Config->TokenCount + Config->SpaceCount + (MapToken.Number != 0 ? 1 : 0);
    Result->PcdSwap = EFI_NOT_STARTED;
    MemZero(Result->PcdCheck, sizeof(Result->PcdCheck));
  } else {
    InstallConfigDb(Bs, Config, MapToken.Number != 0 ? &MapToken : nullptr, Result);
  }
  SetUpTscTable(Bs, Config, Result);
}

void StagePut(ResultText *Result, const StoryConfig *Config, const StageResult *Stage) {
  ResultPutKey(Result, "policy");
  if (Config->PolicyHobPresent) {
    ResultPutHex(Result, Config->PolicyByte, 2);
  } else {
    ResultPutText(Result, "none");
  }
  ResultPutKey(Result, "debugcodehob");
  ResultPutText(Result, Config->DebugCodeHob ? "on" : "off");
  ResultPutKey(Result, "channel");
  ResultPutText(Result, Config->ChannelForward ? "tap" : Config->ChannelInstalled ? "on" : "off");
  ResultPutKey(Result, "status");
  ResultPutHex(Result, Config->ChannelStatusWord, 8);
  if (Config->PlantRecord) ResultPutStatus(Result, "plant", Stage->PlantStatus);
  ResultPutSnapshot(Result, "cfgbefore", &Stage->PetAlertBefore);
  ResultPutSharedList(Result, "listbefore", &Stage->SharedListBefore);
  ResultPutBootLibSettings(Result, "settingsbefore", &Stage->BootLibSettingsBefore);
  PutTscTable(Result, "tscbefore", Stage->TscTableBefore, Stage->TscBefore);
  ResultPutStatus(Result, "hob", Stage->HobStatus);
  ResultPutDecimalField(Result, "hobcount", Stage->HobCount);
  ResultPutDecimalField(Result, "hobsize", Stage->HobSize);
  if (Config->ChannelInstalled) ResultPutStatus(Result, "chaninst", Stage->ChannelStatus);
  if (Config->SpiFlash) ResultPutStatus(Result, "spiinst", Stage->SpiStatus);
  if (Stage->Version != nullptr) {
    ResultPutDecimalField(Result, "hashbefore", Stage->Version->HashProtocolsBefore);
    ResultPutStatus(Result, "vflash", Stage->VersionStatus);
    if (!EFI_ERROR(Stage->VersionStatus)) {
      ResultPutKey(Result, "vmap");
      ResultPutHex(Result, (UINT64)Stage->Version->Map, 16);
    }
  }
  ResultPutKey(Result, "pcddb");
  ResultPutText(Result, Config->FirmwareConfigDb ? "firmware" : "stage");
  ResultPutDecimalField(Result, "pcdrefused", Stage->PcdRefused);
  ResultPutStatus(Result, "pcdswap", Stage->PcdSwap);
  if (!EFI_ERROR(Stage->PcdSwap)) {
    ResultPutKey(Result, "pcdcheck");
    ResultPutText(Result, Stage->PcdCheck);
  }
  if (Config->TscTablePresent) ResultPutStatus(Result, "tsctabinst", Stage->TscTableStatus);
}

void StagePutAfterDriver(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config,
                         StageResult *Stage) {
  if (Config->BootScriptProbe) {
    BootScriptProbeAfterLoad(SystemTable->BootServices, &Stage->BootScript);
    ResultPutBootScript(Result, &Stage->BootScript);
  }
  const UINT64 *Table = FindTscTable(SystemTable);
  PutTscTable(Result, "tscpub", Table, Table != nullptr ? *Table : 0);
  ResultPutDecimalField(Result, "tscsame", Stage->TscTable != nullptr && Table == Stage->TscTable ? 1 : 0);
  const UINT8 *Policy = FindStoryHob(SystemTable, &StoryPolicyHobGuid);
  ResultPutKey(Result, "hobpolicy");
  if (Policy == nullptr) {
    ResultPutText(Result, "absent");
  } else {
    ResultPutHex(Result, Policy[0], 2);
  }
  ResultPutDecimalField(Result, "hobdebug", FindStoryHob(SystemTable, &StoryDebugCodeHobGuid) != nullptr ? 1 : 0);
  if (Stage->Version != nullptr) {
    ResultPutKey(Result, "hashcalls");
    ResultPutDecimal(Result, Stage->Version->SizeCalls);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Stage->Version->HashCalls);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Stage->Version->Refused);
  }
  if (Stage->Db != nullptr) {
    ResultPutKey(Result, "pcdcalls");
    ResultPutDecimal(Result, Stage->Db->ServedCalls);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Stage->Db->PassedCalls);
    for (UINTN Index = 0; Index < Stage->Db->TokenCount; Index++) {
      const ServedToken *Token = &Stage->Db->Tokens[Index];
      if (Token->Kind == ServedPointer) continue;
      ResultPutKey(Result, "pcdval");
      ResultPutHex(Result, Token->Number, 8);
      ResultPutChar(Result, ':');
      ResultPutHex(Result, Token->Value, 16);
    }
  }
  VOID *Interface = nullptr;
  EFI_STATUS Located = LocateConfigDb(SystemTable->BootServices, &Interface);
  ResultPutKey(Result, "pcdiface");
  PutInterface(Result, Stage->PcdLocateBefore, Stage->PcdInterfaceBefore);
  ResultPutChar(Result, ':');
  PutInterface(Result, Located, Interface);
  if (Config->FirmwareConfigDb) PutFirmwareDbTokens(Result, SystemTable->BootServices);
  if (Stage->Spi != nullptr) ResultPutSpiStandIn(Result, Stage->Spi);
  ResultPutKey(Result, "cmos73");
  ResultPutHex(Result, CmosRead(CmosPostCodeRegister), 2);
  UINT8 Buffer[16];
  ResultPutVariable(Result, SystemTable->RuntimeServices, "dbgcode", u"K27DebugCode", &DebugCodeVendorGuid, Buffer,
                    sizeof(Buffer));
  PutFlashWindow(Result, "flashwinbefore", Stage->FlashWindowStatus, Stage->FlashWindowType,
                 Stage->FlashWindowAttributes);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Window;
  EFI_STATUS WindowStatus = FlashWindowDescriptor(SystemTable, &Window);
  PutFlashWindow(Result, "flashwin", WindowStatus, (UINT32)Window.GcdMemoryType, Window.Attributes);
  PutConsoleMode(Result, SystemTable);
}

void StagePutFirmwareLook(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable) {
  const UINT64 *Table = FindTscTable(SystemTable);
  PutTscTable(Result, "tscpub", Table, Table != nullptr ? *Table : 0);
  VOID *Interface = nullptr;
  EFI_STATUS Located = LocateConfigDb(SystemTable->BootServices, &Interface);
  ResultPutKey(Result, "pcdiface");
  PutInterface(Result, Located, Interface);
  PutFirmwareDbTokens(Result, SystemTable->BootServices);
  ResultPutKey(Result, "cmos73");
  ResultPutHex(Result, CmosRead(CmosPostCodeRegister), 2);
  UINT8 Buffer[16];
  ResultPutVariable(Result, SystemTable->RuntimeServices, "dbgcode", u"K27DebugCode", &DebugCodeVendorGuid, Buffer,
                    sizeof(Buffer));
  PutConsoleMode(Result, SystemTable);
}
