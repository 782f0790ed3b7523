// Boot device classification, hard-drive node matching, path prefixes and the
// resolution of an option's path to a device path the firmware produced.
// Paths handed to the driver directly lie in heap buffers of exactly their
// size, so AddressSanitizer reports any read past their end.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "bootalert/BootDevice.h"
#include "firmware/Pool.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;
using sim::Cat;
using sim::ExactPath;
namespace path = sim::path;

// A node header with any length and `body` payload bytes.
Bytes RawNode(UINT8 type, UINT8 subType, UINT16 length, size_t body) {
  Bytes node = {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  node.resize(4 + body, 0);
  return node;
}

constexpr EFI_GUID GuidA = {0xA1A1A1A1, 0xA2A2, 0xA3A3, {0xA4, 0xA4, 0xA5, 0xA5, 0xA6, 0xA6, 0xA7, 0xA7}};
constexpr EFI_GUID GuidB = {0xA1A1A1A1, 0xA2A2, 0xA3A3, {0xA4, 0xA4, 0xA5, 0xA5, 0xA6, 0xA6, 0xA7, 0xA8}};

const Bytes Root = path::PciRoot(0);
const Bytes UsbNode = path::Usb(1, 0);
const Bytes HdGpt = path::HardDriveGpt(1, 2048, 0x1000, GuidA);
const Bytes MacNode = path::Mac({0x52, 0x54, 0, 0x12, 0x34, 0x56});

// --- Classification ------------------------------------------------------------

struct KindCase {
  const char *name;
  Bytes path;
  BootDeviceKind kind;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class Classify : public ::testing::TestWithParam<KindCase> {};

TEST_P(Classify, FirstDecisiveNodeGivesTheKind) {
  ExactPath p(GetParam().path);
  EXPECT_EQ(ClassifyBootDevice(p.Get()), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Classify,
    ::testing::Values(
        KindCase{"BBS floppy", sim::Path({path::Bbs(1)}), 3}, KindCase{"BBS hard drive", sim::Path({path::Bbs(2)}), 2},
        KindCase{"BBS CD-ROM", sim::Path({path::Bbs(3)}), 3}, KindCase{"BBS PCMCIA", sim::Path({path::Bbs(4)}), 127},
        KindCase{"BBS USB", sim::Path({path::Bbs(5)}), 3},
        KindCase{"BBS embedded network", sim::Path({path::Bbs(6, 0x0102, "PXE")}), 1},
        KindCase{"BBS BEV", sim::Path({path::Bbs(0x80)}), 127},
        KindCase{"BBS unknown", sim::Path({path::Bbs(0xFF)}), 127},
        KindCase{"BBS type in the high byte", sim::Path({path::Bbs(0x0102)}), 127},
        KindCase{"BBS decides alone", sim::Path({path::Bbs(6), HdGpt}), 1},
        KindCase{"BBS node too short for its type", Cat({RawNode(5, 1, 5, 1), path::EndEntire()}), 127},
        KindCase{"another BBS subtype is walked", sim::Path({path::Node(5, 2, {2, 0}), HdGpt}), 2},
        KindCase{"USB before the hard drive", sim::Path({Root, path::Pci(0x14, 0), UsbNode, HdGpt}), 3},
        KindCase{"hard drive before USB", sim::Path({Root, HdGpt, UsbNode}), 2},
        KindCase{"a USB node first", sim::Path({UsbNode, HdGpt}), 3},
        KindCase{"an unknown node type before USB", sim::Path({path::Node(0x20, 1, {1, 2, 3, 4}), UsbNode, HdGpt}), 3},
        KindCase{"an unknown node type before the hard drive", sim::Path({Root, path::Node(0x06, 5, {0, 0}), HdGpt}),
                 2},
        KindCase{"NVMe partition", sim::Path({Root, path::Pci(4, 0), path::Nvme(1), HdGpt}), 2},
        KindCase{"CD-ROM", sim::Path({Root, path::Pci(0x1F, 2), path::Sata(1), path::CdRom(0, 0, 0x800)}), 3},
        KindCase{"file path", sim::Path({Root, path::Pci(3, 0), MacNode, path::Ipv4(), path::FilePath(u"\\boot.efi")}),
                 1},
        KindCase{"MAC and IPv4 only", sim::Path({Root, path::Pci(3, 0), MacNode, path::Ipv4()}), 127},
        KindCase{"USB class is not USB", sim::Path({Root, path::UsbClass(0x0781, 0x5567, 8, 6, 0x50)}), 127},
        KindCase{"SATA disk without partition", sim::Path({Root, path::Pci(0x1F, 2), path::Sata(0)}), 127},
        KindCase{"through an End Instance node", sim::MultiInstance({sim::Path({MacNode}), sim::Path({HdGpt})}), 2},
        KindCase{"End Entire only", path::EndEntire(), 127}));

// --- Hard-drive node matching --------------------------------------------------------

std::array<uint8_t, 16> Signature(uint32_t first4, uint8_t rest) {
  std::array<uint8_t, 16> s;
  s.fill(rest);
  for (int i = 0; i < 4; i++) s[i] = static_cast<uint8_t>(first4 >> (8 * i));
  return s;
}

struct MatchCase {
  const char *name;
  Bytes wanted;  // the option's hard-drive node (and End)
  Bytes handle;  // the handle's device path
  bool match;
};

void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.name; }

class MatchHardDrive : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchHardDrive, ComparesSignatureKindsAndSignature) {
  ExactPath wanted(GetParam().wanted);
  ExactPath handle(GetParam().handle);
  EXPECT_EQ(MatchHardDriveNode(wanted.Get(), handle.Get()), GetParam().match ? TRUE : FALSE);
}

Bytes OnDisk(const Bytes &hd) { return sim::Path({Root, path::Pci(4, 0), path::Nvme(1), hd}); }
Bytes Short(const Bytes &hd) { return sim::Path({hd}); }
// The same node with its Length field (and size) cut to `length`.
Bytes Cut(Bytes node, UINT16 length) {
  node.resize(length);
  node[2] = static_cast<UINT8>(length);
  node[3] = static_cast<UINT8>(length >> 8);
  return node;
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, MatchHardDrive,
    ::testing::Values(
        MatchCase{"GPT, other partition fields", Short(path::HardDriveGpt(7, 1, 2, GuidA)),
                  OnDisk(path::HardDriveGpt(1, 2048, 0x1000, GuidA)), true},
        MatchCase{"GPT, other GUID", Short(path::HardDriveGpt(1, 2048, 0x1000, GuidB)), OnDisk(HdGpt), false},
        MatchCase{"MBR, same disk signature", Short(path::HardDrive(2, 9, 9, Signature(0xCAFE0001, 0x11), 1, 1)),
                  OnDisk(path::HardDrive(1, 1, 1, Signature(0xCAFE0001, 0x22), 1, 1)), true},
        MatchCase{"MBR, other disk signature", Short(path::HardDriveMbr(1, 2048, 0x1000, 0xCAFE0001)),
                  OnDisk(path::HardDriveMbr(1, 2048, 0x1000, 0xCAFE0002)), false},
        MatchCase{"signature type 0", Short(path::HardDrive(1, 1, 1, Signature(0, 0), 1, 0)),
                  OnDisk(path::HardDrive(1, 1, 1, Signature(0, 0), 1, 0)), false},
        MatchCase{"signature type 3", Short(path::HardDrive(1, 1, 1, Signature(5, 5), 2, 3)),
                  OnDisk(path::HardDrive(1, 1, 1, Signature(5, 5), 2, 3)), false},
        MatchCase{"MBRType differs", Short(path::HardDrive(1, 1, 1, Signature(5, 5), 1, 2)),
                  OnDisk(path::HardDrive(1, 1, 1, Signature(5, 5), 2, 2)), false},
        MatchCase{"signature type differs", Short(path::HardDrive(1, 1, 1, Signature(5, 0), 1, 1)),
                  OnDisk(path::HardDrive(1, 1, 1, Signature(5, 0), 1, 2)), false},
        MatchCase{"option node too short", Short(Cut(HdGpt, 41)), OnDisk(HdGpt), false},
        MatchCase{"option node of 8 bytes", Short(Cut(HdGpt, 8)), OnDisk(HdGpt), false},
        MatchCase{"handle node too short", Short(HdGpt), OnDisk(Cut(HdGpt, 41)), false},
        MatchCase{"handle node of 8 bytes", Short(HdGpt), OnDisk(Cut(HdGpt, 8)), false},
        MatchCase{"handle path without hard drive", Short(HdGpt), sim::Path({Root, path::Pci(4, 0), path::Nvme(1)}),
                  false},
        MatchCase{"only the first hard drive node counts", Short(HdGpt),
                  sim::Path({Root, path::HardDriveGpt(1, 1, 1, GuidB), HdGpt}), false},
        MatchCase{"handle path ill-formed", Short(HdGpt), Cat({RawNode(1, 1, 2, 0), HdGpt, path::EndEntire()}),
                  false}));

TEST(MatchHardDriveNull, MatchesNothing) {
  ExactPath node(Short(HdGpt));
  EXPECT_FALSE(MatchHardDriveNode(nullptr, node.Get()));
  EXPECT_FALSE(MatchHardDriveNode(node.Get(), nullptr));
}

// --- Prefixes --------------------------------------------------------------------

struct PrefixCase {
  const char *name;
  Bytes prefix, path;
  bool isPrefix;
};

void PrintTo(const PrefixCase &c, std::ostream *os) { *os << c.name; }

class Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Prefix, ComparesTheNodesBeforeTheEnd) {
  ExactPath prefix(GetParam().prefix);
  ExactPath whole(GetParam().path);
  EXPECT_EQ(IsPrefixPath(prefix.Get(), whole.Get()), GetParam().isPrefix ? TRUE : FALSE);
}

