// The story's choices for one boot, read from \VMTEST\STORY.CFG on the
// volume the launcher was started from.
//
// The file holds "key=value" lines (LF or CRLF); unknown keys and blank lines
// are ignored, and a key that is missing keeps its default:
//   mode=run|probe|pcdprobe|look
//                         probe: print the probe marker and power off;
//                         pcdprobe: print what the firmware's configuration
//                         database answers (PcdProbe.h) and power off;
//                         look: set no stage and load nothing, print what a
//                         driver dispatched from the firmware left (its
//                         protocols, TSC table, strings, variables) and the
//                         firmware database's boot script tokens
//   driver=NAME           image in \VMTEST\ to load (default DRIVER.EFI)
//   baseline=NAME|none    empty image measured first (default BASELINE.EFI)
//   policy=N|none         data byte of the policy HOB, or no policy HOB
//   channel=on|off|tap    install the recording management channel; tap: it
//                         also passes each call on to the platform's own channel
//   status=N              status word the channel reports (default 0)
//   plant=HEXBYTES        "PetAlertCfg" to write before anything else, as an
//                         operating system could (at most 80 bytes)
//   plantattr=N           its attributes (default 7: with runtime access)
//   tsctable=N            install a TSC frequency table holding N before the driver loads
//   profile=on|off        read the profile image's record after the driver's start and each signal
//   pcd=GUID,N,KIND,VALUE[,ro]
//                         a token of the launcher's configuration database:
//                         space GUID (registry form), token number, kind u32,
//                         u64 or ptr (VALUE then hexadecimal bytes), ro: refuses writes
//   configdb=stage|firmware
//                         firmware: leave the firmware's own configuration
//                         database in place (no pcd= tokens are served)
//   pcdspace=GUID[,noenum] a space the database serves even without tokens;
//                         noenum: it refuses enumeration
//   bootscript=on|off     look at the S3 boot script record around the
//                         driver's load and play a script writer against it
//   version=BIOS|BOARD|CORE
//                         publish a flash map with a firmware version region
//                         holding these three texts (VersionFlash.h; at most
//                         39 characters each, no '|')
//   versionhash=good|bad  bad: the map's digest of the region does not match
//   debugcodehob=on|off   put the debug-code HOB into the HOB list copy
//   spiflash=HEXBYTES     install the SPI flash access stand-in, answering
//                         this JEDEC ID (at most 8 bytes, manufacturer first)
//   sfdp=HEXBYTES         the stand-in's SFDP space from address 0 (at most
//                         256 bytes; past it reads 0xFF)
//   kcs=HEXBYTES          a request the reporter sends to the BMC through KCS
//                         at the end (network function and LUN byte first, at
//                         most 40 bytes; up to 4 such lines, sent in order)
//   chansend=HEXBYTES     a message the reporter sends through the platform's
//                         own channel (with channel=off; at most 32 bytes)
// Numbers are decimal or 0x-prefixed hexadecimal. With configdb=stage (the
// default) the driver's own token spaces are always served.
#pragma once

#include "uefi/Base.h"
#include "vmtest/launcher/ConfigDbShim.h"

struct StoryConfig {
  BOOLEAN ProbeOnly;
  BOOLEAN PcdProbe;
  BOOLEAN LookOnly;
  CHAR16 DriverName[32];    // file name inside \VMTEST\; empty: load no driver
  CHAR16 BaselineName[32];  // empty: no baseline image
  BOOLEAN PolicyHobPresent;
  UINT8 PolicyByte;
  BOOLEAN ChannelInstalled;
  BOOLEAN ChannelForward;
  UINT32 ChannelStatusWord;
  BOOLEAN PlantRecord;
  UINT32 PlantAttributes;
  UINTN PlantSize;
  UINT8 PlantData[80];
  BOOLEAN TscTablePresent;
  UINT64 TscTableValue;
  BOOLEAN ProfileRead;
  BOOLEAN FirmwareConfigDb;  // configdb=firmware
  ServedToken Tokens[ServedTokenCapacity];
  UINTN TokenCount;
  ServedSpace Spaces[ServedSpaceCapacity];
  UINTN SpaceCount;
  BOOLEAN BootScriptProbe;
  BOOLEAN VersionRegion;
  CHAR8 VersionTexts[3][40];  // BIOS version, board identifier, core version
  BOOLEAN VersionHashBroken;
  BOOLEAN DebugCodeHob;
  BOOLEAN SpiFlash;
  UINT8 JedecId[8];
  UINTN JedecIdSize;
  UINT8 Sfdp[256];
  UINTN SfdpSize;
  UINT8 KcsRequests[4][40];
  UINTN KcsRequestSizes[4];
  UINTN KcsRequestCount;
  UINT8 ChannelSend[32];
  UINTN ChannelSendSize;
  UINTN UnknownKeys;  // reported, so that a misspelt key or a bad value shows in the result
};

void StoryConfigDefaults(StoryConfig *Config);
// Applies the lines of Text (Length bytes) over the current values.
void StoryConfigParse(StoryConfig *Config, const CHAR8 *Text, UINTN Length);
