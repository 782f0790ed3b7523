// Boot type codes of device paths, decided by a path's first decisive node,
// and the table that pairs each code with its description string in the
// boot-library string package.
#pragma once

#include "uefi/DevicePath.h"

// Results of DevicePathBootType.
inline constexpr UINT32 BootTypeHardwareController = 0x0105;  // a controller node followed by a further node
inline constexpr UINT32 BootTypeFloppy = 0x0201;              // an ACPI node of the PNP0604 floppy controller
inline constexpr UINT32 BootTypeAtapi = 0x0301;
inline constexpr UINT32 BootTypeScsi = 0x0302;
inline constexpr UINT32 BootTypeUsb = 0x0305;
inline constexpr UINT32 BootTypeNetwork = 0x030B;  // MAC, IPv4, IPv6 or VLAN
inline constexpr UINT32 BootTypeSata = 0x0312;
inline constexpr UINT32 BootTypeIscsi = 0x0313;
inline constexpr UINT32 BootTypeMessaging = 0x03FF;  // any other messaging node that ends the path
inline constexpr UINT32 BootTypeHardDrive = 0x0401;
inline constexpr UINT32 BootTypeCdRom = 0x0402;
inline constexpr UINT32 BootTypeFirmwareFile = 0x0406;
inline constexpr UINT32 BootTypeBbs = 0x0501;
inline constexpr UINT32 BootTypeUnknown = 0xFFFF;  // NULL, or nothing decisive before the first End node

// Walks the first instance only: the first End node of either subtype stops
// the walk. A messaging node "ends the path" when an End node follows it,
// directly or after one logical unit node. A node shorter than its header
// ends the walk as BootTypeUnknown, and an ACPI node too short to hold its
// HID decides nothing.
UINT32 DevicePathBootType(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// {boot type, string identifier in the boot-library package, 0, variant}.
struct BootTypeTextEntry {
  UINT64 BootType;
  UINT64 StringId;
  UINT64 Reserved;  // 0 in every row
  UINT32 Variant;   // 0xFFFFFFFF, or which BBS device (1, 2) the row names
};
static_assert(offsetof(BootTypeTextEntry, StringId) == 8, "boot type text row layout");
static_assert(offsetof(BootTypeTextEntry, Reserved) == 16, "boot type text row layout");
static_assert(offsetof(BootTypeTextEntry, Variant) == 24, "boot type text row layout");
static_assert(sizeof(BootTypeTextEntry) == 32, "boot type text row layout");

inline constexpr UINT32 BootTypeAnyVariant = 0xFFFFFFFF;
inline constexpr UINTN BootTypeTextRowCount = 11;
extern const BootTypeTextEntry BootTypeTextTable[BootTypeTextRowCount];
