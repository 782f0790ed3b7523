// Device path text rendering in the simulator: the text of every node kind
// and branch, the walker's separators, the piece limit and the sizing
// append, the firmware protocol when present, and every allocation failure.
//
// Paths handed to the renderer lie in heap buffers of exactly their size, and
// each node of the table is also rendered alone by its handler from a buffer
// of exactly the node's Length, so AddressSanitizer reports any read past a
// node or a path.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devicepath/DevPathText.h"
#include "firmware/Pool.h"
#include "sim/DevicePathBuilder.h"
#include "sim/DevicePathToText.h"
#include "sim/Testing.h"
#include "uefi/DevicePathNodes.h"

namespace {

using sim::Bytes;
using sim::Cat;
using sim::ExactPath;
namespace path = sim::path;

// Little-endian payload bytes, written field by field.
class Payload {
 public:
  // Each writer keeps only the low bytes of its 64-bit argument and returns the object, so a
  // node's fields can be chained in the order they lie in memory.
  Payload &U8(uint64_t v) { return Le(v, 1); }
  Payload &U16(uint64_t v) { return Le(v, 2); }
  Payload &U32(uint64_t v) { return Le(v, 4); }
  Payload &U64(uint64_t v) { return Le(v, 8); }
  Payload &Guid(const EFI_GUID &guid) {
    auto b = sim::GuidBytes(guid);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Payload &Raw(const Bytes &b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Payload &Zeros(size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
  }
  // With terminate false the string ends without a zero byte. When it is the last field, the
  // handler has only the node's Length to tell it where the text stops, which is the case the
  // 'running to the node's end' nodes need.
  Payload &Ascii(const std::string &text, bool terminate = true) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    if (terminate) bytes_.push_back(0);
    return *this;
  }
  Payload &Ucs2(const std::u16string &text, bool terminate = true) {
    for (char16_t c : text) Le(c, 2);
    if (terminate) Le(0, 2);
    return *this;
  }
  // The implicit conversion lets a finished chain be passed straight to N, Raw, Vendor or Header,
  // which take Bytes.
  operator Bytes() const { return bytes_; }

 private:
  // Emits the lowest byte first: U16(0x1234) appends 34 and then 12. With n at most 8 the largest
  // shift is 56, which stays below the width of v.
  Payload &Le(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

Bytes N(uint8_t type, uint8_t subType, const Bytes &payload) { return path::Node(type, subType, payload); }

// A raw node header with any Length and the given bytes after it.
Bytes Header(uint8_t type, uint8_t subType, uint16_t length, const Bytes &after = {}) {
  // Length is written as given and is not derived from the bytes that follow, so a test can make a
  // node whose Length is below 4 or disagrees with its buffer. A Length of 43 is stored as 2B 00.
  Bytes node = {type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  node.insert(node.end(), after.begin(), after.end());
  return node;
}

constexpr EFI_GUID G1 = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const std::string G1Text = "12345678-9ABC-DEF0-0123-456789ABCDEF";
constexpr EFI_GUID G2 = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
const std::string G2Text = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Widens char by char, which is correct for ASCII only; the expected texts passed to it contain
// nothing else.
std::u16string U16(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// --- Nodes ----------------------------------------------------------------------

Bytes Vendor(uint8_t type, uint8_t subType, const EFI_GUID &guid, const Bytes &data = {}) {
  return N(type, subType, Payload().Guid(guid).Raw(data));
}
Bytes MsgVendor(const EFI_GUID &guid, const Bytes &data = {}) {
  return Vendor(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, guid, data);
}
Bytes AcpiEx(uint32_t hid, uint32_t uid, uint32_t cid, const Bytes &strings) {
  // The numeric fields are stored as HID, UID, CID and the strings as HIDSTR, UIDSTR, CIDSTR,
  // while the long text form puts the CID before the UID in both groups. Hence the strings
  // VEN0001, U1, C1 are expected as VEN0001,C1,U1.
  return N(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, Payload().U32(hid).U32(uid).U32(cid).Raw(strings));
}
Bytes Atapi(uint8_t primarySecondary, uint8_t slaveMaster) {
  return N(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, Payload().U8(primarySecondary).U8(slaveMaster).U16(0));
}
Bytes Uart(uint64_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
  // Four zero bytes come before the baud rate. The node stores the data bits before the parity,
  // but the text shows them the other way round: Uart(9600, 7, 2, 2) is expected as
  // Uart(9600,E,7,1.5).
  return N(MESSAGING_DEVICE_PATH, MSG_UART_DP, Payload().U32(0).U64(baud).U8(dataBits).U8(parity).U8(stopBits));
}
Bytes FlowControl(uint32_t map) { return MsgVendor(EFI_UART_DEVICE_PATH_GUID, Payload().U32(map)); }
Bytes Sas(uint16_t topology) {
  // The payload after the GUID takes 4 + 8 + 8 + 2 + 2 = 24 bytes, so the node is 4 + 16 + 24 = 44
  // bytes long. The case with Length 43 is therefore exactly one byte short. The leading 5 is
  // printed as the last item of the text.
  return MsgVendor(EFI_SAS_DEVICE_PATH_GUID, Payload().U32(5).U64(0x5000C50012345678).U64(0).U16(topology).U16(1));
}
Bytes Iscsi(uint16_t protocol, uint16_t login, const std::string &name, bool terminate = true) {
  // The name is the last field, after 14 bytes of fixed fields. Its size is not stored separately,
  // so it ends at a zero byte or at the end of the node.
  return N(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP,
           Payload().U16(protocol).U16(login).U64(0x1).U16(1).Ascii(name, terminate));
}
Bytes HardDrive(uint32_t part, const Bytes &signature, uint8_t mbrType, uint8_t sigType) {
  // The signature must be exactly 16 bytes, or the two type bytes after it land at the wrong
  // offsets.
  return N(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
           Payload().U32(part).U64(2048).U64(0x1000).Raw(signature).U8(mbrType).U8(sigType));
}
// A four-byte signature padded with 12 zeros to the 16 bytes that HardDrive expects.
Bytes MbrSignature() { return Payload().U32(0x12345678).Zeros(12); }
Bytes Mac(uint8_t ifType) {
  // The address field is 6 + 25 + 1 = 32 bytes, followed by the interface type. The 0xEE in its
  // last byte shows whether a rendering covers the whole field or only the first six bytes.
  return N(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP,
           Payload().Raw({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}).Zeros(25).U8(0xEE).U8(ifType));
}
Bytes Bbs(uint16_t deviceType) { return path::Bbs(deviceType, 0, "Disk"); }
Bytes Offset(uint64_t start, uint64_t end) {
  // The four zero bytes ahead of the two 64-bit offsets make the node 4 + 4 + 8 + 8 = 24 bytes
  // long.
  return N(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Payload().U32(0).U64(start).U64(end));
}
Bytes File(const std::u16string &name) { return path::FilePath(name); }

// The 25 zero bytes print as 50 digits. Together with the 12 digits of the first six bytes and the
// final EE they make the 64 digits of a full 32-byte address.
const std::string MacTail = std::string(50, '0') + "EE";  // address bytes 6..31 of Mac()

// One node with the text expected for it, both from the whole walk and from its handler alone. The
// name only labels a failure.
struct NodeCase {
  const char *name;
  Bytes node;
  std::string text;
};

// Besides one or more nodes for each table row, the list holds the kinds that must print "?": a
// type and subtype without a row, and a node below its row's MinLength. Add a case here whenever a
// row is added, because TheNodeCasesCoverAllRows fails for a row with no node in this list.
std::vector<NodeCase> NodeCases() {
  // Several texts depend on bit fields. An ACPI id whose low half is 0x41D0 prints as PNP plus its
  // high half, so 0x0A0341D0 gives PNP0A03, while 0x12345678 stays plain hex. In the SAS topology
  // 0x0071 the low nibble is 1, bits 4 and 5 give SATA and External, and bit 6 gives Expanded;
  // with a low nibble of 2, as in 0xAB12, the high byte AB is printed as the bay. In the iSCSI
  // login options 0x1802, bit 1 selects the header digest and bit 11 no authentication.
  return {
      {"PCI: device, then function", path::Pci(0x1F, 2), "Pci(1F|2)"},
      {"PC card", N(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, {0x0A}), "Pcmcia(FunctionA)"},
      {"memory-mapped range", N(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Payload().U32(11).U64(0xFED00000).U64(0xFED003FF)),
       "MemMap(11:FED00000-FED003FF)"},
      {"hardware vendor without data", Vendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, G1), "VenHw(" + G1Text + ")"},
      {"hardware vendor with data", Vendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, G1, {0x01, 0xAB}),
       "VenHw(" + G1Text + ",01AB)"},
      {"controller", N(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Payload().U32(3)), "Ctrl(3)"},
      {"ACPI, PNP HID", path::Acpi(0x0A0341D0, 0), "Acpi(PNP0A03,0)"},
      {"ACPI, other HID", path::Acpi(0x12345678, 0x1F), "Acpi(12345678,1F)"},
      {"extended ACPI, three empty strings: AcpiExp", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, {0, 0, 0}),
       "AcpiExp(PNP0A08,PNP0A03,\"\")"},
      {"extended ACPI, UID 1: AcpiEx", AcpiEx(0x0A0841D0, 1, 0x0A0341D0, {0, 0, 0}),
       "AcpiEx(PNP0A08,PNP0A03,1,\"\",\"\",\"\")"},
      {"extended ACPI, only UIDSTR: AcpiExp", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, Payload().U8(0).Ascii("PCI0").U8(0)),
       "AcpiExp(PNP0A08,PNP0A03,PCI0)"},
      {"extended ACPI, all strings, non-PNP HID",
       AcpiEx(0x00000001, 0, 0x0A0341D0, Payload().Ascii("VEN0001").Ascii("U1").Ascii("C1")),
       "AcpiEx(00000001,PNP0A03,0,VEN0001,C1,U1)"},
      // A CID string alone is enough for the long form, even with UID 0.
      {"extended ACPI, empty HIDSTR, a CIDSTR, UID 0",
       AcpiEx(0x0A0841D0, 0, 0x0A0341D0, Payload().U8(0).U8(0).Ascii("QEMU0002")),
       "AcpiEx(PNP0A08,PNP0A03,0,\"\",QEMU0002,\"\")"},
      {"extended ACPI, non-PNP CID", AcpiEx(0x0A0841D0, 2, 0xABCD0001, {0, 0, 0}),
       "AcpiEx(PNP0A08,ABCD0001,2,\"\",\"\",\"\")"},
      {"extended ACPI, HIDSTR running to the node's end",
       AcpiEx(0x0A0841D0, 0, 0x0A0341D0, Payload().Ascii("AB", false)), "AcpiEx(PNP0A08,PNP0A03,0,AB,\"\",\"\")"},
      {"extended ACPI, no string bytes at all", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, {}), "AcpiExp(PNP0A08,PNP0A03,\"\")"},
      {"ACPI address", N(ACPI_DEVICE_PATH, ACPI_ADR_DP, Payload().U32(0x80010100)), "AcpiAdr(80010100)"},
      {"ACPI address, two more", N(ACPI_DEVICE_PATH, ACPI_ADR_DP, Payload().U32(0x80010100).U32(1).U32(0x2A)),
       "AcpiAdr(80010100,1,2A)"},
      {"ACPI address, three stray bytes", N(ACPI_DEVICE_PATH, ACPI_ADR_DP, Payload().U32(0x80010100).Raw({1, 2, 3})),
       "AcpiAdr(80010100)"},
      {"ATAPI primary master", Atapi(0, 0), "Ata(Primary,Master)"},
      {"ATAPI secondary slave", Atapi(1, 1), "Ata(Secondary,Slave)"},
      {"ATAPI any non-zero is secondary", Atapi(2, 0), "Ata(Secondary,Master)"},
      {"SCSI", N(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Payload().U16(2).U16(0x10)), "Scsi(Pun2,Lun10)"},
      {"Fibre Channel: low 32 bits of the LUN",
       N(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, Payload().U32(0).U64(0x5000000000000001).U64(0x0000000100000002)),
       "Fibre(Wwn5000000000000001,Lun2)"},
      {"1394", N(MESSAGING_DEVICE_PATH, MSG_1394_DP, Payload().U32(0).U64(0x0011223344556677)), "1394(11223344556677)"},
      {"USB", path::Usb(3, 1), "Usb(3,1)"},
      {"USB WWID: vendor, product, interface",
       N(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Payload().U16(1).U16(0x0781).U16(0x5581).Ucs2(u"1234")),
       "UsbWwid(781,5581,1,\"WWID\")"},
      {"logical unit", N(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {7}), "Unit(7)"},
      {"USB class", path::UsbClass(0x046D, 0xC52B, 3, 1, 2), "Usb Class(46D,C52B,3,1,2)"},
      {"SATA, port multiplier port 0x8000", path::Sata(1, 0x8000, 0), "Sata(1,0)"},
      {"SATA, port multiplier port 0xFFFF", path::Sata(0, 0xFFFF, 0), "Sata(0,0)"},
      {"SATA, port multiplier port 0x7FFF", path::Sata(1, 0x7FFF, 2), "Sata(1,7FFF,2)"},
      {"I2O", N(MESSAGING_DEVICE_PATH, MSG_I2O_DP, Payload().U32(0x20)), "I2O(20)"},
      {"MAC, IfType 0", Mac(0), "Mac(525400123456)"},
      {"MAC, IfType 1", Mac(1), "Mac(525400123456)"},
      {"MAC, IfType 6: all 32 bytes", Mac(6), "Mac(525400123456" + MacTail + ")"},
      {"IPv4: the remote address and port", path::Ipv4({{10, 0, 0, 2}, {192, 168, 1, 10}, 68, 69, 17, false, {}, {}}),
       "IPv4(192.168.1.10:69)"},
      {"IPv6: the remote address",
       N(MESSAGING_DEVICE_PATH, MSG_IPv6_DP,
         Payload().Zeros(16).Raw({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}).Zeros(24)),
       "IPv6(FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"InfiniBand", N(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, Payload().U32(1).Guid(G2).U64(0xA).U64(0xB).U64(0xC)),
       "Infiniband(1," + G2Text + ",A,B,C)"},
      {"UART 115200 N 8 1", Uart(115200, 8, 1, 1), "Uart(115200,N,8,1)"},
      {"UART all defaults", Uart(0, 0, 0, 0), "Uart(DEFAULT,D,D,D)"},
      {"UART even parity, 1.5 stop bits", Uart(9600, 7, 2, 2), "Uart(9600,E,7,1.5)"},
      {"UART odd parity, 2 stop bits", Uart(1, 5, 3, 3), "Uart(1,O,5,2)"},
      {"UART mark parity, stop bits 4", Uart(2, 6, 4, 4), "Uart(2,M,6,x)"},
      {"UART space parity", Uart(3, 8, 5, 1), "Uart(3,S,8,1)"},
      {"UART parity 6", Uart(4, 8, 6, 0), "Uart(4,x,8,D)"},
      {"vendor PC-ANSI", MsgVendor(EFI_PC_ANSI_GUID), "VenPcAnsi()"},
      {"vendor PC-ANSI with data", MsgVendor(EFI_PC_ANSI_GUID, {1, 2}), "VenPcAnsi()"},
      {"vendor VT-100", MsgVendor(EFI_VT_100_GUID), "VenVt100()"},
      {"vendor VT-100+", MsgVendor(EFI_VT_100_PLUS_GUID), "VenVt100Plus()"},
      {"vendor VT-UTF8", MsgVendor(EFI_VT_UTF8_GUID), "VenUft8()"},
      {"UART flow control none", FlowControl(0), "UartFlowCtrl(None)"},
      {"UART flow control hardware", FlowControl(1), "UartFlowCtrl(Hardware)"},
      {"UART flow control XON/XOFF", FlowControl(2), "UartFlowCtrl(XonXoff)"},
      {"UART flow control 3: nothing", FlowControl(3), ""},
      {"UART flow control: only the low two bits", FlowControl(0xFFFFFFFD), "UartFlowCtrl(Hardware)"},
      {"SAS, no topology", Sas(0x0000), "SAS(5000C50012345678,0,1,NoTopology,0,0,0,5)"},
      {"SAS, 1: SAS internal direct", Sas(0x0001), "SAS(5000C50012345678,0,1,SAS,Internal,Direct,0,5)"},
      {"SAS, 1: SATA external expanded", Sas(0x0071), "SAS(5000C50012345678,0,1,SATA,External,Expanded,0,5)"},
      {"SAS, 2: with the drive bay", Sas(0x0302), "SAS(5000C50012345678,0,1,SAS,Internal,Direct,3,5)"},
      {"SAS, 2: SATA, bay 0xAB", Sas(0xAB12), "SAS(5000C50012345678,0,1,SATA,Internal,Direct,AB,5)"},
      {"SAS, topology 3", Sas(0x0003), "SAS(5000C50012345678,0,1,0,0,0,0,5)"},
      {"SAS, topology 15", Sas(0x00FF), "SAS(5000C50012345678,0,1,0,0,0,0,5)"},
      {"vendor debug port", MsgVendor(EFI_DEBUGPORT_PROTOCOL_GUID), "DebugPort()"},
      {"messaging vendor, other GUID", MsgVendor(G1, {0xFF}), "VenMsg(" + G1Text + ",FF)"},
      {"iSCSI, no options", Iscsi(0, 0x0000, "iqn.2024-01.test:disk"),
       "iSCSI(iqn.2024-01.test:disk,1,1,None,None,CHAP_BI,TCP)"},
      {"iSCSI, both digests, CHAP one-way", Iscsi(0, 0x100A, "t"), "iSCSI(t,1,1,CRC32C,CRC32C,CHAP_UNI,TCP)"},
      {"iSCSI, header digest only, no authentication", Iscsi(0, 0x1802, "t"), "iSCSI(t,1,1,CRC32C,None,None,TCP)"},
      {"iSCSI, data digest only, reserved protocol", Iscsi(1, 0x0008, "t"),
       "iSCSI(t,1,1,None,CRC32C,CHAP_BI,reserved)"},
      {"iSCSI, name running to the node's end", Iscsi(0, 0, "tgt", false), "iSCSI(tgt,1,1,None,None,CHAP_BI,TCP)"},
      {"iSCSI, no name bytes", Iscsi(0, 0, "", false), "iSCSI(,1,1,None,None,CHAP_BI,TCP)"},
      {"VLAN", N(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Payload().U16(100)), "Vlan(100)"},
      {"hard drive, MBR signature", HardDrive(1, MbrSignature(), 1, 1), "HD(Part1,Sig12345678)"},
      {"hard drive, GUID signature", path::HardDriveGpt(2, 2048, 0x1000, G2), "HD(Part2,Sig" + G2Text + ")"},
      {"hard drive, no signature", HardDrive(3, Payload().Zeros(16), 1, 0), "HD(Part3,MBRType=01,SigType=00)"},
      {"hard drive, signature type 3", HardDrive(4, MbrSignature(), 2, 3), "HD(Part4,MBRType=02,SigType=03)"},
      {"CD-ROM", path::CdRom(2, 0, 0), "CDROM(Entry2)"},
      {"media vendor", Vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, G1, {0x00, 0x10}), "VenMedia(" + G1Text + ",0010)"},
      {"file path", File(u"\\EFI\\BOOT\\BOOTX64.EFI"), "\\EFI\\BOOT\\BOOTX64.EFI"},
      {"file path running to the node's end", N(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload().Ucs2(u"ab", false)),
       "ab"},
      {"file path with an odd byte", N(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload().Ucs2(u"ab", false).U8('c')),
       "ab"},
      {"media protocol", N(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, Payload().Guid(G1)), "Media(" + G1Text + ")"},
      {"firmware volume", N(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Payload().Guid(G1)), "Fv(" + G1Text + ")"},
      {"firmware file", N(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Payload().Guid(G2)), G2Text},
      {"relative offset range", Offset(0x1000, 0x1FFF), "Offset(0x1000,0x1FFF)"},
      {"BBS floppy", Bbs(1), "Legacy-Floppy"},
      {"BBS hard drive", Bbs(2), "Legacy-Harddrive"},
      {"BBS CD-ROM", Bbs(3), "Legacy-CDROM"},
      {"BBS PCMCIA", Bbs(4), "Legacy-PCMCIA"},
      {"BBS USB", Bbs(5), "Legacy-Usb"},
      {"BBS network", Bbs(6), "Legacy-Net"},
      {"BBS BEV", Bbs(0x80), "Legacy-BEV"},
      {"BBS type 7", Bbs(7), "Legacy-?"},
      {"BBS type 0", Bbs(0), "Legacy-?"},
      {"a lone End Instance node", path::EndInstance(), ","},
      {"NVMe namespace: no row", path::Nvme(1), "?"},
      {"type 6: no row", N(6, 1, {1, 2}), "?"},
      {"End subtype 2: no row", N(END_DEVICE_PATH_TYPE, 2, {}), "?"},
      {"SAS vendor node one byte short",
       Header(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 43, Payload().Guid(EFI_SAS_DEVICE_PATH_GUID).Zeros(23)), "?"},
      {"flow control vendor node one byte short",
       Header(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 23, Payload().Guid(EFI_UART_DEVICE_PATH_GUID).Zeros(3)), "?"},
  };
}

