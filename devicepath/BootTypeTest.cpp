// Boot-type classification of device paths, the boot option kind tests on
// Boot#### variables in the simulator's store, and the tables that pair the
// codes with their tests and texts. Paths handed to the classification lie
// in heap buffers of exactly their size, so AddressSanitizer reports a read
// past a path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devicepath/BootOptionKind.h"
#include "devicepath/BootType.h"
#include "firmware/Pool.h"
#include "sim/DevicePathBuilder.h"
#include "sim/Hii.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Testing.h"
#include "strings/StringPackages.h"
#include "text/Memory.h"
#include "uefi/DevicePathNodes.h"

namespace {

using sim::Bytes;
using sim::Cat;
using sim::ExactPath;
namespace path = sim::path;

// Writes just the four header bytes, with the length taken as given and stored low byte first, so
// 6 becomes 06 00. Nothing ties the length to the bytes that follow, which lets the cases state
// lengths of 0 or 2.
Bytes Header(uint8_t type, uint8_t subType, uint16_t length) {
  return {type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

// The payload counts the bytes after the header and is all zeros, because these cases are decided
// by type and subtype alone.
Bytes Messaging(uint8_t subType, size_t payload = 4) {
  return path::Node(MESSAGING_DEVICE_PATH, subType, Bytes(payload, 0));
}
// A logical unit node has a special part in the rules: one of them may stand between a messaging
// node and the End node, and the messaging node still ends the path.
Bytes Lun() { return path::Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, {0}); }
Bytes Controller() { return path::Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0}); }
// Sixteen zero bytes give the firmware volume and firmware file nodes room for the GUID they
// carry; its value plays no part in the expected codes.
Bytes Media(uint8_t subType) { return path::Node(MEDIA_DEVICE_PATH, subType, Bytes(16, 0)); }

constexpr EFI_GUID PartitionGuid = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
// Objects at namespace scope are initialised in the order of their definition within a file, so
// these nodes must stay above UsbPath, CdPath and DiskPath, which are built from them.
const Bytes Root = path::PciRoot(0);
const Bytes Pci = path::Pci(0x1F, 2);
const Bytes Sata = path::Sata(0);
const Bytes Usb = path::Usb(1, 0);
const Bytes Hd = path::HardDriveGpt(1, 2048, 0x1000, PartitionGuid);
const Bytes Cd = path::CdRom(1, 0, 0x100);
const Bytes Mac = path::Mac({0x52, 0x54, 0, 0x12, 0x34, 0x56});
const Bytes Ipv4 = path::Ipv4();
// Not a BootTypeUsb node in itself: alone in a path it gives BootTypeMessaging, and before a
// further node it is passed over. The USB kind test relies on this.
const Bytes UsbClass = path::UsbClass(0x0781, 0x5581, 8, 6, 0x50);

// The path is used byte for byte, including its End node where it has one. The two rows made with
// a bare Cat have none, so their buffer ends right after the bad header.
struct TypeCase {
  const char *name;
  Bytes path;
  UINT32 type;
};

