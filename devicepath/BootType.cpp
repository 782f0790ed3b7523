/*
 * Turns a device path into one boot type code by walking its nodes until one of them decides. Some
 * nodes decide on their own, while controller nodes and messaging nodes other than USB and iSCSI
 * depend on what follows, so the walk looks ahead. No size is passed in: the caller must supply a
 * path with a node that stops the walk. BootTypeTextTable is separate data that the walk does not
 * use.
 */
#include "devicepath/BootType.h"

#include "devicepath/DevPath.h"
#include "text/Memory.h"
#include "uefi/DevicePathNodes.h"

namespace {

constexpr UINTN HeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// The upper 16 bits of the HID of the PNP0604 floppy controller.
constexpr UINT32 FloppyControllerId = 0x0604;

BOOLEAN IsEndType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return DevPathNodeType(Node) == END_DEVICE_PATH_TYPE; }

// A unit with a length below 4 does not count, since the node behind it could not be found. The
// messaging node before it then decides nothing and the walk stops at the short node.
BOOLEAN IsLogicalUnit(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathNodeType(Node) == MESSAGING_DEVICE_PATH && DevPathNodeSubType(Node) == MSG_DEVICE_LOGICAL_UNIT_DP &&
         DevPathNodeLength(Node) >= HeaderSize;
}

// Messaging subtypes with a code of their own when their node ends the path.
struct MessagingTypeEntry {
  UINT8 SubType;
  UINT32 BootType;
};

constexpr MessagingTypeEntry MessagingTypeTable[] = {
    {MSG_ATAPI_DP, BootTypeAtapi},  {MSG_SCSI_DP, BootTypeScsi},    {MSG_MAC_ADDR_DP, BootTypeNetwork},
    {MSG_IPv4_DP, BootTypeNetwork}, {MSG_IPv6_DP, BootTypeNetwork}, {MSG_VLAN_DP, BootTypeNetwork},
    {MSG_SATA_DP, BootTypeSata},
};

UINT32 MessagingEndType(UINT8 SubType) {
  for (const MessagingTypeEntry &Entry : MessagingTypeTable) {
    if (Entry.SubType == SubType) return Entry.BootType;
  }
  return BootTypeMessaging;
}

}  // namespace

// Network, hardware controller, firmware file and unknown have no row. BootTypeBbs has two, told
// apart by Variant.
constexpr BootTypeTextEntry BootTypeTextTable[BootTypeTextRowCount] = {
    {BootTypeFloppy, 10, 0, BootTypeAnyVariant},
    {BootTypeSata, 11, 0, BootTypeAnyVariant},
    {BootTypeAtapi, 11, 0, BootTypeAnyVariant},
    {BootTypeCdRom, 11, 0, BootTypeAnyVariant},
    {BootTypeUsb, 13, 0, BootTypeAnyVariant},
    {BootTypeScsi, 14, 0, BootTypeAnyVariant},
    {BootTypeIscsi, 15, 0, BootTypeAnyVariant},
    {BootTypeMessaging, 18, 0, BootTypeAnyVariant},
    {BootTypeHardDrive, 12, 0, BootTypeAnyVariant},
    {BootTypeBbs, 17, 0, 2},
    {BootTypeBbs, 16, 0, 1},
};

UINT32 DevicePathBootType(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return BootTypeUnknown;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsEndType(Node); Node = DevPathNextNode(Node)) {
    const UINT16 Length = DevPathNodeLength(Node);
    // Behind a node shorter than its header the next node cannot be found.
    if (Length < HeaderSize) return BootTypeUnknown;
    const UINT8 SubType = DevPathNodeSubType(Node);
    // Must stay below the length check: the step uses the node's length, and a length of 0 would
    // lead back to the same node.
    const EFI_DEVICE_PATH_PROTOCOL *Next = DevPathNextNode(Node);
    switch (DevPathNodeType(Node)) {
      case HARDWARE_DEVICE_PATH:
        if (SubType == HW_CONTROLLER_DP &&
            (DevPathNodeSubType(Next) == MSG_DEVICE_LOGICAL_UNIT_DP || !IsEndType(Next))) {
          return BootTypeHardwareController;
        }
        break;
      // For the HID 0x060441D0 the shift leaves 0x0604; the lower half is not compared.
      case ACPI_DEVICE_PATH:
        // Any subtype: the first UINT32 after the header is taken for a HID.
        if (Length >= HeaderSize + sizeof(UINT32) &&
            LoadUint32((const UINT8 *)Node + HeaderSize) >> 16 == FloppyControllerId) {
          return BootTypeFloppy;
        }
        break;
      case MESSAGING_DEVICE_PATH:
        if (SubType == MSG_USB_DP) return BootTypeUsb;
        if (SubType == MSG_ISCSI_DP) return BootTypeIscsi;
        // Only Next moves, so the loop still visits the logical unit itself. In SATA, logical
        // unit, hard drive, neither of the first two finds an End node and the hard drive decides.
        if (IsLogicalUnit(Next)) Next = DevPathNextNode(Next);
        if (IsEndType(Next)) return MessagingEndType(SubType);
        break;
      case MEDIA_DEVICE_PATH:
        if (SubType == MEDIA_HARDDRIVE_DP) return BootTypeHardDrive;
        if (SubType == MEDIA_CDROM_DP) return BootTypeCdRom;
        if (SubType == MEDIA_PIWG_FW_FILE_DP) return BootTypeFirmwareFile;
        break;
      case BBS_DEVICE_PATH:
        return BootTypeBbs;
      default:
        break;
    }
  }
  return BootTypeUnknown;
}