// Gives the tests two ways to render. Render goes through DevicePathText and hands the result to
// Take, which checks the buffer and frees it; RenderNodeAlone skips the walker and calls one
// handler directly. Comparing both against the same text separates a handler's mistakes from the
// walker's.
class DevicePathTextTest : public sim::SimulatorTest {
 protected:
  // Before '::' the name sim is looked up as the namespace; standing alone it is the fixture's
  // simulator object.
  void SetUp() override { sim::AttachServiceTables(sim); }

  // DevicePathText of the bytes in an exact buffer. The result must be a pool
  // buffer of exactly its text and terminator; it is freed here.
  std::u16string Render(const Bytes &bytes) {
    // The input buffer lasts until this function returns. Take has copied the text by then, so
    // nothing refers to the path afterwards.
    ExactPath path(bytes);
    return Take(DevicePathText(path.Get()));
  }
  std::u16string Take(CHAR16 *text) {
    EXPECT_NE(text, nullptr);
    // Returning a marker instead of reading through NULL lets the test go on and report the
    // mismatch with its expected text.
    if (text == nullptr) return u"<null>";
    std::u16string result(text);
    const sim::Allocation *a = sim.FindAllocation(text);
    EXPECT_NE(a, nullptr);
    // For "Pci(1F|2)", 9 characters, the buffer must be 20 bytes; for an empty string it is 2. A
    // builder buffer handed out directly, with spare capacity, would fail here.
    if (a != nullptr) EXPECT_EQ(a->size, (result.size() + 1) * 2);
    EXPECT_EQ(PoolFree(text), EFI_SUCCESS);
    return result;
  }
  // The row's handler alone on a copy of the node of exactly its Length.
  std::u16string RenderNodeAlone(const Bytes &node) {
    const NodeTextEntry *entry = NodeTextLookup(node[0], node[1]);
    // This and the length test below repeat the walker's two reasons for printing "?", so one
    // expected text serves both ways of rendering. The length test also keeps the handler's
    // precondition: it may be called only when MinLength bytes are there.
    if (entry == nullptr) return u"?";
    const size_t length = node[2] | (node[3] << 8);
    if (length < entry->MinLength) return u"?";
    ExactPath exact(Bytes(node.begin(), node.begin() + length));
    // A handler appends to whatever the builder holds, so the builder must start with all fields
    // zero.
    TextBuilder builder = {nullptr, 0, 0};
    entry->Handler(&builder, exact.Get());
    // Text stays NULL when the handler appends nothing, as for flow control value 3. Otherwise
    // Count, not the terminator, sets the length, so a Count that disagrees with the text shows up
    // in the comparison.
    std::u16string text = builder.Text == nullptr ? u"" : std::u16string(builder.Text, builder.Count);
    // No final copy is made on this route, so the builder's own pool buffer has to be released
    // here.
    if (builder.Text != nullptr) PoolFree(builder.Text);
    return text;
  }
};