// Messaging rows come in pairs, with and without a node behind them, since most such nodes count
// only when they end the path. USB and iSCSI decide wherever they stand, as does a media node such
// as the hard drive.
std::vector<TypeCase> TypeCases() {
  // In SATA, logical unit, hard drive, the look past the logical unit finds no End node, so SATA
  // is passed over, then the logical unit too, and the hard drive gives 0x0401. With two logical
  // units before the End node, the first already ends the path as 0x03FF. The ACPI address row
  // holds 00 00 04 06, read as 0x06040000: it shares only the upper half, 0x0604, with the floppy
  // HID 0x060441D0, and still counts as a floppy.
  return {
      {"USB decides before the hard drive", sim::Path({Root, Pci, Usb, Hd}), BootTypeUsb},
      // A node of a type no table knows is passed over.
      {"an unknown node type before USB", sim::Path({path::Node(0x20, 1, {1, 2, 3, 4}), Usb}), BootTypeUsb},
      {"an unknown node type before the hard drive", sim::Path({Root, path::Node(0x06, 5, {0, 0}), Hd}),
       BootTypeHardDrive},
      {"an unknown node type ends nothing", sim::Path({Root, Pci, path::Node(0x7E, 0xFF, {})}), BootTypeUnknown},
      {"SATA that does not end the path", sim::Path({Root, Pci, Sata, Hd}), BootTypeHardDrive},
      {"SATA ends the path", sim::Path({Root, Pci, Sata}), BootTypeSata},
      {"SATA then a logical unit ends the path", sim::Path({Root, Pci, Sata, Lun()}), BootTypeSata},
      {"SATA, logical unit, hard drive", sim::Path({Root, Pci, Sata, Lun(), Hd}), BootTypeHardDrive},
      {"MAC then IPv4: the IPv4 node ends the path", sim::Path({Root, Pci, Mac, Ipv4}), BootTypeNetwork},
      {"MAC ends the path", sim::Path({Root, Pci, Mac}), BootTypeNetwork},
      {"IPv6 ends the path", sim::Path({Root, Pci, Messaging(MSG_IPv6_DP, 56)}), BootTypeNetwork},
      {"VLAN ends the path", sim::Path({Root, Pci, Messaging(MSG_VLAN_DP, 2)}), BootTypeNetwork},
      {"ATAPI ends the path", sim::Path({Root, Pci, Messaging(MSG_ATAPI_DP)}), BootTypeAtapi},
      {"SCSI ends the path", sim::Path({Root, Pci, Messaging(MSG_SCSI_DP)}), BootTypeScsi},
      {"SCSI then a logical unit", sim::Path({Root, Pci, Messaging(MSG_SCSI_DP), Lun()}), BootTypeScsi},
      {"iSCSI anywhere", sim::Path({Root, Pci, Mac, Messaging(MSG_ISCSI_DP, 20), Hd}), BootTypeIscsi},
      {"NVMe namespace ends the path: other messaging", sim::Path({Root, Pci, path::Nvme(1)}), BootTypeMessaging},
      {"NVMe namespace, hard drive", sim::Path({Root, Pci, path::Nvme(1), Hd}), BootTypeHardDrive},
      {"USB class ends the path", sim::Path({UsbClass}), BootTypeMessaging},
      {"two logical units: the first is other messaging", sim::Path({Root, Pci, Lun(), Lun()}), BootTypeMessaging},
      {"CD-ROM after SATA and a logical unit", sim::Path({Root, Pci, Sata, Lun(), Cd}), BootTypeCdRom},
      {"firmware file", sim::Path({Media(MEDIA_PIWG_FW_VOL_DP), Media(MEDIA_PIWG_FW_FILE_DP)}), BootTypeFirmwareFile},
      {"file path alone", sim::Path({path::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}), BootTypeUnknown},
      {"BBS", sim::Path({path::Bbs(BBS_TYPE_HARDDRIVE)}), BootTypeBbs},
      {"ACPI floppy controller", sim::Path({path::Acpi(0x060441D0, 0)}), BootTypeFloppy},
      {"ACPI address node taken for a floppy controller",
       sim::Path({path::Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, {0, 0, 0x04, 0x06})}), BootTypeFloppy},
      // Read past its Length, this node's "HID" would end in the next node's
      // type and subtype, 04 06: the floppy controller.
      {"ACPI node too short for its HID: not decisive",
       sim::Path({Cat({Header(ACPI_DEVICE_PATH, ACPI_DP, 6), {0, 0}}), Media(MEDIA_PIWG_FW_FILE_DP)}),
       BootTypeFirmwareFile},
      {"controller then a further node", sim::Path({Root, Controller(), Pci}), BootTypeHardwareController},
      {"controller then a logical unit", sim::Path({Root, Controller(), Lun()}), BootTypeHardwareController},
      {"controller right before the end", sim::Path({Root, Controller()}), BootTypeUnknown},
      {"controller right before End Instance", sim::MultiInstance({sim::Path({Controller()}), sim::Path({Usb})}),
       BootTypeUnknown},
      {"the only decisive node in the second instance",
       sim::MultiInstance({sim::Path({Root, Pci}), sim::Path({Root, Pci, Usb})}), BootTypeUnknown},
      {"a messaging node before End Instance ends the path",
       sim::MultiInstance({sim::Path({Root, Pci, Sata}), sim::Path({Hd})}), BootTypeSata},
      {"only the End Entire node", path::EndEntire(), BootTypeUnknown},
      {"PCI root and PCI only", sim::Path({Root, Pci}), BootTypeUnknown},
      // A node shorter than its header ends the walk; nothing after its
      // header is read (the buffer ends there).
      {"a zero-length node", Cat({Root, Header(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0)}), BootTypeUnknown},
      {"SATA before a logical unit shorter than its header",
       Cat({Sata, Header(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, 2)}), BootTypeUnknown},
  };
}

