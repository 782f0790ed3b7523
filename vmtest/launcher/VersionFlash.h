// A flash device map and a firmware version region of the launcher's own,
// for the driver's version strings, and the hash protocol that checks the
// region.
//
// OVMF has neither: the driver would find no version region and keep the
// defaults of its strings 21 to 23. The launcher builds, in boot-services
// pool memory, a 512-byte version region (build date 2024-06-15 and time
// 10:20:30 in BCD at offsets 6 and 10, the story's three texts at 14, 39
// and 65, in this order, each with its 0 byte) and a map of one entry naming
// it (region type 32415DFC-D106-48C7-9EB5-806C114DD107, offset 0, size 512,
// attributes 0, the region's SHA-256, or that digest with its first byte
// inverted when the story wants the hash not to match), installs its
// EFI_HASH_PROTOCOL (SHA-256 only, Extend FALSE only) on a new handle, and
// hands back the map's address for the configuration database token that
// names it. The layouts are written here from the stored formats, not taken
// from the driver's headers.
#pragma once

#include "uefi/Uefi.h"
#include "vmtest/launcher/StoryConfig.h"

// The configuration database token that holds the map's address.
inline constexpr EFI_GUID FlashMapSpaceGuid = {
    0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}};
inline constexpr UINTN FlashMapAddressToken = 0x30000017;

inline constexpr UINTN VersionRegionSize = 512;
inline constexpr UINTN VersionMapSize = 28 + 84;  // the header and one entry

struct VersionFlash {
  UINTN HashProtocolsBefore;  // EFI_HASH_PROTOCOL handles before the launcher's
  EFI_STATUS Status;          // of the allocations and the installation
  UINT8 *Map;
  UINT8 *Region;
  UINTN SizeCalls;  // GetHashSize calls
  UINTN HashCalls;  // Hash calls
  UINTN Refused;    // calls answered with an error
};

extern VersionFlash TheVersionFlash;

// Builds the region and the map from Config's texts and installs the hash
// protocol. Answers the status (also in TheVersionFlash.Status).
EFI_STATUS VersionFlashPublish(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config);