TEST_F(DevicePathTextTest, EveryNodeKindAndBranch) {
  for (const NodeCase &c : NodeCases()) {
    SCOPED_TRACE(c.name);
    // With a single node there is no separator to add, so the walker's text must equal the
    // handler's.
    EXPECT_EQ(Render(sim::Path({c.node})), U16(c.text));
    EXPECT_EQ(RenderNodeAlone(c.node), U16(c.text));
  }
}

TEST_F(DevicePathTextTest, TheNodeCasesCoverAllRows) {
  std::set<std::pair<int, int>> covered;
  for (const NodeCase &c : NodeCases()) covered.insert({c.node[0], c.node[1]});
  for (size_t row = 0; row < NodeTextRowCount; row++) {
    const NodeTextEntry &entry = NodeTextTable[row];
    SCOPED_TRACE(testing::Message() << "row " << row + 1);
    // A NULL handler inside the counted rows would mean that the table closes earlier than
    // NodeTextRowCount says.
    ASSERT_NE(entry.Handler, nullptr);
    EXPECT_TRUE(covered.count({entry.Type, entry.SubType}));
    // Comparing addresses rather than contents proves that lookup reaches this very row.
    EXPECT_EQ(NodeTextLookup(entry.Type, entry.SubType), &entry);  // no earlier row shadows it
  }
  // The closing entry sits just past the counted rows; lookup relies on it to stop.
  EXPECT_EQ(NodeTextTable[NodeTextRowCount].Handler, nullptr);
}