TEST(DevicePathBootType, ThePathsAndTheirCodes) {
  for (const TypeCase &c : TypeCases()) {
    SCOPED_TRACE(c.name);
    // This local hides the namespace alias of the same name until the end of the loop body, so no
    // path:: builder is needed in here.
    ExactPath path(c.path);
    EXPECT_EQ(DevicePathBootType(path.Get()), c.type);
  }
  // A null pointer cannot be written as the bytes of a row, so it is checked apart from the table.
  EXPECT_EQ(DevicePathBootType(nullptr), BootTypeUnknown);
}

// --- Tables -----------------------------------------------------------------------

// The en-US text of each identifier in the built boot-library string
// package, read through the simulator's HII database and string protocols.
class EnglishBootLibStrings {
 public:
  EnglishBootLibStrings() {
    // The array starts with a 32-bit length that counts from the array's own first byte, so a
    // length of 100 would leave a package body of 96 bytes. The prefix is not part of the package
    // and has to be cut off.
    Bytes body(BootLibStrings + 4, BootLibStrings + LoadUint32(BootLibStrings));
    Bytes list = sim::HiiPackageListBytes(BootLibStringsGuid, {body});
    // The status is kept and not asserted here, because a fatal googletest assertion cannot be
    // used in a constructor. A test has to check registered() before it calls Get.
    registered_ = hii_.Database()->NewPackageList(
        hii_.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle_);
  }
  EFI_STATUS registered() const { return registered_; }
  std::string refusal() const { return hii_.lastRefusal; }
  // The text, or the status GetString answered.
  EFI_STATUS Get(UINT64 id, std::u16string *text) {
    // GetString takes the buffer size in bytes, here 512 for 256 characters including the
    // terminator. A longer text comes back as an error status and leaves *text as it was.
    CHAR16 buffer[256];
    UINTN size = sizeof(buffer);
    EFI_STATUS status = hii_.String()->GetString(hii_.String(), "en-US", handle_, static_cast<EFI_STRING_ID>(id),
                                                 buffer, &size, nullptr);
    if (!EFI_ERROR(status)) *text = buffer;
    return status;
  }

 private:
  // Members are initialised in the order of declaration: the simulator has to exist before
  // InstallHii receives it. The handle and the status get their defaults before the constructor
  // body assigns them, so the defaults do not overwrite its results.
  sim::Simulator sim_;
  sim::HiiModel &hii_ = sim::InstallHii(sim_);
  EFI_HII_HANDLE handle_ = nullptr;
  EFI_STATUS registered_ = EFI_NOT_STARTED;
};

struct BootTypeTextRow {
  UINT64 type;
  UINT64 stringId;
  std::u16string text;  // what the row shows beside the identifier
  UINT32 variant;
};

