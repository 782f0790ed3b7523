// The platform's SPI flash access protocol as the story's flash part would
// answer it: member 5 reads the part's SFDP space, member 6 its JEDEC ID,
// both from the story (StoryConfig: spiflash=, sfdp=). Every call of those
// two is recorded in order; the other four members only log a call.
//
// Written from the protocol's registry-form GUID and its member slots, not
// from the driver's headers, so that a mismatch on either side shows.
#pragma once

#include "uefi/Base.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/StoryConfig.h"

inline constexpr EFI_GUID SpiFlashStandInGuid = {
    0x00C7D289, 0x1347, 0x4DE0, {0xBF, 0x42, 0x0E, 0x26, 0x9D, 0x0E, 0xF3, 0x4A}};

inline constexpr UINTN SpiStandInCallCapacity = 16;

struct SpiStandInCall {
  CHAR8 Member;  // 'S': SFDP read (member 5), 'J': JEDEC ID read (member 6), '1'-'4': another member
  UINT8 Component;
  UINT32 Address;  // SFDP reads
  UINT32 Count;
};

struct SpiStandInRecord {
  SpiStandInCall Calls[SpiStandInCallCapacity];
  UINTN CallCount;  // every call, also those beyond the capacity
  UINT8 JedecId[8];
  UINTN JedecIdSize;
  UINT8 Sfdp[256];
  UINTN SfdpSize;
};

extern SpiStandInRecord TheSpiStandInRecord;

// The interface to install, answering the story's JEDEC ID and SFDP space.
VOID *SpiFlashStandInInterface(const StoryConfig *Config);
// "spicalls": the calls in order, comma-separated: "S<address>:<count>"
// (hexadecimal address, decimal count), "J<count>", or the other member's
// digit; "none" without calls. "spimore" counts calls past the capacity,
// "spicomp" those that named a flash component other than 0.
void ResultPutSpiStandIn(ResultText *Result, const SpiStandInRecord *Record);