// Each row's handler reads nothing past MinLength bytes, and one byte less
// makes the walker print "?" instead.
TEST_F(DevicePathTextTest, EachRowReadsOnlyItsMinimumLength) {
  for (size_t row = 0; row < NodeTextRowCount; row++) {
    const NodeTextEntry &entry = NodeTextTable[row];
    SCOPED_TRACE(testing::Message() << "row " << row + 1 << " min " << entry.MinLength);
    // The payload is all zeros and the buffer ends right after MinLength bytes, so a handler that
    // reads further touches memory outside its allocation. A row with MinLength 4 gets a bare
    // header.
    const Bytes shortest = Header(entry.Type, entry.SubType, entry.MinLength, Bytes(entry.MinLength - 4, 0));
    const std::u16string alone = RenderNodeAlone(shortest);
    EXPECT_NE(alone, u"?");
    if (entry.Type == END_DEVICE_PATH_TYPE) continue;  // the walker stops at no End Instance node
    EXPECT_EQ(Render(Cat({shortest, path::EndEntire()})), alone);
    // A row whose MinLength is 4 cannot be tried one byte shorter: such a node would be shorter
    // than its header and end the walk, which is a different rule with its own test.
    if (entry.MinLength > 4) {
      const Bytes tooShort = Header(entry.Type, entry.SubType, entry.MinLength - 1, Bytes(entry.MinLength - 5, 0));
      // The leading PCI node shows that the text before the short node is kept and that "?" gets a
      // separator like any other piece.
      EXPECT_EQ(Render(Cat({path::Pci(0x1F, 2), tooShort, path::EndEntire()})), u"Pci(1F|2)/?");
    }
  }
}