// Compared with the table index by index, so the order counts, also for the two 0x0501 rows, where
// variant 2 comes before variant 1. Three types share identifier 11. Network, controller, firmware
// file and unknown have no row.
const BootTypeTextRow ExpectedBootTypeTexts[] = {
    {0x0201, 10, u"EFI Floppy", 0xFFFFFFFF},       {0x0312, 11, u"EFI DVD/CDROM", 0xFFFFFFFF},
    {0x0301, 11, u"EFI DVD/CDROM", 0xFFFFFFFF},    {0x0402, 11, u"EFI DVD/CDROM", 0xFFFFFFFF},
    {0x0305, 13, u"EFI USB Device", 0xFFFFFFFF},   {0x0302, 14, u"EFI SCSI Device", 0xFFFFFFFF},
    {0x0313, 15, u"EFI ISCSI Device", 0xFFFFFFFF}, {0x03FF, 18, u"EFI Misc Device", 0xFFFFFFFF},
    {0x0401, 12, u"EFI Hard Drive", 0xFFFFFFFF},   {0x0501, 17, u"EFI Embedded MMC Device", 2},
    {0x0501, 16, u"EFI SD/MMC Card", 1},
};

// Every string identifier names, in the English package, the text the table
// shows beside it.
TEST(BootTypeTextTable, RowsInOrderAndTheirEnglishTexts) {
  EnglishBootLibStrings english;
  ASSERT_EQ(english.registered(), EFI_SUCCESS) << english.refusal();
  // Fatal, because the loop indexes both arrays with the same row number and would run past the
  // shorter one if the counts differed.
  ASSERT_EQ(BootTypeTextRowCount, std::size(ExpectedBootTypeTexts));
  for (size_t row = 0; row < BootTypeTextRowCount; row++) {
    const BootTypeTextEntry &entry = BootTypeTextTable[row];
    const BootTypeTextRow &expected = ExpectedBootTypeTexts[row];
    SCOPED_TRACE(testing::Message() << "row " << row + 1);
    EXPECT_EQ(entry.BootType, expected.type);
    EXPECT_EQ(entry.StringId, expected.stringId);
    EXPECT_EQ(entry.Reserved, 0u);
    EXPECT_EQ(entry.Variant, expected.variant);
    // Declared inside the loop so that each row starts with an empty text and cannot match on what
    // the row before it left behind.
    std::u16string text;
    ASSERT_EQ(english.Get(entry.StringId, &text), EFI_SUCCESS);
    EXPECT_EQ(text, expected.text);
  }
}

TEST(BootOptionKindTables, KindsTestsAndTexts) {
  // The codes are written as numbers and not through the header's constants, so that a changed
  // constant fails here. Both tables must list the kinds in this same order.
  const UINT32 kinds[] = {0x2001, 0x2002, 0x2004};
  const BootOptionKindTest tests[] = {BootOptionIsUsbDevice, BootOptionIsDvdCdRom, BootOptionIsUsbNetworkAdapter};
  const std::u16string texts[] = {u"EFI USB Device", u"EFI DVD/CDROM", u"USB Network Adapter (UEFI)"};
  for (size_t row = 0; row < BootOptionKindCount; row++) {
    SCOPED_TRACE(row);
    EXPECT_EQ(BootOptionKindTable[row].Kind, kinds[row]);
    EXPECT_EQ(BootOptionKindTable[row].Test, tests[row]);
    EXPECT_EQ(BootOptionKindText[row].Kind, kinds[row]);
    // The conversion to a string makes this compare characters; two bare pointers would be
    // compared by address.
    EXPECT_EQ(std::u16string(BootOptionKindText[row].Text), texts[row]);
  }
}

// --- Boot options -----------------------------------------------------------------

class BootOptionTest : public sim::SimulatorTest {
 protected:
  // The calls under test reach the simulator through the attached service tables, so this has to
  // come before them. In the fixture, sim alone is the inherited simulator object, while sim::
  // still names the namespace, as lookup before :: ignores objects.
  void SetUp() override { sim::AttachServiceTables(sim); }

