// The boot-device alert end to end: each boot loads the driver through its
// image entry into a fresh simulated platform, signals ReadyToBoot, and looks
// at what the management channel received and what "PetAlertCfg" holds. The
// non-volatile variables carry over from one boot of a story to the next.
// The fault sweeps run a boot with the Nth allocation, GetVariable or
// SetVariable call failing, for every N the boot reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootalert/Alert.h"
#include "bootalert/AlertOracle.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

// --- Messages and records ------------------------------------------------------------

using alert_oracle::Changed;
using alert_oracle::Record;
using alert_oracle::Same;

// --- Platforms --------------------------------------------------------------------------

using Setup = std::function<void(sim::Simulator &)>;

// The partition that Nvme() builds carries this GUID, and so do ShortGpt and NvmePartition. One
// boot option therefore finds whichever NVMe disk is fitted, which lets the "disk replaced" story
// change the disk and leave the option alone.
constexpr EFI_GUID EspGuid = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr UINT32 SataSignature = 0x5A7A0001;

// The strings are captured by value because the returned closure runs much later, inside RunBoot,
// on a simulator that does not exist yet when the story table is built.
Setup Nvme(const std::string &model, const std::string &serial) {
  return [=](sim::Simulator &s) {
    sim::NvmeDiskLayout layout;
    layout.model = model;
    layout.serial = serial;
    layout.partitions = {sim::PartitionLayout{1, 2048, 0x100000, true, EspGuid, 0, true}};
    sim::AddNvmeDisk(s, layout);
  };
}
// Two MBR partitions of one disk, both with a file system.
Setup Sata(const std::string &model, const std::string &serial, EFI_STATUS identifyStatus = EFI_SUCCESS) {
  return [=](sim::Simulator &s) {
    sim::SataDiskLayout layout;
    layout.model = model;
    layout.serial = serial;
    // A failing status here makes the identity unreadable, not the disk absent: the boot still
    // counts as a hard disk boot, but with an empty identity. After a boot with a readable
    // identity that shows as a change.
    layout.identifyStatus = identifyStatus;
    // Both partitions share one disk signature, so the signature alone does not tell them apart.
    // The last flag gives the partition a file system.
    layout.partitions = {sim::PartitionLayout{1, 63, 0x1000, false, {}, SataSignature, true},
                         sim::PartitionLayout{2, 0x2000, 0x1000, false, {}, SataSignature, true}};
    sim::AddSataDisk(s, layout);
  };
}
Setup UsbStick() {
  return [](sim::Simulator &s) { sim::AddUsbStick(s, {}); };
}
// A NIC with a volume mounted at .../IPv4/FilePath(\ipxe.img), and, with
// `ipVolume`, a file system on the IPv4 handle itself.
Setup Network(bool ipVolume = false) {
  return [=](sim::Simulator &s) {
    sim::NetworkLayout layout;
    layout.fileSystemFile = u"\\ipxe.img";
    sim::NetworkDevice net = sim::AddNetworkDevice(s, layout);
    // The same Ipv4Path then ends at a handle that is itself a volume, and the network story
    // expects kind 127 for it. Without this file system it expects kind 1, found through the
    // volume below the IPv4 node.
    if (ipVolume) s.InstallProtocol(net.ipv4, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sim::NewFileSystem(s));
  };
}
Setup OptionBytes(const Bytes &option) {
  // The number must stay equal to the one RunBoot passes to SetBootCurrent. With another number
  // the driver would look up an option that was not set here.
  return [=](sim::Simulator &s) { sim::SetBootOption(s, 1, option); };
}
Setup Option(const Bytes &devicePath) { return OptionBytes(sim::LoadOption(u"Boot option", devicePath, {0x4F, 0x44})); }
// Boot#### variables are non-volatile: an option of an earlier boot stays
// unless removed.
Setup NoOption() {
  return [](sim::Simulator &s) { s.Variables().Remove(sim::BootOptionName(1), EFI_GLOBAL_VARIABLE_GUID); };
}
Setup NoBootCurrent() {
  // This works because RunBoot sets BootCurrent before it runs the platform setups, so the removal
  // comes last.
  return [](sim::Simulator &s) { s.Variables().Remove(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID); };
}

// With number 7 and an extent of 0 against partition 1 at block 2048, nothing but the GUID can
// lead to the volume.
const Bytes ShortGpt = sim::Path({path::HardDriveGpt(7, 0, 0, EspGuid)});  // partition number and extent differ
// Number, start and size are those of the second partition that Sata() creates, so these values
// have to change together with that layout.
const Bytes ShortMbr = sim::Path({path::HardDriveMbr(2, 0x2000, 0x1000, SataSignature)});
const Bytes UsbDevice = sim::Path({path::PciRoot(0), path::Pci(0x14, 0), path::Usb(1, 0)});
const Bytes Ipv4Path =
    sim::Path({path::PciRoot(0), path::Pci(0x03, 0), path::Mac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 1), path::Ipv4()});