const Bytes HdMbr = HardDrive(1, MbrSignature(), 1, 1);

TEST_F(DevicePathTextTest, ThePathsOfTheExamples) {
  EXPECT_EQ(Render(sim::Path({path::Pci(0x1F, 2), path::Sata(0, 0xFFFF, 0), path::HardDriveGpt(1, 34, 100, G2)})),
            U16("Pci(1F|2)/Sata(0,0)/HD(Part1,Sig" + G2Text + ")"));
  // Two instances: the End Instance node adds a comma without a separator,
  // and the next node gets its slash.
  EXPECT_EQ(Render(sim::MultiInstance(
                {sim::Path({path::Pci(0x1F, 2), path::Sata(0, 0xFFFF, 0)}), sim::Path({path::Usb(3, 1), HdMbr})})),
            u"Pci(1F|2)/Sata(0,0),/Usb(3,1)/HD(Part1,Sig12345678)");
  // A node that prints nothing leaves no separator for the next one.
  EXPECT_EQ(Render(sim::Path({FlowControl(3), path::Usb(3, 1)})), u"Usb(3,1)");
  // The slash goes in before a node is rendered, whenever the builder already holds text. The flow
  // control node adds nothing after its slash, so the USB node's slash follows directly.
  EXPECT_EQ(Render(sim::Path({path::Pci(0x1F, 2), FlowControl(3), path::Usb(3, 1)})), u"Pci(1F|2)//Usb(3,1)");
}