const Bytes Usb = sim::Path({Root, path::Pci(0x14, 0), UsbNode});
const Bytes UsbPartition = sim::Extend(Usb, {path::HardDriveMbr(1, 2048, 0x1000, 0xCAFE0001)});

INSTANTIATE_TEST_SUITE_P(
    Paths, Prefix,
    ::testing::Values(
        PrefixCase{"equal", UsbPartition, UsbPartition, true},
        PrefixCase{"whole device before its partition", Usb, UsbPartition, true},
        PrefixCase{"End Entire only", path::EndEntire(), UsbPartition, true},
        PrefixCase{"longer than the path", UsbPartition, Usb, false},
        PrefixCase{"one byte differs", sim::Path({Root, path::Pci(0x14, 1), UsbNode}), UsbPartition, false},
        PrefixCase{"path is End Entire only", Usb, path::EndEntire(), false},
        PrefixCase{"ill-formed prefix", Cat({RawNode(1, 1, 3, 0), path::EndEntire()}), UsbPartition, false},
        PrefixCase{"ill-formed path", path::EndEntire(), Cat({RawNode(1, 1, 0, 0), path::EndEntire()}), false}));

TEST(PrefixNull, IsNoPrefix) {
  ExactPath p(Usb);
  EXPECT_FALSE(IsPrefixPath(nullptr, p.Get()));
  EXPECT_FALSE(IsPrefixPath(p.Get(), nullptr));
}

