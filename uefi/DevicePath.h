// Device path node layouts, from the UEFI 2.x specification chapter 10.
//
// Nodes are packed byte sequences with no alignment; every structure here is
// packed and read through the unaligned loads of the driver's primitives.
#pragma once

#include "uefi/Base.h"

#pragma pack(push, 1)

// The next node starts Length bytes after this one. The size is Length[0] + 256 * Length[1], so a
// 42-byte hard drive node holds 0x2A, 0x00. A Length below 4 can't be valid and would stall or
// misdirect a walk.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian; the whole node's size, header included
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path header layout");

// Types.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// Subtypes.
#define HW_PCI_DP 0x01
// Subtype values repeat between types: 0x01 is also MSG_ATAPI_DP, MEDIA_HARDDRIVE_DP and
// BBS_BBS_DP. A subtype means something only together with the node's Type.
#define ACPI_DP 0x01
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_USB_DP 0x05
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_USB_CLASS_DP 0x0F
#define MSG_SATA_DP 0x12
#define MSG_NVME_NAMESPACE_DP 0x17
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06  // PI: a firmware file, by its name GUID
#define MEDIA_PIWG_FW_VOL_DP 0x07   // PI: a firmware volume, by its name GUID
#define BBS_BBS_DP 0x01
// Closes one instance of a multi-instance path, with another following it; only the 0xFF subtype
// ends the whole path.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

// BBS device types.
#define BBS_TYPE_FLOPPY 0x01
#define BBS_TYPE_HARDDRIVE 0x02
#define BBS_TYPE_CDROM 0x03
#define BBS_TYPE_PCMCIA 0x04
#define BBS_TYPE_USB 0x05
#define BBS_TYPE_EMBEDDED_NETWORK 0x06
#define BBS_TYPE_BEV 0x80

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "ACPI node layout");

// Function comes before Device, the reverse of the usual device.function notation.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "PCI node layout");

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "SATA node layout");

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16, "NVMe node layout");

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6, "USB node layout");

// A VendorId or ProductId of 0xFFFF, or a class, subclass or protocol of 0xFF, matches any device.
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11, "USB class node layout");

// The address field has a fixed 32 bytes whatever the interface; an Ethernet address fills the
// first 6.
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 MacAddress[32];
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "MAC node layout");

// The fields up to StaticIpAddress take 19 bytes. Nodes in the older short form end there, so
// Length must be compared before the gateway and mask are read.
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[4];
  UINT8 RemoteIpAddress[4];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27, "IPv4 node layout");

#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

// Start and size count logical blocks, not bytes. SignatureType tells how to read Signature: a
// GUID fills all 16 bytes, an MBR signature only the first 4. Packing matters here: with natural
// alignment the struct would be padded from 42 to 48 bytes.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "hard drive node layout");
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4, "hard drive node layout");
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8, "hard drive node layout");
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 16, "hard drive node layout");
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24, "hard drive node layout");
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40, "hard drive node layout");
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41, "hard drive node layout");

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24, "CD-ROM node layout");

// A file path node is the header followed by a NUL-terminated CHAR16 name.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The array of one only marks where the name starts; its real extent follows from Length. For
  // "a.efi", five characters and the NUL take 12 bytes, so Length is 16, while sizeof the struct
  // is 6.
  CHAR16 PathName[1];
};
// The offset is pinned instead of the size, because the size varies with the name.
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4, "file path node layout");

struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // Starts a NUL-terminated 8-bit string, unlike the CHAR16 name of a file path node. With "HD"
  // the node is 8 + 3 = 11 bytes long.
  CHAR8 String[1];
};
static_assert(offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4, "BBS node layout");
static_assert(offsetof(BBS_BBS_DEVICE_PATH, String) == 8, "BBS node layout");

#pragma pack(pop)
