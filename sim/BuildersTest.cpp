// The device path, load option and HOB builders produce exactly the bytes
// the standards lay out, written out here by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/DevicePathBuilder.h"
#include "sim/HobBuilder.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

// Compares what the builders produce with bytes written out by hand, so a misplaced field, a wrong
// length or a swapped byte order fails. The single nodes run as one parameterized test with a case
// each, while load options and HOB lists have tests of their own. The HOB test also publishes its
// list in a simulator and follows the offsets through the published memory. The bytes of this GUID
// all differ, so any mix-up among them shows.
constexpr EFI_GUID Partition = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

using sim::Cat;

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct NodeCase {
  const char *name;
  Bytes built;
  Bytes expected;
};

class Nodes : public ::testing::TestWithParam<NodeCase> {};

TEST_P(Nodes, AreByteExact) { EXPECT_EQ(GetParam().built, GetParam().expected); }

// Bytes 2 and 3 are the node's length with its 4-byte header: a hard drive node is 4 + 4 + 8 + 8 +
// 16 + 1 + 1 = 42, or 0x2A. Numbers are stored low byte first, and so are the first three fields
// of the GUID. Pci takes the device first but stores the function first. In MultiInstance the end
// node of each path but the last turns from 0xFF to 0x01.
INSTANTIATE_TEST_SUITE_P(
    Builders, Nodes,
    ::testing::Values(
        NodeCase{"PciRoot", path::PciRoot(1), {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x01, 0, 0, 0}},
        NodeCase{"Pci", path::Pci(0x1F, 2), {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F}},
        NodeCase{"Sata", path::Sata(1, 0xFFFF, 0), {0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
        NodeCase{"Nvme",
                 path::Nvme(1, 0x1122334455667788ULL),
                 {0x03, 0x17, 0x10, 0x00, 0x01, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        NodeCase{"Usb", path::Usb(3, 1), {0x03, 0x05, 0x06, 0x00, 0x03, 0x01}},
        NodeCase{"UsbClass",
                 path::UsbClass(0x0781, 0x5567, 0x08, 0x06, 0x50),
                 {0x03, 0x0F, 0x0B, 0x00, 0x81, 0x07, 0x67, 0x55, 0x08, 0x06, 0x50}},
        NodeCase{"HardDriveMbr", path::HardDriveMbr(1, 0x800, 0x100000, 0xAABBCCDD),
                 Cat({{0x04, 0x01, 0x2A, 0x00, 0x01, 0, 0, 0},
                      {0x00, 0x08, 0, 0, 0, 0, 0, 0},
                      {0x00, 0x00, 0x10, 0, 0, 0, 0, 0},
                      {0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      {0x01, 0x01}})},
        NodeCase{"HardDriveGpt", path::HardDriveGpt(2, 0x22, 0x33, Partition),
                 Cat({{0x04, 0x01, 0x2A, 0x00, 0x02, 0, 0, 0},
                      {0x22, 0, 0, 0, 0, 0, 0, 0},
                      {0x33, 0, 0, 0, 0, 0, 0, 0},
                      {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00},
                      {0x02, 0x02}})},
        NodeCase{
            "CdRom", path::CdRom(1, 0x10, 0x20),
            Cat({{0x04, 0x02, 0x18, 0x00, 0x01, 0, 0, 0}, {0x10, 0, 0, 0, 0, 0, 0, 0}, {0x20, 0, 0, 0, 0, 0, 0, 0}})},
        NodeCase{"FilePath", path::FilePath(u"\\EF"), {0x04, 0x04, 0x0C, 0x00, 0x5C, 0, 0x45, 0, 0x46, 0, 0, 0}},
        NodeCase{"Bbs", path::Bbs(2, 0, "HD"), {0x05, 0x01, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x48, 0x44, 0x00}},
        NodeCase{"Mac", path::Mac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 1),
                 Cat({{0x03, 0x0B, 0x25, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Bytes(26, 0), {0x01}})},
        NodeCase{"Ipv4",
                 path::Ipv4({{10, 0, 0, 2}, {10, 0, 0, 1}, 68, 67, 17, true, {10, 0, 0, 254}, {255, 255, 255, 0}}),
                 {0x03, 0x0C, 0x1B, 0x00, 10, 0,  0, 2, 10,  0,   0,   1,   68, 0,
                  67,   0,    17,   0,    1,  10, 0, 0, 254, 255, 255, 255, 0}},
        NodeCase{"EndInstance", path::EndInstance(), {0x7F, 0x01, 0x04, 0x00}},
        NodeCase{"EndEntire", path::EndEntire(), {0x7F, 0xFF, 0x04, 0x00}},
        NodeCase{"PathAndExtend",
                 sim::Extend(sim::Path({path::Pci(1, 0)}), {path::Usb(2, 0)}),
                 {0x01, 0x01, 0x06, 0x00, 0x00, 0x01, 0x03, 0x05, 0x06, 0x00, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
        NodeCase{"MultiInstance",
                 sim::MultiInstance({sim::Path({path::Usb(1, 0)}), sim::Path({path::Usb(2, 0)})}),
                 {0x03, 0x05, 0x06, 0x00, 0x01, 0x00, 0x7F, 0x01, 0x04, 0x00,
                  0x03, 0x05, 0x06, 0x00, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}}),
    [](const ::testing::TestParamInfo<NodeCase> &info) { return std::string(info.param.name); });

TEST(LoadOptionBuilder, LaysOutTheLoadOption) {
  Bytes path = sim::Path({path::Pci(1, 0)});
  // The list length 0x0A covers the 6-byte Pci node and its 4-byte end node. The description
  // follows with its terminator, then the path, then the optional data.
  EXPECT_EQ(sim::LoadOption(u"A", path, {0xAB, 0xCD}),
            Cat({{0x01, 0, 0, 0, 0x0A, 0x00, 0x41, 0x00, 0x00, 0x00}, path, {0xAB, 0xCD}}));
  // The layout form writes what it is told, even when it contradicts itself: a list length of 3
  // for 20 bytes of paths, and a description without its terminator. Tests can build malformed
  // options this way.
  sim::LoadOptionLayout broken;
  broken.attributes = 0x80000009;
  broken.description = u"B";
  broken.paths = {path, path};
  broken.filePathListLength = 3;
  broken.terminateDescription = false;
  EXPECT_EQ(sim::BuildLoadOption(broken), Cat({{0x09, 0, 0, 0x80, 0x03, 0x00, 0x42, 0x00}, path, path}));
  // The number is padded to four hexadecimal digits in upper case.
  EXPECT_EQ(sim::BootOptionName(0x00AB), u"Boot00AB");
}

TEST(HobBuilder, LaysOutTheListAndLinksTheHandoffTable) {
  sim::Simulator sim;
  sim::HobListBuilder list;
  list.Guid(Partition, {1, 2, 3}).Hob(3, {}).End();
  // The end HOB counts as an entry, the handoff table does not. The check is an ASSERT because the
  // code below indexes up to entry 2.
  ASSERT_EQ(list.Offsets().size(), 3u);
  // The list's own entries start right behind the handoff table, and offsets count from the start
  // of that table.
  EXPECT_EQ(list.FirstOffset(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  const uint8_t *base = static_cast<const uint8_t *>(sim::PublishHobList(sim, list));
  EXPECT_EQ(sim.FindConfigurationTable(EFI_HOB_LIST_GUID), base);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 8, 0u);
  const uint8_t *guidHob = base + list.Offsets()[0];
  // Header: type 4, length 24 + 3 rounded up to 32; name; data.
  EXPECT_EQ(Bytes(guidHob, guidHob + 4), (Bytes{0x04, 0x00, 0x20, 0x00}));
  EXPECT_EQ(std::memcmp(guidHob + 8, &Partition, 16), 0);
  // The three data bytes end at 27, and the five up to 32 have to be zero.
  EXPECT_EQ(Bytes(guidHob + 24, guidHob + 32), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
  const uint8_t *end = base + list.Offsets()[2];
  EXPECT_EQ(Bytes(end, end + 4), (Bytes{0xFF, 0xFF, 0x08, 0x00}));
  const auto *handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(base);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // The handoff table points at the end HOB itself, not at the byte after it.
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(end));
}

}  // namespace