  // Stores a well-formed option: the list length is left at the layout's default. Tests that need
  // a wrong length fill in a layout themselves.
  void SetOption(uint16_t number, std::vector<Bytes> paths, Bytes optionalData = {}) {
    sim::LoadOptionLayout layout;
    layout.description = u"Option";
    layout.paths = std::move(paths);
    layout.optionalData = std::move(optionalData);
    sim::SetBootOption(sim, number, sim::BuildLoadOption(layout));
  }
  // The copy's bytes (it must be a pool buffer of exactly their size), freed.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *copy) {
    // Not a fatal assertion, since those need a function returning void; the next line therefore
    // leaves by hand on null.
    EXPECT_NE(copy, nullptr);
    if (copy == nullptr) return {};
    const sim::Allocation *a = sim.FindAllocation(copy);
    EXPECT_NE(a, nullptr);
    Bytes bytes;
    if (a != nullptr) {
      const auto *p = reinterpret_cast<const UINT8 *>(copy);
      // Copies the whole allocation, so a buffer larger than the path list shows up as extra bytes
      // in the caller's comparison. It has to happen before PoolFree ends the allocation.
      bytes.assign(p, p + a->size);
      EXPECT_EQ(a->type, EfiBootServicesData);
    }
    EXPECT_EQ(PoolFree(copy), EFI_SUCCESS);
    return bytes;
  }
};

// By the classification rules these three give 0x0305, 0x0402 and 0x0401: the USB node decides
// before the hard drive behind it, while SATA is passed over because a media node follows.
const Bytes UsbPath = sim::Path({Root, path::Pci(0x14, 0), Usb, Hd});
const Bytes CdPath = sim::Path({Root, Pci, Sata, Cd});
const Bytes DiskPath = sim::Path({Root, Pci, Sata, Hd});

TEST_F(BootOptionTest, FilePathsAreTheWholeListWithoutTheOptionalData) {
  // Two instances followed by two optional bytes: a reader that stopped at the first End node
  // would lose UsbPath, and one that copied to the end of the variable would add DE AD.
  SetOption(0x000A, {DiskPath, UsbPath}, {0xDE, 0xAD});
  EXPECT_EQ(Take(ReadBootOptionFilePaths(10)), Cat({DiskPath, UsbPath}));
  // The name is Boot000A: upper-case digits.
  EXPECT_EQ(sim.CountCalls("GetVariable", "Boot000A"), 2u);
}

TEST_F(BootOptionTest, MissingAndIllFormedOptionsGiveNull) {
  // Option 1 was never stored, so there is no buffer to free, and this call adds nothing to the
  // FreePool count at the end.
  EXPECT_EQ(ReadBootOptionFilePaths(1), nullptr);

  sim::LoadOptionLayout tooLong;
  tooLong.paths = {DiskPath};
  // One byte more than the paths hold. With no optional data behind them, the stated list ends one
  // byte past the variable.
  tooLong.filePathListLength = static_cast<uint16_t>(DiskPath.size() + 1);
  sim::SetBootOption(sim, 2, sim::BuildLoadOption(tooLong));
  EXPECT_EQ(ReadBootOptionFilePaths(2), nullptr);

  sim::LoadOptionLayout emptyList;
  emptyList.paths = {DiskPath};
  // The path bytes are still in the variable, but a stated length of 0 makes the list empty, which
  // is refused.
  emptyList.filePathListLength = 0;
  sim::SetBootOption(sim, 3, sim::BuildLoadOption(emptyList));
  EXPECT_EQ(ReadBootOptionFilePaths(3), nullptr);

  sim::LoadOptionLayout shortNode;
  // The list length is right here; the fault lies in the first node, whose length of 2 is less
  // than its own four-byte header.
  shortNode.paths = {Cat({Header(HARDWARE_DEVICE_PATH, HW_PCI_DP, 2), path::EndEntire()})};
  sim::SetBootOption(sim, 4, sim::BuildLoadOption(shortNode));
  EXPECT_EQ(ReadBootOptionFilePaths(4), nullptr);
  // Each ill-formed variable was read and its buffer freed (the fixture
  // checks that nothing is left).
  EXPECT_EQ(sim.CountCalls("FreePool"), 3u);
}

