// The stage a story sets for the driver before it starts, the same whether
// the launcher loads the driver or the firmware dispatches it: the HOB list
// copy with the story's policy HOB (and the debug-code HOB when asked for),
// the recording management channel, the SPI flash access stand-in, CMOS
// register 0x73 set to StageCmosSentinel, and the configuration database in
// place of the firmware's. Each piece the platform provides to the driver in
// a story is added here, so that both paths present it alike.
#pragma once

#include "uefi/SystemTable.h"
#include "vmtest/launcher/ConfigDbShim.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/SpiFlashStandIn.h"
#include "vmtest/launcher/StoryConfig.h"

// What CMOS register 0x73 holds before the driver starts, so that a POST
// code mirrored there shows.
inline constexpr UINT8 StageCmosSentinel = 0xA5;
// The platform's memory-mapped flash window, whose attributes the driver
// marks for runtime use.
inline constexpr UINT64 StageFlashWindow = 0xFF000000;

struct StageResult {
  EFI_STATUS PlantStatus;  // EFI_NOT_STARTED when the story plants no record
  EFI_STATUS HobStatus;
  UINTN HobCount;            // the firmware's HOBs copied
  UINTN HobSize;             // bytes of the copy
  EFI_STATUS ChannelStatus;  // EFI_NOT_STARTED when the story leaves the channel out
  EFI_STATUS SpiStatus;      // EFI_NOT_STARTED when the story has no SPI flash
  // The configuration database: story tokens and spaces it refused, the
  // swap's status, and its own check ("ok" or what failed).
  UINTN PcdRefused;
  EFI_STATUS PcdSwap;
  CHAR8 PcdCheck[16];
  // The memory space descriptor of the flash window's first page before the
  // driver ran: status, GCD type, attributes.
  EFI_STATUS FlashWindowStatus;
  UINT32 FlashWindowType;
  UINT64 FlashWindowAttributes;
  // The records that live in the image that set the stage (the reporter
  // reads the stand-in's through these).
  const ConfigDbShim *Db;
  const SpiStandInRecord *Spi;
};

// Writes the "PetAlertCfg" the story plants, if any, as an operating system
// could; comes before anything reads the variable.
void StagePlant(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result);
// Installs the HOB list copy, unless the story says channel=off the recording
// management channel on a new handle, the SPI flash stand-in when the story
// has one, the CMOS sentinel, and the configuration database with the story's
// tokens and Extra (when not NULL: a token of the launcher's own).
void StageSetUp(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result,
                const ServedToken *Extra = nullptr);
// The story's choices and the stage's statuses: "policy", "channel",
// "status", "plant" (when planted), "hob", "hobcount", "hobsize",
// "chaninst" (when installed), "spiinst" (when the story has SPI flash),
// "pcdrefused", "pcdswap" and "pcdcheck" (when swapped).
void StagePut(ResultText *Result, const StoryConfig *Config, const StageResult *Stage);
// What the driver left behind, read after it ran: "pcdcalls" (calls the
// database answered : calls it passed to the firmware), one "pcdval"
// (NUMBER:VALUE) per 32- and 64-bit story token as it stands, "spicalls"
// (with SPI flash), "cmos73" (CMOS register 0x73), "dbgcode" (the variable
// "K27DebugCode" as ResultPutVariable shows it), "conmode" (ConOut's
// current columns:rows), and "flashwin" before and after the driver
// ("STATUS:TYPE:ATTRIBUTES" of the GCD descriptor at StageFlashWindow).
void StagePutAfterDriver(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const StageResult *Stage);
