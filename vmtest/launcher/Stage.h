// The stage a story sets for the driver before it starts, the same whether
// the launcher loads the driver or the firmware dispatches it: what the
// driver will find as it stands ("PetAlertCfg", the shared list, the
// boot-library settings, the TSC frequency table; with bootscript=on the
// boot script probe's first look), then the HOB list copy with the story's
// policy HOB (and the debug-code HOB when asked for), the recording
// management channel, the SPI flash access stand-in, CMOS register 0x73 set
// to StageCmosSentinel, a flash map with a firmware version region and its
// hash protocol (when asked for), the configuration database in place of the
// firmware's, and the story's TSC frequency table. The launcher and the
// platform stand-in both set it, the launcher and the reporter both print
// it: each piece the platform provides to the driver in a story is added
// here, so that both paths present and report it alike.
#pragma once

#include "uefi/SystemTable.h"
#include "vmtest/launcher/BootScriptProbe.h"
#include "vmtest/launcher/ConfigDbShim.h"
#include "vmtest/launcher/ResultFields.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/SpiFlashStandIn.h"
#include "vmtest/launcher/StoryConfig.h"
#include "vmtest/launcher/VersionFlash.h"

// What CMOS register 0x73 holds before the driver starts, so that a POST
// code mirrored there shows.
inline constexpr UINT8 StageCmosSentinel = 0xA5;
// The platform's memory-mapped flash window, whose attributes the driver
// marks for runtime use.
inline constexpr UINT64 StageFlashWindow = 0xFF000000;
// The TSC frequency configuration table, from its registry form.
inline constexpr EFI_GUID StageTscFrequencyGuid = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};

struct StageResult {
  EFI_STATUS PlantStatus;  // EFI_NOT_STARTED when the story plants no record
  // What the driver would have found without the stage (after the plant).
  VariableSnapshot PetAlertBefore;
  SharedListSnapshot SharedListBefore;
  BootLibSettingsSnapshot BootLibSettingsBefore;
  const UINT64 *TscTableBefore;  // NULL: no TSC frequency table
  UINT64 TscBefore;              // what it held
  BootScriptProbe BootScript;    // with bootscript=on
  EFI_STATUS HobStatus;
  UINTN HobCount;            // the firmware's HOBs copied
  UINTN HobSize;             // bytes of the copy
  EFI_STATUS ChannelStatus;  // EFI_NOT_STARTED when the story leaves the channel out
  EFI_STATUS SpiStatus;      // EFI_NOT_STARTED when the story has no SPI flash
  // The flash map with the version region (version=...): EFI_NOT_STARTED
  // without one.
  EFI_STATUS VersionStatus;
  // The configuration database protocol's interface as the firmware
  // installed it (LocateProtocol before anything of the stage).
  EFI_STATUS PcdLocateBefore;
  VOID *PcdInterfaceBefore;
  // The configuration database: story tokens and spaces it refused, the
  // swap's status, and its own check ("ok" or what failed). With
  // configdb=firmware nothing is swapped (EFI_NOT_STARTED) and every story
  // token and space counts as refused.
  UINTN PcdRefused;
  EFI_STATUS PcdSwap;
  CHAR8 PcdCheck[16];
  // The memory space descriptor of the flash window's first page before the
  // driver ran: status, GCD type, attributes.
  EFI_STATUS FlashWindowStatus;
  UINT32 FlashWindowType;
  UINT64 FlashWindowAttributes;
  EFI_STATUS TscTableStatus;  // EFI_NOT_STARTED when the story publishes no table
  const UINT64 *TscTable;     // the table the stage published, or NULL
  // The records that live in the image that set the stage (the reporter
  // reads the stand-in's through these).
  const ConfigDbShim *Db;
  const SpiStandInRecord *Spi;
  const VersionFlash *Version;
};

// Writes the "PetAlertCfg" the story plants, if any, as an operating system
// could; comes before anything reads the variable.
void StagePlant(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result);
// Takes the snapshots above, then installs the HOB list copy, unless the
// story says channel=off the recording management channel on a new handle,
// the SPI flash stand-in when the story has one, the CMOS sentinel, the flash
// map with its hash protocol (version=...), the configuration database with
// the story's tokens (and the flash map's address), and the TSC frequency
// table when the story gives one. With configdb=firmware the firmware's own
// database stays in place, untouched.
void StageSetUp(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result);
// The story's choices and the stage's statuses: "policy", "debugcodehob",
// "channel", "status", "plant" (when planted), "cfgbefore", "listbefore",
// "settingsbefore", "tscbefore", "hob", "hobcount", "hobsize", "chaninst"
// (when installed), "spiinst" (when the story has SPI flash), "hashbefore",
// "vflash" and "vmap" (with version=...), "pcddb" ("stage" or "firmware"),
// "pcdrefused", "pcdswap" and "pcdcheck" (when swapped), "tsctabinst" (when
// the story gives a table).
void StagePut(ResultText *Result, const StoryConfig *Config, const StageResult *Stage);
// What the driver left behind, read after it ran: with bootscript=on the
// boot script probe's second look and its script writer's part, then its
// fields; "tscpub" (the TSC frequency table now: "absent" or its value),
// "tscsame" (1 when it is still the stage's own), "hobpolicy" and "hobdebug"
// (the story's HOBs in the HOB list as it stands), "hashcalls" (with
// version=...: GetHashSize and Hash calls, and how many were refused),
// "pcdcalls" (calls the database answered since its own check : calls it
// passed to the firmware), one "pcdval"
// (NUMBER:VALUE) per 32- and 64-bit story token as it stands, "pcdiface"
// (the database protocol's interface before the stage : now, each
// STATUS-ADDRESS), with configdb=firmware one "fwdbtok"
// (NUMBER:STATUS:ANSWER of the firmware's GetNextToken) for each of the boot
// script tokens 0x30000 and 0x30001 and for 0 in their space, "spicalls"
// (with SPI flash), "cmos73" (CMOS register 0x73), "dbgcode" (the variable
// "K27DebugCode" as ResultPutVariable shows it), "conmode" (ConOut's
// current columns:rows), and "flashwin" before and after the driver
// ("STATUS:TYPE:ATTRIBUTES" of the GCD descriptor at StageFlashWindow).
void StagePutAfterDriver(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config,
                         StageResult *Stage);
// For a boot with no stage at all (the launcher's mode=look): "tscpub",
// "pcdiface" (its interface now, as STATUS-ADDRESS), the "fwdbtok" fields as
// above, "cmos73", "dbgcode" and "conmode".
void StagePutFirmwareLook(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable);