TEST_F(BootOptionTest, NoMemoryGivesNullAndLeavesNothing) {
  SetOption(5, {UsbPath});
  for (uint64_t failing = 1; failing <= 2; failing++) {  // the variable's buffer, the copy
    SCOPED_TRACE(failing);
    sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(failing));
    EXPECT_EQ(ReadBootOptionFilePaths(5), nullptr);
    EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  }
  // Each fault strikes once, so the same option reads normally again, which shows that the nulls
  // above came from the failed allocations and not from the option.
  EXPECT_EQ(Take(ReadBootOptionFilePaths(5)), UsbPath);
}

// Two conditions must both hold: the first instance classifies as USB, and its first node is not a
// USB class node. Options 2 and 4 each miss one of them, and option 5 shows that a plain USB node
// may come first.
TEST_F(BootOptionTest, UsbDeviceKind) {
  SetOption(1, {UsbPath});
  SetOption(2, {sim::Path({UsbClass, Usb})});  // classifies as USB, but begins with a class node
  SetOption(3, {DiskPath});
  SetOption(4, {sim::Path({Root, Pci}), UsbPath});  // USB only in the second path
  SetOption(5, {sim::Path({Usb, Hd})});             // a USB node, not a class node, first
  EXPECT_TRUE(BootOptionIsUsbDevice(1));
  ExactPath classFirst(sim::Path({UsbClass, Usb}));
  // Proves that option 2's path does classify as USB, so the FALSE below can only come from the
  // check of the first node.
  EXPECT_EQ(DevicePathBootType(classFirst.Get()), BootTypeUsb);
  EXPECT_FALSE(BootOptionIsUsbDevice(2));
  EXPECT_FALSE(BootOptionIsUsbDevice(3));
  EXPECT_FALSE(BootOptionIsUsbDevice(4));
  EXPECT_TRUE(BootOptionIsUsbDevice(5));
  EXPECT_FALSE(BootOptionIsUsbDevice(9));  // missing
}

TEST_F(BootOptionTest, DvdCdRomKind) {
  SetOption(1, {CdPath});
  SetOption(2, {DiskPath});
  sim::LoadOptionLayout illFormed;
  illFormed.paths = {CdPath};
  // Three bytes cannot hold even one node header, so the option is ill-formed although its path
  // leads to a CD-ROM.
  illFormed.filePathListLength = 3;
  sim::SetBootOption(sim, 3, sim::BuildLoadOption(illFormed));
  EXPECT_TRUE(BootOptionIsDvdCdRom(1));
  EXPECT_FALSE(BootOptionIsDvdCdRom(2));
  EXPECT_FALSE(BootOptionIsDvdCdRom(3));
  EXPECT_FALSE(BootOptionIsDvdCdRom(9));
  // The count starts when the fault is set, not with the test's first allocation: the calls above
  // have already allocated more than twice. Option 1 answered TRUE before, so FALSE here is due to
  // the missing copy.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(2));  // the copy
  EXPECT_FALSE(BootOptionIsDvdCdRom(1));
}

TEST_F(BootOptionTest, UsbNetworkAdapterKindIsNeverTrueAndReadsNothing) {
  // The option exists and its path holds both a USB and a MAC node, so the FALSE is not due to a
  // missing or unsuitable variable. Storing it leaves no entry in the call record, which is why
  // the record can be expected to be empty.
  SetOption(1, {sim::Path({Root, path::Pci(0x14, 0), Usb, Mac})});
  EXPECT_FALSE(BootOptionIsUsbNetworkAdapter(1));
  EXPECT_TRUE(sim.Calls().empty());
}

}  // namespace