TEST_F(DevicePathTextTest, NullAndEndOnlyPathsGiveAnEmptyStringInANewBuffer) {
  EXPECT_EQ(Take(DevicePathText(nullptr)), u"");
  EXPECT_EQ(sim.CountCalls("LocateProtocol"), 0u);  // a NULL path asks nothing
  EXPECT_EQ(Render(path::EndEntire()), u"");
  // One allocation each means that neither path needed a scratch or builder buffer: the only
  // allocation is the returned string itself.
  EXPECT_EQ(sim.AllocationAttempts(), 2u);  // one new buffer each
}

// A node shorter than its header prints "?" and ends the walk: nothing after
// its four header bytes is read (the buffer ends there).
TEST_F(DevicePathTextTest, ANodeShorterThanItsHeaderEndsTheWalk) {
  for (uint16_t length : {0, 1, 2, 3}) {
    SCOPED_TRACE(length);
    // No End Entire node follows, so the walk has to stop by itself. Stepping on by a Length of 0
    // would stay on the same node for ever, and by 1 to 3 would land inside the header.
    EXPECT_EQ(Render(Cat({path::Pci(0x1F, 2), Header(HARDWARE_DEVICE_PATH, HW_PCI_DP, length)})), u"Pci(1F|2)/?");
    // Even an End Instance node prints "?" instead of its comma when its Length is below 4.
    EXPECT_EQ(Render(Header(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, length)), u"?");
  }
}

TEST_F(DevicePathTextTest, FirmwareProtocolIsUsedUnchanged) {
  sim::DevicePathToTextModel &model = sim::InstallDevicePathToText(sim);
  const Bytes bytes = sim::Path({path::PciRoot(0), path::Pci(0x1F, 2), path::Sata(0, 0xFFFF, 0)});
  ExactPath exact(bytes);
  CHAR16 *text = DevicePathText(exact.Get());
  // Must hold before calls[0] is used below, so it is an assertion that ends the test.
  ASSERT_EQ(model.calls.size(), 1u);
  // Equal pointers show that the text is passed through without a copy; the caller then frees the
  // protocol's buffer with PoolFree, as Take does further down.
  EXPECT_EQ(text, model.calls[0].result);  // the protocol's own buffer
  EXPECT_EQ(model.calls[0].member, "ConvertDevicePathToText");
  EXPECT_EQ(model.calls[0].argument, exact.Get());
  EXPECT_EQ(model.calls[0].bytes, bytes);
  EXPECT_FALSE(model.calls[0].displayOnly);
  EXPECT_TRUE(model.calls[0].allowShortcuts);
  // The single allocation is the one behind the protocol's result. Rendering by the driver would
  // have added scratch and text buffers.
  EXPECT_EQ(sim.AllocationAttempts(), 1u);  // the driver rendered nothing itself
  EXPECT_EQ(Take(text), model.pathText);

  // The protocol's NULL (no memory) is passed on; nothing is rendered instead.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  EXPECT_EQ(DevicePathText(exact.Get()), nullptr);
  EXPECT_EQ(model.calls.size(), 2u);
  // Only the protocol's failed attempt was added to the count. A fallback to the driver's own
  // rendering would have made more.
  EXPECT_EQ(sim.AllocationAttempts(), 2u);

  // A NULL path never reaches the protocol.
  EXPECT_EQ(Take(DevicePathText(nullptr)), u"");
  EXPECT_EQ(model.calls.size(), 2u);
}

TEST_F(DevicePathTextTest, WithoutTheProtocolTheDriverRendersItself) {
  EXPECT_EQ(Render(sim::Path({path::Pci(0x1F, 2)})), u"Pci(1F|2)");
  // The protocol is looked up by its GUID, and the lookup failing is what sends the path to the
  // driver's own table.
  EXPECT_EQ(sim.CountCalls("LocateProtocol", "8B843E20-8132-4852-90CC-551A4E4A7F1C"), 1u);
}