const Bytes Ipv4File = sim::Extend(Ipv4Path, {path::FilePath(u"\\ipxe.img")});
// The nodes before the partition have to agree with where sim::AddNvmeDisk places the disk. The
// "full path option" boot expects this path to reach the same identity as ShortGpt does.
const Bytes NvmePartition =
    sim::Path({path::PciRoot(0), path::Pci(0x04, 0), path::Nvme(1), path::HardDriveGpt(1, 2048, 0x100000, EspGuid)});
// The driver classifies a BBS path by its device type and skips the volume lookup for it. A legacy
// hard disk is thus reported as kind 2 with an empty identity, even when an NVMe disk is present.
const Bytes LegacyDisk = sim::Path({path::Bbs(BBS_TYPE_HARDDRIVE, 0, "SATA: WDC")});

// An identity is the model, an underscore and the serial, both trimmed of surrounding spaces: "
// WDC WD10EZEX " and "   WD-WCC6Y0123456  " give "WDC WD10EZEX_WD-WCC6Y0123456".
const std::string NvmeA = "NVME A_SNA01";
const std::string NvmeB = "NVME B_SNB02";
const std::string SataId = "SATA DISK_SATA0001";

// --- One boot -------------------------------------------------------------------------------

// What a boot sends and writes. sent: the 18 bytes, nullopt for no message;
// written: the record this boot stores, nullopt when "PetAlertCfg" must be
// left as it was.
struct Outcome {
  std::optional<Bytes> sent;
  std::optional<Bytes> written;
};
// The outcome when the driver gives up before ReportBootDevice, because the option cannot be read
// or its path leads to no volume. Neither the message nor the record may then be touched.
const Outcome Nothing = {std::nullopt, std::nullopt};

// One row of a story: the setups that build the platform, run in the order given, and what the
// boot must send and store. Channel and WriteFails return altered copies, so they can be chained
// onto B() inside the table.
struct Boot {
  std::string what;
  std::vector<Setup> platform;
  Outcome expected;
  // Bits outside 0x180 hold the message back. A word of 0x180 lets it through, while 0x181 leaves
  // bit 0 set after masking and nothing is sent. The record is stored in both cases, since the
  // driver ignores whether the message went out.
  std::optional<UINT32> channel = 0;    // the status word; nullopt: no ManagementChannelProtocol
  EFI_STATUS writeFault = EFI_SUCCESS;  // "PetAlertCfg" cannot be written

  Boot Channel(std::optional<UINT32> word) const {
    Boot b = *this;
    b.channel = word;
    return b;
  }
  // A boot given a write fault needs nullopt as its expected record. BootAfterBoot looks at
  // expected.written first and would otherwise demand a completed write.
  Boot WriteFails(EFI_STATUS status) const {
    Boot b = *this;
    b.writeFault = status;
    return b;
  }
};

Boot B(std::string what, std::vector<Setup> platform, std::optional<Bytes> sent, std::optional<Bytes> written) {
  return Boot{std::move(what), std::move(platform), Outcome{std::move(sent), std::move(written)}};
}

// Everything a test may look at after a boot, copied out of the simulator because that is
// destroyed when RunBoot returns.
struct Observed {
  std::vector<sim::ManagementSend> sends;
  std::optional<sim::Variable> before, after;  // "PetAlertCfg"
  // Taken from the call log, so refused calls are listed too. That is how a test tells a write
  // that was tried and refused from one that was not tried.
  std::vector<std::string> recordWrites;       // arguments of every SetVariable of it
  std::vector<std::string> getVariableNames;   // in call order
  std::vector<std::string> setVariableNames;   // in call order
  uint64_t allocationAttempts = 0;
  sim::VariableStore next;  // what the next boot finds
};

// Returns a copy, not the pointer into the store: the "before" snapshot must keep its old content
// while the driver rewrites the variable.
std::optional<sim::Variable> RecordIn(const sim::VariableStore &store) {
  const sim::Variable *v = store.Find(PetAlertCfgName, PetAlertCfgGuid);
  return v == nullptr ? std::nullopt : std::optional<sim::Variable>(*v);
}

