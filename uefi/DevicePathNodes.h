// The further device path node layouts that the text renderer and the
// boot-type classification read, from the UEFI 2.x specification chapter 10
// ("Device Path Protocol"), and the vendor GUIDs of the messaging vendor
// nodes with a text of their own.
//
// Every structure is packed (nodes lie at any address) and its field offsets
// are pinned, because the offsets are what the firmware and the driver share.
#pragma once

#include "uefi/DevicePath.h"

// Hardware subtypes.
#define HW_PCCARD_DP 0x02
// Subtype values repeat between node types, so a subtype means nothing until Header.Type has been
// checked: 0x03 is a memory-mapped node here, but also ACPI_ADR_DP, MSG_FIBRECHANNEL_DP and
// MEDIA_VENDOR_DP.
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05

// ACPI subtypes.
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03

// Messaging subtypes.
#define MSG_FIBRECHANNEL_DP 0x03
#define MSG_1394_DP 0x04
#define MSG_I2O_DP 0x06
#define MSG_INFINIBAND_DP 0x09
// Three structures below share this subtype: VENDOR_DEVICE_PATH, UART_FLOW_CONTROL_DEVICE_PATH and
// SAS_DEVICE_PATH. All hold the GUID at offset 4, so a reader can view the node as the first one,
// compare Guid, and then pick the longer layout once the node's length is known to cover it.
#define MSG_VENDOR_DP 0x0A
#define MSG_IPv6_DP 0x0D
#define MSG_UART_DP 0x0E
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_ISCSI_DP 0x13
#define MSG_VLAN_DP 0x14

// Media subtypes.
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_PROTOCOL_DP 0x05
// In a path the volume node comes before the file node, the reverse of the numeric order here.
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08

#pragma pack(push, 1)

struct PCCARD_DEVICE_PATH {
  // The header is 4 bytes, so a node's own fields start at offset 4 throughout. The length in the
  // header counts the whole node, header included, and has to be compared with the structure's
  // size before the fields are read.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5, "PC card node layout");

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  UINT64 StartingAddress;
  UINT64 EndingAddress;
};
static_assert(offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8, "memory-mapped node layout");
static_assert(offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16, "memory-mapped node layout");
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24, "memory-mapped node layout");

// Hardware, messaging and media vendor nodes: the GUID, then vendor data to
// the node's end.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Vendor data starts at byte 20 and its size is the node length less 20. A length of 20 means no
  // data; a length of 24 leaves 4 bytes, which is just what FlowControlMap takes in the UART flow
  // control node.
  EFI_GUID Guid;
};
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4, "vendor node layout");
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node layout");

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8, "controller node layout");

// The three CHAR8 strings HIDSTR, UIDSTR and CIDSTR follow the fixed part.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  // The strings start at byte 16, back to back, each with its own terminator. UIDSTR is found by
  // stepping over HIDSTR, and CIDSTR by stepping over both. An empty string still takes one byte,
  // so a complete node has at least 19 bytes, and the walk must stop at the node's end.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
};
static_assert(offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, UID) == 8, "extended ACPI node layout");
static_assert(offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, CID) == 12, "extended ACPI node layout");
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16, "extended ACPI node layout");

// Further UINT32 addresses may follow ADR.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The number of addresses is (node length - 4) / 4: a length of 8 holds this one alone, a length
  // of 16 holds three.
  UINT32 ADR;
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8, "ACPI address node layout");

struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  // Zero is the master and one the slave, although the name puts the slave first.
  UINT8 SlaveMaster;
  UINT16 Lun;
};
static_assert(offsetof(ATAPI_DEVICE_PATH, SlaveMaster) == 5, "ATAPI node layout");
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8, "ATAPI node layout");

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
static_assert(offsetof(SCSI_DEVICE_PATH, Lun) == 6, "SCSI node layout");
static_assert(sizeof(SCSI_DEVICE_PATH) == 8, "SCSI node layout");

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Packing inserts no padding, so this field alone keeps WWN at offset 8. Without it WWN would
  // move to 4 and the assertions would fail.
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
};
static_assert(offsetof(FIBRECHANNEL_DEVICE_PATH, WWN) == 8, "Fibre Channel node layout");
static_assert(offsetof(FIBRECHANNEL_DEVICE_PATH, Lun) == 16, "Fibre Channel node layout");
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24, "Fibre Channel node layout");

struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // A 64-bit number despite its name, not a 16-byte EFI_GUID, so it can't be compared with the
  // GUID constants below.
  UINT64 Guid;
};
static_assert(offsetof(F1394_DEVICE_PATH, Guid) == 8, "1394 node layout");
static_assert(sizeof(F1394_DEVICE_PATH) == 16, "1394 node layout");

// The serial number (CHAR16) follows the fixed part.
struct USB_WWID_DEVICE_PATH {
  // The serial number starts at byte 10, and its character count is (node length - 10) / 2: a
  // length of 34 gives 12 characters. Take the end from the length rather than from a terminator.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
};
static_assert(offsetof(USB_WWID_DEVICE_PATH, VendorId) == 6, "USB WWID node layout");
static_assert(offsetof(USB_WWID_DEVICE_PATH, ProductId) == 8, "USB WWID node layout");
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10, "USB WWID node layout");

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // One byte here, while the SCSI and ATAPI nodes hold a 16-bit Lun and the Fibre Channel, SAS and
  // iSCSI nodes a 64-bit one.
  UINT8 Lun;
};
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5, "logical unit node layout");

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
};
static_assert(sizeof(I2O_DEVICE_PATH) == 8, "I2O node layout");

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The addresses are byte arrays in network order, so they print from index 0 without swapping.
  // The ports are UINT16 values in the machine's little-endian order.
  UINT8 LocalIpAddress[16];
  UINT8 RemoteIpAddress[16];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  UINT8 GatewayIpAddress[16];
};
static_assert(offsetof(IPv6_DEVICE_PATH, RemoteIpAddress) == 20, "IPv6 node layout");
static_assert(offsetof(IPv6_DEVICE_PATH, LocalPort) == 36, "IPv6 node layout");
static_assert(offsetof(IPv6_DEVICE_PATH, GatewayIpAddress) == 44, "IPv6 node layout");
static_assert(sizeof(IPv6_DEVICE_PATH) == 60, "IPv6 node layout");

struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Bit 0 tells how to read ServiceId: set, it is a service ID; clear, it is the GUID of an I/O
  // controller.
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
};
static_assert(offsetof(INFINIBAND_DEVICE_PATH, PortGid) == 8, "InfiniBand node layout");
static_assert(offsetof(INFINIBAND_DEVICE_PATH, ServiceId) == 24, "InfiniBand node layout");
static_assert(offsetof(INFINIBAND_DEVICE_PATH, TargetPortId) == 32, "InfiniBand node layout");
static_assert(offsetof(INFINIBAND_DEVICE_PATH, DeviceId) == 40, "InfiniBand node layout");
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48, "InfiniBand node layout");

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // Zero stands for the device's default speed, not for a stopped line; zero in DataBits, Parity
  // and StopBits means default as well.
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  // A code, not a count: 1 is one stop bit, 2 is one and a half, 3 is two. The structure ends here
  // at 19 bytes; with natural alignment it would be padded to 24 and a length check against its
  // size would reject a valid node.
  UINT8 StopBits;
};
static_assert(offsetof(UART_DEVICE_PATH, BaudRate) == 8, "UART node layout");
static_assert(offsetof(UART_DEVICE_PATH, DataBits) == 16, "UART node layout");
static_assert(offsetof(UART_DEVICE_PATH, Parity) == 17, "UART node layout");
static_assert(offsetof(UART_DEVICE_PATH, StopBits) == 18, "UART node layout");
static_assert(sizeof(UART_DEVICE_PATH) == 19, "UART node layout");

// A messaging vendor node with EFI_UART_DEVICE_PATH_GUID.
struct UART_FLOW_CONTROL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  // Bit 0 is hardware flow control and bit 1 is Xon/Xoff; zero means none.
  UINT32 FlowControlMap;
};
static_assert(offsetof(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap) == 20, "UART flow control node layout");
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24, "UART flow control node layout");

// A messaging vendor node with EFI_SAS_DEVICE_PATH_GUID.
struct SAS_DEVICE_PATH {
  // The fields end at byte 44. Natural alignment of the UINT64 members would round the size up to
  // 48, more than the node holds.
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};
static_assert(offsetof(SAS_DEVICE_PATH, Reserved) == 20, "SAS node layout");
static_assert(offsetof(SAS_DEVICE_PATH, SasAddress) == 24, "SAS node layout");
static_assert(offsetof(SAS_DEVICE_PATH, Lun) == 32, "SAS node layout");
static_assert(offsetof(SAS_DEVICE_PATH, DeviceTopology) == 40, "SAS node layout");
static_assert(offsetof(SAS_DEVICE_PATH, RelativeTargetPort) == 42, "SAS node layout");
static_assert(sizeof(SAS_DEVICE_PATH) == 44, "SAS node layout");

// The CHAR8 target name follows the fixed part.
struct ISCSI_DEVICE_PATH {
  // The name starts at byte 18 and runs for the node length less 18, so a length of 40 holds 22
  // bytes. This relies on packing: a size padded to 24 would skip the first six characters.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT64 Lun;
  UINT16 TargetPortalGroupTag;
};
static_assert(offsetof(ISCSI_DEVICE_PATH, LoginOption) == 6, "iSCSI node layout");
static_assert(offsetof(ISCSI_DEVICE_PATH, Lun) == 8, "iSCSI node layout");
static_assert(offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag) == 16, "iSCSI node layout");
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18, "iSCSI node layout");

// iSCSI LoginOption bits.
#define ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C 0x0002
#define ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C 0x0008
// Authentication is reversed: a clear bit means CHAP, a set bit means none. With CHAP,
// ISCSI_LOGIN_OPTION_CHAP_UNI selects one-way and its absence mutual. So 0x0000 is mutual CHAP
// without digests, and 0x100A is one-way CHAP with both digests.
#define ISCSI_LOGIN_OPTION_AUTHMETHOD_NON 0x0800
#define ISCSI_LOGIN_OPTION_CHAP_UNI 0x1000

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6, "VLAN node layout");

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20, "media protocol node layout");

// Same layout as the firmware file, media protocol and vendor nodes, 20 bytes with a GUID at
// offset 4; the subtype is what tells them apart.
struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20, "firmware volume node layout");

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "firmware file node layout");

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset) == 8, "offset range node layout");
static_assert(offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset) == 16, "offset range node layout");
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24, "offset range node layout");

#pragma pack(pop)

// Vendor GUIDs of messaging vendor nodes (terminal types, UART flow control,
// SAS, debug port).
inline constexpr EFI_GUID EFI_PC_ANSI_GUID = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// Compare all 16 bytes: this GUID and EFI_PC_ANSI_GUID end in the same six.
inline constexpr EFI_GUID EFI_VT_100_GUID = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_VT_100_PLUS_GUID = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID EFI_VT_UTF8_GUID = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
inline constexpr EFI_GUID EFI_UART_DEVICE_PATH_GUID = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
inline constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
// The GUID is the node's whole content, as with the terminal types, so VENDOR_DEVICE_PATH is
// enough to read it.
inline constexpr EFI_GUID EFI_DEBUGPORT_PROTOCOL_GUID = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