// --- The builder ---------------------------------------------------------------

std::u16string Repeat(char16_t c, size_t count) { return std::u16string(count, c); }

TEST_F(DevicePathTextTest, APieceThatWouldReach960BytesIsDroppedAndAShorterOneStillFits) {
  TextBuilder b = {nullptr, 0, 0};
  const std::u16string a470 = Repeat(u'a', 470), b10 = Repeat(u'b', 10), c5 = Repeat(u'c', 5);
  ASSERT_NE(TextBuilderAppend(&b, u"%s", a470.c_str()), nullptr);
  EXPECT_EQ(b.Count, 470u);
  // 470 characters and the terminator take (470 + 1) * 2 = 942 bytes.
  EXPECT_EQ(b.Capacity, 942u);
  // 942 + 22 - 2 = 962 bytes: dropped, though the buffer has grown.
  ASSERT_NE(TextBuilderAppend(&b, u"%s", b10.c_str()), nullptr);
  EXPECT_EQ(b.Count, 470u);
  // The buffer is grown before the limit is tested, so a dropped piece still changes Capacity
  // while Count and Text's contents stay as they were.
  EXPECT_EQ(b.Capacity, 962u);
  EXPECT_EQ(std::u16string(b.Text), a470);
  // 942 + 12 - 2 = 952 bytes: appended.
  ASSERT_NE(TextBuilderAppend(&b, u"%s", c5.c_str()), nullptr);
  EXPECT_EQ(b.Count, 475u);
  // Capacity goes down from 962 to 952 because the new size is worked out from the length of the
  // text, not from the previous capacity.
  EXPECT_EQ(b.Capacity, 952u);
  EXPECT_EQ(std::u16string(b.Text), a470 + c5);
  // The longest text that ordinary appends make: 478 characters.
  ASSERT_NE(TextBuilderAppend(&b, u"%s", Repeat(u'd', 3).c_str()), nullptr);
  EXPECT_EQ(b.Count, 478u);
  // 478 characters take 958 bytes; one more would make 960, which already counts as reaching the
  // limit. A dropped piece is no failure, so the call still returns Text.
  ASSERT_NE(TextBuilderAppend(&b, u"e"), nullptr);
  EXPECT_EQ(b.Count, 478u);
  EXPECT_EQ(PoolFree(b.Text), EFI_SUCCESS);

  // The same through the walker: '/' pieces count too.
  EXPECT_EQ(Render(sim::Path({File(a470), File(Repeat(u'b', 9)), File(Repeat(u'c', 4))})),
            a470 + u"//" + Repeat(u'c', 4));
}

TEST_F(DevicePathTextTest, TheSizingAppendGrowsByTwiceWhatItNeedsAndHasNoCap) {
  TextBuilder b = {nullptr, 0, 0};
  // "Offset(0x1000,0x1FFF)" is 21 characters.
  ASSERT_NE(TextBuilderAppendSized(&b, u"Offset(0x%lx,0x%lx)", (UINT64)0x1000, (UINT64)0x1FFF), nullptr);
  EXPECT_EQ(b.Count, 21u);
  // Growth adds twice what the piece needs, terminator included: 21 + 1 = 22 characters, doubled
  // to 44, at two bytes each is 88.
  EXPECT_EQ(b.Capacity, (0u + 2 * 22) * 2);
  // The casts matter: arguments of a variadic call are not converted to the width the format
  // expects, so a plain 0x1000 would be passed as an int.
  ASSERT_NE(TextBuilderAppendSized(&b, u"Offset(0x%lx,0x%lx)", (UINT64)0x1000, (UINT64)0x1FFF), nullptr);
  EXPECT_EQ(b.Count, 42u);
  EXPECT_EQ(b.Capacity, 88u);  // (21 + 21) * 2 + 2 fits: no growth
  ASSERT_NE(TextBuilderAppendSized(&b, u"Offset(0x%lx,0x%lx)", (UINT64)0x1000, (UINT64)0x1FFF), nullptr);
  EXPECT_EQ(b.Count, 63u);
  // 63 characters need 128 bytes, more than the 88 at hand. The new size counts from the 42
  // characters already present: (42 + 44) * 2 = 172.
  EXPECT_EQ(b.Capacity, (42u + 2 * 22) * 2);
  EXPECT_EQ(std::u16string(b.Text), u"Offset(0x1000,0x1FFF)Offset(0x1000,0x1FFF)Offset(0x1000,0x1FFF)");
  EXPECT_EQ(PoolFree(b.Text), EFI_SUCCESS);

  // Past 478 characters: the offset node is still appended in full, and the
  // ordinary pieces after it are dropped.
  const std::u16string a470 = Repeat(u'a', 470);
  // The offset node brings the text to 470 + 1 + 21 = 492 characters. The slash for the PCI node
  // would then need 988 bytes or less, yet still at least 960, so it is dropped, and so is the
  // node's own text.
  EXPECT_EQ(Render(sim::Path({File(a470), Offset(0x1000, 0x1FFF), path::Pci(0x1F, 2)})),
            a470 + u"/Offset(0x1000,0x1FFF)");
}

// --- Allocation failures --------------------------------------------------------