// Boots once on `nvram`; `arm` may set fault plans just before the load.
// Every boot, faults or not, must load, leak nothing and misuse nothing.
Observed RunBoot(const sim::VariableStore &nvram, const Boot &boot, const Setup &arm = nullptr) {
  sim::Simulator sim;
  // The stored variables go in first, because SetBootCurrent and the platform setups then add to
  // or remove from them. Assigning them later would undo that work.
  sim.Variables() = nvram;
  sim::PublishPolicyHob(sim, 1);
  sim::SetBootCurrent(sim, 1);
  sim::ManagementChannelModel *channel = nullptr;
  if (boot.channel) {
    channel = &sim::InstallManagementChannel(sim);
    channel->statusWord = *boot.channel;
  }
  for (const Setup &setup : boot.platform) setup(sim);
  // The plan applies from the first matching call on and is limited to "PetAlertCfg", so writes of
  // other variables still succeed during the boot.
  if (boot.writeFault != EFI_SUCCESS) {
    sim.FailService("SetVariable", sim::FaultPlan::From(1, boot.writeFault).ForVariable(PetAlertCfgName));
  }
  if (arm) arm(sim);

  Observed o;
  // Read after the setups and before the load, so that any difference from "after" is the driver's
  // doing.
  o.before = RecordIn(sim.Variables());
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  sim.SignalReadyToBoot();
  EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));

  if (channel != nullptr) o.sends = channel->sends;
  o.after = RecordIn(sim.Variables());
  for (const sim::Call &call : sim.Calls()) {
    // The arguments of a variable call start with the name, followed by a space: "PetAlertCfg
    // A5DABCF0-... attributes=0x3 size=67" yields "PetAlertCfg". With no space in the text, find
    // returns npos and substr keeps the whole string.
    const std::string name = call.args.substr(0, call.args.find(' '));
    if (call.service == "GetVariable") o.getVariableNames.push_back(name);
    if (call.service != "SetVariable") continue;
    o.setVariableNames.push_back(name);
    if (name == "PetAlertCfg") o.recordWrites.push_back(call.args);
  }
  o.allocationAttempts = sim.AllocationAttempts();
  // Carries over what survives a reset. Handing this store to the next RunBoot is what joins
  // separate simulators into one story.
  o.next = sim.NextBootVariables();
  return o;
}

// What holds for every boot, whatever failed in it: at most one message,
// sent with the fixed arguments; "PetAlertCfg" written only whole.
void ExpectSound(const Observed &o) {
  // One is an upper limit here, not a requirement, since a boot with a fault or without a usable
  // option may send nothing. Whether a message was due is for Matches to decide.
  EXPECT_LE(o.sends.size(), 1u);
  for (const sim::ManagementSend &s : o.sends) {
    EXPECT_EQ(s.channel, 0u);
    EXPECT_EQ(s.length, 18u);
    EXPECT_EQ(s.message.size(), 18u);
    EXPECT_EQ(s.retries, 1);
    EXPECT_EQ(s.mode, 2);
  }
  // A record of other attributes is deleted first, then written.
  const bool foreign = o.before && o.before->attributes != PetAlertCfgAttributes;
  // Works on a copy so that the permitted delete can be struck out. What remains must be at most
  // one call, and that call must be the full write with attributes 3 and 67 bytes. A delete of a
  // record with the driver's own attributes is not struck out and fails the check.
  std::vector<std::string> writes = o.recordWrites;
  if (foreign && !writes.empty() &&
      writes[0] == "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x0 size=0") {
    writes.erase(writes.begin());
  }
  EXPECT_LE(writes.size(), 1u);
  for (const std::string &w : writes) {
    EXPECT_EQ(w, "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67");
  }
  // True when the variable is absent both before and after, or present both times with equal data
  // and attributes. The has_value comparison comes first, so "before" is dereferenced only when
  // both exist.
  bool untouched = o.before.has_value() == o.after.has_value() &&
                   (!o.after || (o.after->data == o.before->data && o.after->attributes == o.before->attributes));
  if (foreign && !o.after) untouched = true;  // deleted, and the write then refused
  // Any change must leave a complete record: a first boot goes from no variable to one of 67 bytes
  // with attributes 3. A record that vanished fails at the ASSERT, which also keeps the next two
  // lines from dereferencing an empty optional.
  if (!untouched) {
    ASSERT_TRUE(o.after.has_value());
    EXPECT_EQ(o.after->data.size(), 67u);
    EXPECT_EQ(o.after->attributes, 3u);
  }
}