// --- Resolution ----------------------------------------------------------------------

// The platform of a resolution case: what it built, so a case can name the
// path it expects.
struct Devices {
  sim::Disk nvme, sata, usb;
  sim::NetworkDevice net;
};

struct ResolveCase {
  const char *name;
  std::function<Bytes(const Devices &)> option;
  // The resolved path; nullopt: nothing resolves.
  std::function<std::optional<Bytes>(const Devices &)> resolved;
};

void PrintTo(const ResolveCase &c, std::ostream *os) { *os << c.name; }

class Resolve : public sim::SimulatorTest, public ::testing::WithParamInterface<ResolveCase> {
 protected:
  Devices Build() {
    Devices d;
    // A BlockIo handle without a device path comes first: it is skipped.
    sim.InstallProtocol(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, sim::NewBlockIo(sim, false, false));
    // So are the first two file-system handles: one has no device path, the
    // other a device path protocol whose interface is NULL.
    sim.InstallProtocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sim::NewFileSystem(sim));
    EFI_HANDLE nullPath = sim.InstallProtocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sim::NewFileSystem(sim));
    sim.InstallProtocol(nullPath, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
    sim::NvmeDiskLayout nvme;
    nvme.partitions = {sim::PartitionLayout{1, 2048, 0x1000, true, GuidA, 0, true},
                       sim::PartitionLayout{2, 0x2000, 0x1000, true, GuidB, 0, true}};
    d.nvme = sim::AddNvmeDisk(sim, nvme);
    sim::SataDiskLayout sata;
    sata.partitions = {sim::PartitionLayout{1, 63, 0x1000, false, {}, 0x5A7A0001, false},
                       sim::PartitionLayout{2, 0x2000, 0x1000, false, {}, 0x5A7A0001, true}};
    d.sata = sim::AddSataDisk(sim, sata);
    d.usb = sim::AddUsbStick(sim, {});
    sim::NetworkLayout net;
    net.fileSystemFile = u"\\ram.img";
    d.net = sim::AddNetworkDevice(sim, net);
    return d;
  }
};