// Pci(1F|2) / Sata(0,0) / HD(...): each piece takes a scratch buffer, then a
// new or grown text; the walk ends with the final copy.
struct FailureCase {
  // Names the allocation that fails, for the trace only; the position in the table decides which
  // one it is.
  const char *failing;
  const char16_t *text;  // NULL: DevicePathText answers NULL
};

// Entry i belongs to allocation i + 1, so the order must match the order in which the renderer
// allocates: five pieces (three nodes, two slashes) with two allocations each, then the final
// copy, 11 in all. A failed scratch buffer loses one piece and keeps the text so far; a failed
// growth loses the text too. In both cases the walk carries on with the next piece.
const FailureCase ThreeNodeFailures[] = {
    {"scratch for Pci", u"Sata(0,0)/HD(Part1,Sig12345678)"},
    {"new text for Pci", u"Sata(0,0)/HD(Part1,Sig12345678)"},
    {"scratch for the first /", u"Pci(1F|2)Sata(0,0)/HD(Part1,Sig12345678)"},
    {"growth for the first /", u"Sata(0,0)/HD(Part1,Sig12345678)"},
    {"scratch for Sata", u"Pci(1F|2)//HD(Part1,Sig12345678)"},
    // The failed growth released the text: the next piece starts a new one,
    // without a separator in front of it.
    {"growth for Sata", u"HD(Part1,Sig12345678)"},
    {"scratch for the second /", u"Pci(1F|2)/Sata(0,0)HD(Part1,Sig12345678)"},
    {"growth for the second /", u"HD(Part1,Sig12345678)"},
    {"scratch for HD", u"Pci(1F|2)/Sata(0,0)/"},
    {"growth for HD", u""},
    {"final copy", nullptr},
};

TEST_F(DevicePathTextTest, EveryAllocationFailureOfAThreeNodePath) {
  const Bytes bytes = sim::Path({path::Pci(0x1F, 2), path::Sata(0, 0xFFFF, 0), HdMbr});
  EXPECT_EQ(Render(bytes), u"Pci(1F|2)/Sata(0,0)/HD(Part1,Sig12345678)");
  // Ties the table to the renderer: if the number of allocations changes, the rows no longer
  // describe the right ones, and the loop below must not run.
  ASSERT_EQ(sim.AllocationAttempts(), std::size(ThreeNodeFailures));
  for (size_t n = 1; n <= std::size(ThreeNodeFailures); n++) {
    const FailureCase &c = ThreeNodeFailures[n - 1];
    SCOPED_TRACE(c.failing);
    // The plan counts attempts from this point on, so n is the nth allocation of the rendering
    // that follows, whatever was allocated in earlier rounds.
    sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(n));
    ExactPath exact(bytes);
    CHAR16 *text = DevicePathText(exact.Get());
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      EXPECT_EQ(Take(text), c.text);
    }
    // Checked after Take has freed the result, so a scratch or text buffer left behind by the
    // failing round is what would remain.
    EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  }
}

// On longer texts (past the piece limit, grown by the sizing append) every
// single failure still leaves a well-formed result or NULL, and no buffer.
TEST_F(DevicePathTextTest, EveryAllocationFailureOfLongPaths) {
  // The first path passes the piece limit through the sizing append and then offers ordinary
  // pieces that no longer fit; the second mixes long nodes with an instance boundary.
  std::vector<Bytes> paths = {
      sim::Path({File(Repeat(u'a', 470)), Offset(1, 2), path::Pci(0x1F, 2), File(Repeat(u'b', 500))}),
      sim::MultiInstance({sim::Path({Mac(6), Sas(0x0071)}), sim::Path({Uart(115200, 8, 1, 1), Iscsi(0, 0, "t")})}),
  };
  // Enough offset nodes to take the text past 480 characters, then a piece
  // of more than 960 bytes: a failure among them must not leave a length
  // behind that the next buffer cannot hold.
  Bytes offsets;
  // Each of these nodes prints 45 characters. Ten with nine slashes make 459, another slash 460,
  // and the eleventh node takes the text to 505. From there the slashes are dropped but the
  // offsets are not, so all 13 end at 595 characters.
  for (int i = 0; i < 13; i++) {
    Bytes node = Offset(~0ull, ~0ull);
    offsets.insert(offsets.end(), node.begin(), node.end());
  }
  paths.push_back(Cat({offsets, File(Repeat(u'z', 500)), path::EndEntire()}));

  for (size_t p = 0; p < paths.size(); p++) {
    SCOPED_TRACE(testing::Message() << "path " << p);
    // The attempt counter runs on across paths and rounds, so the cost of one rendering is the
    // difference around it.
    const uint64_t before = sim.AllocationAttempts();
    const std::u16string whole = Render(paths[p]);
    const uint64_t attempts = sim.AllocationAttempts() - before;
    for (uint64_t n = 1; n <= attempts; n++) {
      SCOPED_TRACE(testing::Message() << "failing allocation " << n << " of " << attempts);
      sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(n));
      ExactPath exact(paths[p]);
      CHAR16 *text = DevicePathText(exact.Get());
      // The last allocation is the final copy, the only one whose loss makes the result NULL. An
      // earlier failure costs pieces of the text but still yields a string.
      if (n == attempts) {
        EXPECT_EQ(text, nullptr);
      } else {
        // Which pieces survive depends on the failing allocation, so only an upper bound is
        // checked here; Take also verifies that the buffer matches the string's length exactly.
        EXPECT_LE(Take(text).size(), whole.size());
      }
      EXPECT_TRUE(sim::DriverLeakedNothing(sim));
    }
  }
}

}  // namespace