::testing::AssertionResult Matches(const Observed &o, const Outcome &e) {
  // The result is returned, not asserted, because the allocation sweep tries one boot against
  // several outcomes and a mismatch with some of them is normal. The text in a failure reaches the
  // log only through EXPECT_TRUE.
  if (e.sent) {
    if (o.sends.size() != 1) return ::testing::AssertionFailure() << o.sends.size() << " messages sent, expected 1";
    if (o.sends[0].message != *e.sent) {
      return ::testing::AssertionFailure() << "message " << ::testing::PrintToString(o.sends[0].message)
                                           << ", expected " << ::testing::PrintToString(*e.sent);
    }
  } else if (!o.sends.empty()) {
    return ::testing::AssertionFailure() << "a message was sent: " << ::testing::PrintToString(o.sends[0].message);
  }
  if (e.written) {
    // Counts the full writes by adding the bool as 0 or 1. The delete of a foreign record logs
    // "attributes=0x0 size=0" and is not counted. Since refused calls are logged as well, the
    // stored data is compared afterwards.
    size_t whole = 0;
    for (const std::string &w : o.recordWrites) whole += w.find(" attributes=0x3 size=67") != std::string::npos;
    if (whole != 1 || !o.after) return ::testing::AssertionFailure() << "the record was not written";
    if (o.after->data != *e.written) {
      return ::testing::AssertionFailure() << "record " << ::testing::PrintToString(o.after->data) << ", expected "
                                           << ::testing::PrintToString(*e.written);
    }
    if (o.after->attributes != PetAlertCfgAttributes) {
      return ::testing::AssertionFailure() << "attributes " << o.after->attributes;
    }
  } else {
    // Compares presence and data; a change of attributes alone is caught by ExpectSound, which is
    // why the tests call both.
    bool same = o.before.has_value() == o.after.has_value() && (!o.after || o.after->data == o.before->data);
    if (!same) return ::testing::AssertionFailure() << "the record changed";
  }
  return ::testing::AssertionSuccess();
}

// --- Stories --------------------------------------------------------------------------------

struct Story {
  const char *name;
  std::optional<Bytes> nvram;  // "PetAlertCfg" before the first boot; nullopt: none
  std::vector<Boot> boots;
};

// GoogleTest finds this overload through the namespace of Story and prints the name where it would
// otherwise dump the object's bytes. It must stay in the same namespace as the type.
void PrintTo(const Story &s, std::ostream *os) { *os << s.name; }

// Stores the record with the driver's own attributes, so the driver takes it for its own history.
// With other attributes it would delete the variable and start anew, and the stored kinds would
// not matter.
sim::VariableStore NvramWith(const std::optional<Bytes> &record) {
  sim::VariableStore nvram;
  if (record) nvram.Set(PetAlertCfgName, PetAlertCfgGuid, PetAlertCfgAttributes, *record);
  return nvram;
}

class Stories : public ::testing::TestWithParam<Story> {};

// Runs the boots of a story in order, each on the variables the one before left behind. After a
// mismatch the later boots still run, so one failure can bring others after it; the first trace is
// the one to read.
TEST_P(Stories, BootAfterBoot) {
  sim::VariableStore nvram = NvramWith(GetParam().nvram);
  for (const Boot &boot : GetParam().boots) {
    SCOPED_TRACE(boot.what);
    Observed o = RunBoot(nvram, boot);
    ExpectSound(o);
    EXPECT_TRUE(Matches(o, boot.expected));
    if (boot.expected.written) {
      // Counts SetVariable calls for all variables, not just the record, so an extra write of
      // anything else fails here as well.
      EXPECT_EQ(o.setVariableNames.size(), 1u);
    } else if (boot.writeFault != EFI_SUCCESS) {
      EXPECT_EQ(o.recordWrites.size(), 1u);  // tried, and refused
    } else {
      EXPECT_TRUE(o.setVariableNames.empty());  // no SetVariable at all
    }
    // Boot0001 is carried along with the record, which is why a boot that needs the option absent
    // has to remove it with NoOption().
    nvram = o.next;
  }
}

// A stored record that reads back unchanged if taken for whole: kind 2 and
// the identity of the disk that boots.
Bytes ShortRecordOf(const std::string &identity) {
  Bytes r = Record(1, 1, 1, identity);
  // At 66 bytes the record is one short of its layout. The lost byte lies at the end of the
  // identity field, well past the 12 characters of NvmeA, so the identity still compares equal. A
  // driver that ignored the size would see the same disk and write nothing; the story expects a
  // write with kinds 2, 2, 2.
  r.resize(66);
  return r;
}

