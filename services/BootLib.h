// The boot-library start-up step: the platform's boot-library settings
// published with their defaults when no other module did, the boot-library
// string package registered with its version strings filled from the
// firmware version region, and a watch for the platform's boot-library peer
// protocol. The shut-down step ends the watch if it still waits.
#pragma once

#include "uefi/Hii.h"
#include "uefi/SystemTable.h"

// The settings other modules of the platform read. This driver only
// publishes the defaults and reads none of the fields.
inline constexpr EFI_GUID BootLibSettingsProtocolGuid = {
    0xDA8A55E4, 0x4940, 0x4AF9, {0x9F, 0x36, 0x2D, 0xB4, 0x3E, 0xC2, 0x82, 0x59}};

// Another module's protocol that start-up waits for; its interface is not used.
inline constexpr EFI_GUID BootLibPeerProtocolGuid = {
    0x8BFFF2C1, 0x0BB8, 0x47FD, {0x9F, 0x6A, 0xAE, 0xC1, 0x01, 0xAC, 0xBE, 0x6E}};

// The BootLibSettingsProtocol interface: five byte settings, three bytes of
// alignment, two 64-bit settings.
struct BOOT_LIB_SETTINGS {
  UINT8 Settings[5];
  UINT8 Alignment[3];
  UINT64 Values[2];
};
static_assert(offsetof(BOOT_LIB_SETTINGS, Settings) == 0, "boot-library settings layout");
static_assert(offsetof(BOOT_LIB_SETTINGS, Alignment) == 5, "boot-library settings layout");
static_assert(offsetof(BOOT_LIB_SETTINGS, Values) == 8, "boot-library settings layout");
static_assert(sizeof(BOOT_LIB_SETTINGS) == 24, "boot-library settings layout");

// The defaults this driver publishes: byte settings 0, 0, 1, 1, 0, both
// 64-bit settings 0.
inline constexpr BOOT_LIB_SETTINGS BootLibDefaultSettings = {{0, 0, 1, 1, 0}, {0, 0, 0}, {0, 0}};

// The registered BootLibStrings list, or NULL.
extern EFI_HII_HANDLE BootLibHiiHandle;

// Finds the settings protocol (EFI_SUCCESS: another module published it and
// nothing is allocated), or installs a zeroed 24-byte record holding the
// defaults on a new handle. EFI_OUT_OF_RESOURCES without memory; a refused
// installation is returned as it came, the record freed. An installed
// record is never freed.
EFI_STATUS PublishBootLibSettings(void);

// Puts the firmware version region's BIOS version, board identifier and
// core version texts (up to 31 characters each) into strings 21, 22 and 23
// of the list, in every language that holds them. A text that cannot be read
// or does not fit leaves its string's default.
void SetVersionStrings(EFI_HII_HANDLE HiiHandle);

// Start-up step 16: the settings (an error there is returned and ends the
// step), BootLibStrings registered for the image handle under
// 3B4D9B23-95AC-44F6-9FCD-0E9594586C72 (EFI_ABORTED when that fails), its
// version strings, then the peer watch. When the peer is already there the
// watch ends before this returns.
EFI_STATUS BootLibStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Shut-down step 1: closes the peer watch when it still waits; a watch that
// ended on the peer's arrival is not closed again. Always EFI_SUCCESS.
EFI_STATUS BootLibShutdown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The peer watch's notify function: when the peer protocol is found the watch
// closes its event and ends; otherwise it waits for the next arrival.
VOID EFIAPI BootLibPeerArrived(EFI_EVENT Event, VOID *Context);