TEST_P(Resolve, GivesTheFirmwaresPath) {
  sim::AttachServiceTables(sim);
  Devices devices = Build();
  Bytes option = GetParam().option(devices);
  LoadOptionRecord record{};
  record.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(option.data());
  EFI_DEVICE_PATH_PROTOCOL *resolved = ResolveBootDevicePath(&record);
  std::optional<Bytes> expected = GetParam().resolved(devices);
  if (!expected) {
    EXPECT_EQ(resolved, nullptr);
    return;
  }
  ASSERT_NE(resolved, nullptr) << sim.CallLogText();
  ASSERT_TRUE(sim.IsLive(resolved));  // a pool copy the caller owns
  ASSERT_EQ(sim.FindAllocation(resolved)->size, expected->size());
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(resolved);
  EXPECT_EQ(Bytes(bytes, bytes + expected->size()), *expected);
  PoolFree(resolved);
}

std::function<std::optional<Bytes>(const Devices &)> Nothing() {
  return [](const Devices &) { return std::nullopt; };
}

INSTANTIATE_TEST_SUITE_P(
    Options, Resolve,
    ::testing::Values(
        ResolveCase{"legacy BBS entry is copied as it is",
                    [](const Devices &) { return sim::Path({path::Bbs(2, 0, "SATA HDD")}); },
                    [](const Devices &) { return sim::Path({path::Bbs(2, 0, "SATA HDD")}); }},
        ResolveCase{"another BBS subtype is copied too",
                    [](const Devices &) {
                      return sim::Path({path::Node(5, 2, {2, 0})});
                    },
                    [](const Devices &) {
                      return sim::Path({path::Node(5, 2, {2, 0})});
                    }},
        ResolveCase{"short-form GPT, partition number ignored",
                    [](const Devices &) { return sim::Path({path::HardDriveGpt(9, 0, 0, GuidB)}); },
                    [](const Devices &d) { return d.nvme.partitionPaths[1]; }},
        ResolveCase{"short-form MBR: the first handle with the signature wins",
                    [](const Devices &) { return sim::Path({path::HardDriveMbr(2, 0x2000, 0x1000, 0x5A7A0001)}); },
                    [](const Devices &d) { return d.sata.partitionPaths[0]; }},
        ResolveCase{"short-form MBR of the USB stick",
                    [](const Devices &) { return sim::Path({path::HardDriveMbr(1, 2048, 0x40000, 0xCAFE0001)}); },
                    [](const Devices &d) { return d.usb.partitionPaths[0]; }},
        ResolveCase{"short-form with no matching partition",
                    [](const Devices &) { return sim::Path({path::HardDriveMbr(1, 0, 0, 0x0BADBEEF)}); }, Nothing()},
        ResolveCase{"whole USB device resolves to its file system", [](const Devices &d) { return d.usb.diskPath; },
                    [](const Devices &d) { return d.usb.volumePath; }},
        ResolveCase{"full partition path resolves to itself", [](const Devices &d) { return d.nvme.partitionPaths[1]; },
                    [](const Devices &d) { return d.nvme.partitionPaths[1]; }},
        ResolveCase{"network path resolves to the volume below it", [](const Devices &d) { return d.net.ipv4Path; },
                    [](const Devices &d) { return d.net.volumePath; }},
        ResolveCase{"a file node after the partition matches no volume",
                    [](const Devices &d) {
                      return sim::Extend(d.nvme.partitionPaths[0], {path::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
                    },
                    Nothing()},
        ResolveCase{"a device with no file system", [](const Devices &d) { return d.sata.partitionPaths[0]; },
                    Nothing()},
        // A prefix of every path: the first file system that has a device
        // path, past the two that have none.
        ResolveCase{"an End Entire node alone", [](const Devices &) { return path::EndEntire(); },
                    [](const Devices &d) { return d.nvme.partitionPaths[0]; }}));

TEST_F(Resolve, NoHandlesResolveNothing) {
  sim::AttachServiceTables(sim);
  for (const Bytes &option : {sim::Path({HdGpt}), sim::Path({Root, path::Pci(0x14, 0), UsbNode})}) {
    LoadOptionRecord record{};
    record.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(option.data()));
    EXPECT_EQ(ResolveBootDevicePath(&record), nullptr);
  }
}

TEST_F(Resolve, BootVolumeIsTheFileSystemOnThePath) {
  sim::AttachServiceTables(sim);
  Devices d = Build();
  struct VolumeCase {
    Bytes path;
    EFI_HANDLE volume;
  };
  const VolumeCase cases[] = {{d.nvme.partitionPaths[1], d.nvme.partitions[1]},
                              {sim::Extend(d.usb.volumePath, {path::FilePath(u"\\x")}), d.usb.volume},
                              {d.sata.partitionPaths[0], nullptr},
                              {d.nvme.diskPath, nullptr}};
  for (const VolumeCase &c : cases) {
    ExactPath p(c.path);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = LocateBootVolumeHandle(p.Get(), &handle);
    if (c.volume == nullptr) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(handle, c.volume);
    }
  }
}

}  // namespace