// Kinds in the table: 1 is a network volume, 2 a hard disk, 3 a USB stick or BBS CD-ROM, 127 none
// of these. A change shifts the history. With 2, 3, 1 stored and another hard disk booting, the
// message carries the new 2 and the stored 2 and 3, the record becomes 2, 2, 3, and the 1 drops
// out. An empty identity written over a longer one ends it at its first byte and leaves the rest,
// hence the old identity as the fifth argument of Record.
INSTANTIATE_TEST_SUITE_P(
    Alert, Stories,
    ::testing::Values(
        Story{"NVMe disk, the same disk again",
              std::nullopt,
              {B("first boot", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), Record(2, 2, 2, NvmeA)),
               B("same disk", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), std::nullopt),
               B("full path option", {Nvme("NVME A", "SNA01"), Option(NvmePartition)}, Same(), std::nullopt)}},
        Story{"disk replaced",
              Record(2, 3, 1, NvmeA),
              {B("another disk", {Nvme("NVME B", "SNB02"), Option(ShortGpt)}, Changed(2, 2, 3), Record(2, 2, 3, NvmeB)),
               B("the new disk again", {Nvme("NVME B", "SNB02"), Option(ShortGpt)}, Same(), std::nullopt),
               B("serial differs only", {Nvme("NVME B", "SNB03"), Option(ShortGpt)}, Changed(2, 2, 2),
                 Record(2, 2, 2, "NVME B_SNB03"))}},
        Story{"USB stick after a hard disk, and again",
              std::nullopt,
              {B("SATA", {Sata("SATA DISK", "SATA0001"), Option(ShortMbr)}, Same(), Record(2, 2, 2, SataId)),
               B("USB stick", {Sata("SATA DISK", "SATA0001"), UsbStick(), Option(UsbDevice)}, Changed(3, 2, 2),
                 Record(3, 2, 2, "", SataId)),
               B("same stick", {UsbStick(), Option(UsbDevice)}, Changed(3, 3, 2), Record(3, 3, 2, "", SataId)),
               B("back to SATA", {Sata("SATA DISK", "SATA0001"), Option(ShortMbr)}, Changed(2, 3, 3),
                 Record(2, 3, 3, SataId))}},
        Story{"SATA disk through DiskInfo",
              std::nullopt,
              {B("spaces around byte-swapped strings", {Sata("  WDC WD10EZEX ", "   WD-WCC6Y0123456  "), Option(ShortMbr)},
                 Same(), Record(2, 2, 2, "WDC WD10EZEX_WD-WCC6Y0123456")),
               B("same disk", {Sata("  WDC WD10EZEX ", "   WD-WCC6Y0123456  "), Option(ShortMbr)}, Same(),
                 std::nullopt),
               B("identity unreadable", {Sata("WDC", "X", EFI_DEVICE_ERROR), Option(ShortMbr)}, Changed(2, 2, 2),
                 Record(2, 2, 2, "", "WDC WD10EZEX_WD-WCC6Y0123456"))}},
        Story{"legacy BBS hard drive",
              std::nullopt,
              {B("first boot", {Option(LegacyDisk)}, Same(), Record(2, 2, 2, "")),
               B("again: stored identity empty too", {Option(LegacyDisk)}, Same(), std::nullopt),
               B("NVMe", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Changed(2, 2, 2), Record(2, 2, 2, NvmeA)),
               B("BBS after NVMe", {Nvme("NVME A", "SNA01"), Option(LegacyDisk)}, Changed(2, 2, 2),
                 Record(2, 2, 2, "", NvmeA)),
               B("BBS CD-ROM", {Option(sim::Path({path::Bbs(BBS_TYPE_CDROM)}))}, Changed(3, 2, 2),
                 Record(3, 2, 2, "", NvmeA))}},
        Story{"network boot",
              Record(2, 2, 2, NvmeA),
              {B("volume below the IPv4 node", {Network(), Option(Ipv4Path)}, Changed(1, 2, 2), Record(1, 2, 2, "", NvmeA)),
               B("the file path itself", {Network(), Option(Ipv4File)}, Changed(1, 1, 2), Record(1, 1, 2, "", NvmeA)),
               B("MAC and IPv4 only", {Network(true), Option(Ipv4Path)}, Changed(127, 1, 1),
                 Record(127, 1, 1, "", NvmeA))}},
        Story{"short-form HD() by GPT and by MBR",
              std::nullopt,
              {B("GPT partition GUID", {Sata("SATA DISK", "SATA0001"), Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(),
                 Record(2, 2, 2, NvmeA)),
               B("MBR disk signature", {Nvme("NVME A", "SNA01"), Sata("SATA DISK", "SATA0001"), Option(ShortMbr)},
                 Changed(2, 2, 2), Record(2, 2, 2, SataId))}},
        Story{"options that name no device",
              Record(3, 2, 1, "OLD_1"),
              {B("BootCurrent absent", {Nvme("NVME A", "SNA01"), Option(ShortGpt), NoBootCurrent()}, std::nullopt,
                 std::nullopt),
               B("option absent", {Nvme("NVME A", "SNA01"), NoOption()}, std::nullopt, std::nullopt),
               B("file path list length 0",
                 {Nvme("NVME A", "SNA01"), OptionBytes([] {
                    sim::LoadOptionLayout layout;
                    layout.paths = {ShortGpt};
                    // The path bytes are still in the option, but its header declares none of
                    // them. The driver must go by the declared length and not find ShortGpt behind
                    // it.
                    layout.filePathListLength = 0;
                    return sim::BuildLoadOption(layout);
                  }())},
                 std::nullopt, std::nullopt),
               B("node shorter than its header",
                 {Nvme("NVME A", "SNA01"), OptionBytes([] {
                    sim::LoadOptionLayout layout;
                    // The third and fourth byte are the node's length, low byte first: 2, where
                    // the header alone takes 4. The next node is a proper end node, so a walk that
                    // trusted the length would step into the middle of this one.
                    layout.paths = {Bytes{0x04, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}};
                    return sim::BuildLoadOption(layout);
                  }())},
                 std::nullopt, std::nullopt),
               B("no such partition", {Nvme("NVME A", "SNA01"), Option(sim::Path({path::HardDriveGpt(1, 0, 0, {})}))},
                 std::nullopt, std::nullopt),
               B("a file beyond the volume",
                 {Nvme("NVME A", "SNA01"), Option(sim::Extend(NvmePartition, {path::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}))},
                 std::nullopt, std::nullopt),
               B("partition without a file system", {Sata("SATA DISK", "SATA0001"), [](sim::Simulator &s) {
                   sim::SataDiskLayout layout;
                   // Places this disk at a PCI device number chosen here, as the platform already
                   // holds the disk that Sata() added.
                   layout.pciDevice = 0x17;
                   // Number, start and size equal those of the first partition Sata() creates; the
                   // signature is what sets it apart. That other partition has a file system, so
                   // the expected silence also shows that the driver does not settle for a similar
                   // volume.
                   layout.partitions = {sim::PartitionLayout{1, 63, 0x1000, false, {}, 0x00C0FFEE, false}};
                   sim::AddSataDisk(s, layout);
                 }, Option(sim::Path({path::HardDriveMbr(1, 63, 0x1000, 0x00C0FFEE)}))},
                 std::nullopt, std::nullopt)}},
        Story{"status words",
              std::nullopt,
              {B("0", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), Record(2, 2, 2, NvmeA)).Channel(0),
               B("0x80", {UsbStick(), Option(UsbDevice)}, Changed(3, 2, 2), Record(3, 2, 2, "", NvmeA)).Channel(0x80),
               B("0x100", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Changed(2, 3, 2), Record(2, 3, 2, NvmeA))
                   .Channel(0x100),
               B("0x180", {UsbStick(), Option(UsbDevice)}, Changed(3, 2, 3), Record(3, 2, 3, "", NvmeA)).Channel(0x180),
               B("0x200: not sent, still stored", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, std::nullopt,
                 Record(2, 3, 2, NvmeA))
                   .Channel(0x200),
               B("0x200, same disk", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, std::nullopt, std::nullopt)
                   .Channel(0x200),
               B("0x181", {UsbStick(), Option(UsbDevice)}, std::nullopt, Record(3, 2, 3, "", NvmeA)).Channel(0x181)}},
        Story{"no ManagementChannelProtocol",
              std::nullopt,
              {B("NVMe", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, std::nullopt, Record(2, 2, 2, NvmeA))
                   .Channel(std::nullopt),
               B("USB", {UsbStick(), Option(UsbDevice)}, std::nullopt, Record(3, 2, 2, "", NvmeA)).Channel(std::nullopt)}},
        Story{"stored record of 68 bytes",
              Bytes(68, 0x02),
              {B("rewritten as a first boot", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(),
                 Record(2, 2, 2, NvmeA)),
               B("then read back", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), std::nullopt)}},
        Story{"stored record shorter than 67 bytes",
              ShortRecordOf(NvmeA),
              {B("treated as unreadable", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), Record(2, 2, 2, NvmeA))}},
        Story{"SetVariable failing",
              std::nullopt,
              {B("message goes out, nothing stored", {UsbStick(), Option(UsbDevice)}, Changed(3, 3, 3), std::nullopt)
                   .WriteFails(EFI_DEVICE_ERROR),
               B("next boot is a first boot again", {UsbStick(), Option(UsbDevice)}, Changed(3, 3, 3),
                 Record(3, 3, 3, ""))}}));

// An operating system creates "PetAlertCfg" with runtime access before the
// driver ever wrote it, with a history that would make the next NVMe boot
// look unchanged. The driver deletes it and starts its own history; from
// then on the record is out of the operating system's reach.
TEST(ForeignRecord, PlantedAtRuntimeIsReplacedAndStaysOurs) {
  // Comes to 7, the driver's 3 plus runtime access. A variable created after ExitBootServices
  // needs that bit, so a record planted by an operating system cannot have the driver's
  // attributes.
  constexpr UINT32 Planted = PetAlertCfgAttributes | EFI_VARIABLE_RUNTIME_ACCESS;
  // Plays the operating system between two boots: takes the stored variables, makes one
  // SetVariable call at runtime and returns what the next boot finds. The status goes out through
  // the pointer because the return value is the store.
  auto osWrites = [](const sim::VariableStore &nvram, UINT32 attributes, const Bytes &data, EFI_STATUS *status) {
    sim::Simulator os;
    os.Variables() = nvram;
    // Must come before the write. Until boot services end, a variable without runtime access is
    // still within reach, and the refusals expected further down would not occur.
    os.ExitBootServices();
    *status =
        os.RuntimeServices()->SetVariable(PetAlertCfgName, &PetAlertCfgGuid, attributes, data.size(), data.data());
    return os.NextBootVariables();
  };
  EFI_STATUS status = EFI_SUCCESS;
  // The identity is that of the disk about to boot. A driver that believed this record would send
  // the same message as on a first boot but store nothing, so the write is what tells the two
  // apart.
  const Bytes forged = Record(2, 3, 1, NvmeA);
  sim::VariableStore nvram = osWrites(sim::VariableStore{}, Planted, forged, &status);
  ASSERT_EQ(status, EFI_SUCCESS);

  const Boot nvme = B("NVMe", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), Record(2, 2, 2, NvmeA));
  Observed o = RunBoot(nvram, nvme);
  ExpectSound(o);
  EXPECT_TRUE(Matches(o, nvme.expected));
  ASSERT_TRUE(o.before.has_value());
  EXPECT_EQ(o.before->attributes, Planted);
  // The order matters: a write with attributes 3 over a variable that has 7 is refused, so the
  // delete has to go first.
  EXPECT_EQ(o.recordWrites,
            (std::vector<std::string>{"PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x0 size=0",
                                      "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67"}));

  // The operating system can neither replace the record nor delete it now.
  sim::VariableStore after = osWrites(o.next, Planted, forged, &status);
  // Runtime access is asked for on a name that exists without it, and differing attributes are
  // refused.
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  // Size 0 asks for deletion, but at runtime a boot-service variable is not visible, so the answer
  // is "not found". The returned store is dropped, as the next boot continues from "after".
  osWrites(after, 0, {}, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  Observed again = RunBoot(after, B("same disk", {Nvme("NVME A", "SNA01"), Option(ShortGpt)}, Same(), std::nullopt));
  ExpectSound(again);
  EXPECT_TRUE(Matches(again, Outcome{Same(), std::nullopt}));
  EXPECT_TRUE(again.recordWrites.empty());
}

// --- Fault sweeps ---------------------------------------------------------------------------

struct SweepCase {
  // One boot for the fault sweeps, with the outcomes allowed under each kind of fault. The sweeps
  // restart from the same stored record for every fault, so faults do not add up.
  const char *name;
  std::optional<Bytes> nvram;
  Boot boot;  // with the outcome of a boot without faults
  // A boot whose "PetAlertCfg" cannot be read starts the history again.
  Outcome recordUnreadable;
  // Outcomes a failed allocation may also lead to (an identity left unread).
  std::vector<Outcome> alsoAfterAllocation;
};

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

std::vector<SweepCase> SweepCases() {
  // Losing the record replaces the history with the booting kind. For "NVMe replaced" the stored
  // 2, 3, 1 is gone, so the new disk counts as a first boot: the unchanged message and 2, 2, 2. A
  // USB stick still reports a change, now 3, 3, 3, and its record has no remains of SataId because
  // the driver cleared it.
  return {
      {"SATA first boot, optional data",
       std::nullopt,
       B("", {Sata("SATA DISK", "SATA0001"), Option(ShortMbr)}, Same(), Record(2, 2, 2, SataId)),
       {Same(), Record(2, 2, 2, SataId)},
       {{Same(), Record(2, 2, 2, "")}}},
      {"NVMe replaced",
       Record(2, 3, 1, NvmeA),
       B("", {Nvme("NVME B", "SNB02"), Option(ShortGpt)}, Changed(2, 2, 3), Record(2, 2, 3, NvmeB)),
       {Same(), Record(2, 2, 2, NvmeB)},
       {}},
      {"USB stick after SATA",
       Record(2, 2, 2, SataId),
       B("", {Sata("SATA DISK", "SATA0001"), UsbStick(), Option(UsbDevice)}, Changed(3, 2, 2),
         Record(3, 2, 2, "", SataId)),
       {Changed(3, 3, 3), Record(3, 3, 3, "")},
       {}},
      {"network volume",
       std::nullopt,
       B("", {Network(), Option(Ipv4Path)}, Changed(1, 1, 1), Record(1, 1, 1, "")),
       {Changed(1, 1, 1), Record(1, 1, 1, "")},
       {}},
  };
}

class Sweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  // The boot without a fault gives the baseline: how many allocations and which variable calls
  // there are to fail. Its outcome is checked as well, since a wrong baseline would make the sweep
  // meaningless.
  Observed Reference() {
    Observed o = RunBoot(NvramWith(GetParam().nvram), GetParam().boot);
    EXPECT_TRUE(Matches(o, GetParam().boot.expected));
    return o;
  }
  Observed Faulted(const std::string &service, const sim::FaultPlan &plan) {
    // Capturing by reference is enough because RunBoot calls the lambda before it returns.
    return RunBoot(NvramWith(GetParam().nvram), GetParam().boot,
                   [&](sim::Simulator &s) { s.FailService(service, plan); });
  }
};

TEST_P(Sweep, EveryAllocationFailing) {
  const uint64_t total = Reference().allocationAttempts;
  ASSERT_GT(total, 0u);
  // A failed allocation may stop the alert or go unnoticed, but must not produce a third result
  // unless the case lists it. The SATA case lists one: the identity stays unread and a first boot
  // stores it empty.
  std::vector<Outcome> allowed = {Nothing, GetParam().boot.expected};
  allowed.insert(allowed.end(), GetParam().alsoAfterAllocation.begin(), GetParam().alsoAfterAllocation.end());
  size_t runs = 0, nothing = 0;
  // The loop has no upper bound of its own. It ends when a boot makes fewer than n attempts, so
  // the fault did not strike: with 5 allocations, n from 1 to 5 count as runs and n = 6 breaks
  // out. The failing attempt itself is counted, so a boot that gives up at once still reaches n.
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    Observed o = Faulted(sim::AllocationFault, sim::FaultPlan::Once(n));
    if (o.allocationAttempts < n) break;
    runs++;
    ExpectSound(o);
    bool any = false;
    for (const Outcome &e : allowed) any = any || Matches(o, e);
    EXPECT_TRUE(any) << "sent " << o.sends.size() << ", record written " << o.recordWrites.size();
    if (Matches(o, Nothing)) nothing++;
  }
  EXPECT_EQ(runs, total);
  EXPECT_GT(nothing, 0u);  // some allocation on the way was needed
}

TEST_P(Sweep, EveryGetVariableFailing) {
  // The names are in call order, so the entry at n - 1 tells which variable the nth fault will
  // hit.
  const std::vector<std::string> names = Reference().getVariableNames;
  ASSERT_FALSE(names.empty());
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_NOT_FOUND}) {
    for (size_t n = 1; n <= names.size(); n++) {
      const std::string &name = names[n - 1];
      SCOPED_TRACE("GetVariable " + std::to_string(n) + " (" + name + ") fails");
      Observed o = Faulted("GetVariable", sim::FaultPlan::Once(n, status));
      ExpectSound(o);
      // After the fault the boot may end early and make fewer calls than the baseline, so just the
      // calls up to the nth are required to be there.
      ASSERT_GE(o.getVariableNames.size(), n);
      ASSERT_EQ(o.getVariableNames[n - 1], name);
      if (name == "PetAlertCfg") {
        EXPECT_TRUE(Matches(o, GetParam().recordUnreadable));
      } else if (name == "BootCurrent" || name == "Boot0001") {
        // Without BootCurrent or the option itself there is no device to report, so the alert ends
        // before the message and the record.
        EXPECT_TRUE(Matches(o, Nothing));
      } else {
        EXPECT_TRUE(Matches(o, GetParam().boot.expected));
      }
    }
  }
}

TEST_P(Sweep, EverySetVariableFailing) {
  const std::vector<std::string> names = Reference().setVariableNames;
  ASSERT_FALSE(names.empty());
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}) {
    for (size_t n = 1; n <= names.size(); n++) {
      const std::string &name = names[n - 1];
      SCOPED_TRACE("SetVariable " + std::to_string(n) + " (" + name + ") fails");
      Observed o = Faulted("SetVariable", sim::FaultPlan::Once(n, status));
      ExpectSound(o);
      // The full list must match the baseline: a refused write is neither repeated nor allowed to
      // keep the driver from its other writes.
      ASSERT_EQ(o.setVariableNames, names);
      if (name == "PetAlertCfg") {
        // The message went out as without the fault; the record stays as it was.
        EXPECT_TRUE(Matches(o, Outcome{GetParam().boot.expected.sent, std::nullopt}));
      } else {
        EXPECT_TRUE(Matches(o, GetParam().boot.expected));
      }
    }
  }
}

// Each case goes through all three sweeps, so a new entry in SweepCases() needs its outcomes
// worked out for failing allocations, reads and writes alike.
INSTANTIATE_TEST_SUITE_P(Alert, Sweep, ::testing::ValuesIn(SweepCases()));

}  // namespace
