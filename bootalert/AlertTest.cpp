// The alert decision and its delivery, called directly: which PET message
// goes out for a stored record, what is written back, which status the run
// returns, and when the management channel lets a message through.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "bootalert/Alert.h"
#include "bootalert/AlertOracle.h"
#include "bootalert/DriveIdentity.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"
#include "text/Strings.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

using alert_oracle::Changed;
using alert_oracle::Record;
using alert_oracle::Same;

// Any 18 bytes go out as they are.
const Bytes MessageBytes = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                            0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1};

class AlertTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
  const sim::Variable *Stored() const { return sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid); }
  void Store(const Bytes &record) {
    sim.Variables().Set(PetAlertCfgName, PetAlertCfgGuid, PetAlertCfgAttributes, record);
  }
};

// --- The channel -------------------------------------------------------------------

struct StatusCase {
  UINT32 word;
  bool sent;
};

class ChannelStatus : public AlertTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ChannelStatus, OnlyBits7And8MayBeSet) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  channel.statusWord = GetParam().word;
  SendPetMessage(MessageBytes.data());
  EXPECT_EQ(channel.getStatusCalls, 1u);
  if (!GetParam().sent) {
    EXPECT_TRUE(channel.sends.empty());
    return;
  }
  ASSERT_EQ(channel.sends.size(), 1u);
  const sim::ManagementSend &s = channel.sends[0];
  EXPECT_EQ(s.channel, 0u);
  EXPECT_EQ(s.message, MessageBytes);
  EXPECT_EQ(s.length, 18u);
  EXPECT_EQ(s.retries, 1);
  EXPECT_EQ(s.mode, 2);
}

INSTANTIATE_TEST_SUITE_P(Words, ChannelStatus,
                         ::testing::Values(StatusCase{0, true}, StatusCase{0x80, true}, StatusCase{0x100, true},
                                           StatusCase{0x180, true}, StatusCase{0x200, false}, StatusCase{0x1, false},
                                           StatusCase{0x7F, false}, StatusCase{0x181, false}, StatusCase{0x380, false},
                                           StatusCase{0x80000000, false}, StatusCase{0xFFFFFFFF, false}));

TEST_F(AlertTest, GetStatusThatFillsNothingSendsNothing) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  channel.fillStatusWord = false;
  channel.getStatusResult = EFI_DEVICE_ERROR;
  SendPetMessage(MessageBytes.data());
  EXPECT_EQ(channel.getStatusCalls, 1u);
  EXPECT_TRUE(channel.sends.empty());
}

TEST_F(AlertTest, NoChannelNoMessage) {
  SendPetMessage(MessageBytes.data());
  EXPECT_EQ(sim.CountCalls("LocateProtocol", "3C7BC880-41F8-4869-AEFC-870A3ED28299"), 1u);
  EXPECT_EQ(sim.CountCalls("ManagementChannel.Send"), 0u);
}

// --- The decision ---------------------------------------------------------------------

struct ReportCase {
  const char *name;
  std::optional<Bytes> stored;  // "PetAlertCfg" before the call; nullopt: absent
  BootDeviceKind kind;
  const char *identity;  // NULL passes NULL
  Bytes message;
  std::optional<Bytes> written;  // nullopt: SetVariable not called
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class Report : public AlertTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Report, SendsAndStoresWhatChanged) {
  const ReportCase &c = GetParam();
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  if (c.stored) Store(*c.stored);
  EXPECT_EQ(ReportBootDevice(c.kind, c.identity), EFI_SUCCESS);
  ASSERT_EQ(channel.sends.size(), 1u);
  EXPECT_EQ(channel.sends[0].message, c.message);
  if (!c.written) {
    EXPECT_EQ(sim.CountCalls("SetVariable"), 0u);
    if (c.stored) EXPECT_EQ(Stored()->data, *c.stored);
    return;
  }
  EXPECT_EQ(sim.CountCalls("SetVariable", "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67"),
            1u);
  ASSERT_NE(Stored(), nullptr);
  EXPECT_EQ(Stored()->attributes, 3u);
  EXPECT_EQ(Stored()->data, *c.written);
}

const Bytes Stored213 = Record(2, 1, 3, "A_1");
// As long as the stored identity field, so a comparison that ran to the
// identity's terminator would read past the record.
const std::string Q64(64, 'Q');

INSTANTIATE_TEST_SUITE_P(
    Records, Report,
    ::testing::Values(
        ReportCase{"first boot, hard disk", std::nullopt, 2, "A_1", Same(), Record(2, 2, 2, "A_1")},
        ReportCase{"first boot, removable", std::nullopt, 3, "", Changed(3, 3, 3), Record(3, 3, 3, "")},
        ReportCase{"first boot, identity NULL", std::nullopt, 2, nullptr, Same(), Record(2, 2, 2, "")},
        // 64 characters do not fit the record's field: it stays empty, unlike the identity.
        ReportCase{"first boot, identity too long to keep", std::nullopt, 2, Q64.c_str(), Changed(2, 2, 2),
                   Record(2, 2, 2, "")},
        ReportCase{"same disk", Stored213, 2, "A_1", Same(), std::nullopt},
        ReportCase{"identity compared case-sensitively", Stored213, 2, "a_1", Changed(2, 2, 1), Record(2, 2, 1, "a_1")},
        ReportCase{"identity compared whole", Stored213, 2, "A_1 ", Changed(2, 2, 1), Record(2, 2, 1, "A_1 ")},
        ReportCase{"not a hard disk, same identity", Stored213, 3, "A_1", Changed(3, 2, 1), Record(3, 2, 1, "A_1")},
        ReportCase{"network", Stored213, 1, "", Changed(1, 2, 1), Record(1, 2, 1, "", "A_1")},
        ReportCase{"empty identity against empty stored identity", Record(127, 1, 3, ""), 2, nullptr, Same(),
                   std::nullopt},
        ReportCase{"68 bytes stored: a first boot", Bytes(68, 0x01), 2, "A_1", Same(), Record(2, 2, 2, "A_1")},
        ReportCase{"66 bytes stored: a first boot", Bytes(Stored213.begin(), Stored213.end() - 1), 2, "A_1", Same(),
                   Record(2, 2, 2, "A_1")},
        ReportCase{"empty stored value: a first boot", Bytes{}, 3, "", Changed(3, 3, 3), Record(3, 3, 3, "")},
        ReportCase{"unterminated stored identity, 64 alike", Bytes(67, 'Q'), 2, Q64.c_str(), Same(), std::nullopt},
        // A record read whole keeps its bytes after the new identity's terminator.
        ReportCase{"stored bytes after the identity stay", Record(2, 1, 3, "A_1", "", 0xEE), 3, "", Changed(3, 2, 1),
                   Record(3, 2, 1, "", "A_1", 0xEE)},
        ReportCase{"stored identity without terminator", Bytes(67, 'Q'), 2, "A_1", Changed(2, 'Q', 'Q'), [] {
                     Bytes r(67, 'Q');
                     r[0] = 2, r[1] = 'Q', r[2] = 'Q';
                     std::memcpy(&r[3], "A_1", 4);
                     return r;
                   }()}));

// The word-wise comparison of two 64-byte identities answers as the
// character comparison over 64 does: on identities alike up to a place and
// unlike from there, with or without a terminator before, at or after it, in
// every word, and bytes after the terminators that differ or set top bits.
TEST(DriveIdentities, DifferAsTheBoundedComparisonSays) {
  const char fills[] = {'A', '\x80', '\xFF', '\x01'};
  for (char fill : fills) {
    for (size_t unlike = 0; unlike <= 64; unlike++) {                   // 64: alike throughout
      for (size_t terminator = 0; terminator <= 64; terminator += 3) {  // 64: none
        for (int which = 0; which < 3; which++) {  // the terminator in the first, the second or both
          char first[DriveIdentitySize], second[DriveIdentitySize];
          std::memset(first, fill, sizeof(first));
          std::memset(second, fill, sizeof(second));
          if (unlike < 64) second[unlike] = fill == 'A' ? 'B' : 'A';
          if (terminator < 64) {
            if (which != 1) first[terminator] = 0;
            if (which != 0) second[terminator] = 0;
          }
          const bool expected = AsciiCompareN(first, second, sizeof(first)) != 0;
          EXPECT_EQ(DriveIdentitiesDiffer(first, second) != 0, expected)
              << "fill " << int(fill) << ", unlike from " << unlike << ", terminator at " << terminator << " in "
              << which;
        }
      }
    }
  }
}

// The record of an unreadable "PetAlertCfg" is built on the stack: what was
// there before must not reach non-volatile storage.
__attribute__((noinline)) void DirtyTheStack() {
  volatile UINT8 junk[16384];
  for (size_t i = 0; i < sizeof(junk); i++) junk[i] = 0xAF;
}

__attribute__((noinline)) EFI_STATUS ReportOnDirtyStack(BootDeviceKind kind, const char *identity) {
  DirtyTheStack();
  return ReportBootDevice(kind, identity);
}

TEST_F(AlertTest, UnreadableRecordIsWrittenWithOnlyWhatWasSet) {
  struct Unreadable {
    const char *name;
    std::optional<Bytes> stored;
  };
  // A long stored identity, so that a record not cleared after a short read
  // would keep its characters behind the new terminator.
  Bytes shortRecord = Record(1, 1, 1, std::string(60, 'L'));
  shortRecord.pop_back();
  const Unreadable cases[] = {{"absent", std::nullopt}, {"66 bytes", shortRecord}, {"68 bytes", Bytes(68, 0xAF)}};
  for (const Unreadable &c : cases) {
    sim.Variables().Remove(PetAlertCfgName, PetAlertCfgGuid);
    if (c.stored) Store(*c.stored);
    EXPECT_EQ(ReportOnDirtyStack(2, "NEW_1"), EFI_SUCCESS) << c.name;
    ASSERT_NE(Stored(), nullptr) << c.name;
    EXPECT_EQ(Stored()->data, Record(2, 2, 2, "NEW_1")) << c.name;
  }
}

// "PetAlertCfg" with attributes other than non-volatile + boot-service
// access was not written by the driver (an operating system can create one
// with runtime access): its history is not believed, the variable is
// deleted and the driver's own record written, as on a first boot.
TEST_F(AlertTest, RecordWithOtherAttributesIsReplaced) {
  struct ForeignCase {
    const char *name;
    UINT32 attributes;
    Bytes stored;
    BootDeviceKind kind;
    const char *identity;
    Bytes message;
    Bytes written;
  };
  constexpr UINT32 Rt = EFI_VARIABLE_RUNTIME_ACCESS;
  const ForeignCase cases[] = {
      // Believed, this history would make the same disk "unchanged".
      {"runtime access, same identity", PetAlertCfgAttributes | Rt, Stored213, 2, "A_1", Same(),
       Record(2, 2, 2, "A_1")},
      {"runtime access, other disk", PetAlertCfgAttributes | Rt, Stored213, 2, "B_2", Same(), Record(2, 2, 2, "B_2")},
      {"runtime access, removable", PetAlertCfgAttributes | Rt, Stored213, 3, "", Changed(3, 3, 3),
       Record(3, 3, 3, "")},
      {"volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS, Stored213, 2, "A_1", Same(), Record(2, 2, 2, "A_1")},
      {"volatile with runtime access", EFI_VARIABLE_BOOTSERVICE_ACCESS | Rt, Stored213, 1, "", Changed(1, 1, 1),
       Record(1, 1, 1, "")},
      {"runtime access, 68 bytes", PetAlertCfgAttributes | Rt, Bytes(68, 0x02), 2, "A_1", Same(),
       Record(2, 2, 2, "A_1")},
      {"runtime access, 66 bytes", PetAlertCfgAttributes | Rt, Bytes(66, 0x02), 2, "A_1", Same(),
       Record(2, 2, 2, "A_1")},
  };
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  for (const ForeignCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim.Variables().Remove(PetAlertCfgName, PetAlertCfgGuid);
    sim.Variables().Set(PetAlertCfgName, PetAlertCfgGuid, c.attributes, c.stored);
    channel.sends.clear();
    sim.ClearCalls();
    EXPECT_EQ(ReportBootDevice(c.kind, c.identity), EFI_SUCCESS);
    ASSERT_EQ(channel.sends.size(), 1u);
    EXPECT_EQ(channel.sends[0].message, c.message);
    std::vector<std::string> sets;
    for (const sim::Call &call : sim.Calls()) {
      if (call.service == "SetVariable") sets.push_back(call.args);
    }
    EXPECT_EQ(sets,
              (std::vector<std::string>{"PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x0 size=0",
                                        "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67"}));
    ASSERT_NE(Stored(), nullptr);
    EXPECT_EQ(Stored()->attributes, PetAlertCfgAttributes);
    EXPECT_EQ(Stored()->data, c.written);
  }
}

// The record of attributes 3 is rewritten without a deletion.
TEST_F(AlertTest, RecordWithItsOwnAttributesIsNotDeleted) {
  for (const Bytes &stored : {Stored213, Bytes(68, 0x02), Bytes(66, 0x02)}) {
    sim.Variables().Remove(PetAlertCfgName, PetAlertCfgGuid);
    Store(stored);
    sim.ClearCalls();
    EXPECT_EQ(ReportBootDevice(3, ""), EFI_SUCCESS);
    EXPECT_EQ(sim.CountCalls("SetVariable"), 1u) << sim.CallLogText();
    EXPECT_EQ(sim.CountCalls("SetVariable", "attributes=0x3 size=67"), 1u);
  }
}

// A foreign record that cannot be deleted cannot be replaced either: the
// deletion's status is returned, and no write is tried.
TEST_F(AlertTest, ForeignRecordThatCannotBeDeleted) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  sim.Variables().Set(PetAlertCfgName, PetAlertCfgGuid, PetAlertCfgAttributes | EFI_VARIABLE_RUNTIME_ACCESS, Stored213);
  sim.FailService("SetVariable", sim::FaultPlan::Once(1, EFI_WRITE_PROTECTED));
  EXPECT_EQ(ReportBootDevice(2, "A_1"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(channel.sends.size(), 1u);
  EXPECT_EQ(sim.CountCalls("SetVariable"), 1u);
  ASSERT_NE(Stored(), nullptr);
  EXPECT_EQ(Stored()->data, Stored213);
}

TEST_F(AlertTest, FailingSetVariableAfterTheMessage) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  sim.FailService("SetVariable", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(ReportBootDevice(3, ""), EFI_DEVICE_ERROR);
  ASSERT_EQ(channel.sends.size(), 1u);
  EXPECT_EQ(channel.sends[0].message, Changed(3, 3, 3));
  EXPECT_EQ(Stored(), nullptr);
}

TEST_F(AlertTest, UnreadableStoredRecordStartsTheHistoryAgain) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  Store(Stored213);
  sim.FailService("GetVariable", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR).ForVariable(u"PetAlertCfg"));
  EXPECT_EQ(ReportBootDevice(3, ""), EFI_SUCCESS);
  ASSERT_EQ(channel.sends.size(), 1u);
  EXPECT_EQ(channel.sends[0].message, Changed(3, 3, 3));
  EXPECT_EQ(Stored()->data, Record(3, 3, 3, ""));
}

// The record is written whether or not the message could go out.
TEST_F(AlertTest, RecordWrittenWithoutAChannel) {
  EXPECT_EQ(ReportBootDevice(2, "A_1"), EFI_SUCCESS);
  ASSERT_NE(Stored(), nullptr);
  EXPECT_EQ(Stored()->data, Record(2, 2, 2, "A_1"));
}

// --- The whole run's status ---------------------------------------------------------------

struct RunCase {
  const char *name;
  std::function<void(sim::Simulator &)> platform;
  EFI_STATUS status;
  bool sent;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class Run : public AlertTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Run, ReturnsWhereItStopped) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  sim::AddNvmeDisk(sim, {});
  sim::SataDiskLayout sata;
  sata.partitions = {sim::PartitionLayout{1, 63, 0x1000, false, {}, 0x0000DEAD, false}};
  sim::AddSataDisk(sim, sata);
  sim::SetBootCurrent(sim, 1);
  GetParam().platform(sim);
  EXPECT_EQ(RunBootDeviceAlert(), GetParam().status);
  EXPECT_EQ(channel.sends.size(), GetParam().sent ? 1u : 0u);
  if (!GetParam().sent) EXPECT_EQ(sim.CountCalls("SetVariable"), 0u);
}

void Option(sim::Simulator &s, const Bytes &path) { sim::SetBootOption(s, 1, sim::LoadOption(u"Option", path)); }

INSTANTIATE_TEST_SUITE_P(
    Statuses, Run,
    ::testing::Values(
        RunCase{"reported", [](sim::Simulator &s) { Option(s, sim::Path({sim::HardDriveNode({})})); }, EFI_SUCCESS,
                true},
        RunCase{"BootCurrent absent",
                [](sim::Simulator &s) {
                  s.Variables().Remove(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID);
                  Option(s, sim::Path({sim::HardDriveNode({})}));
                },
                EFI_NOT_FOUND, false},
        RunCase{"option absent", [](sim::Simulator &) {}, EFI_NOT_FOUND, false},
        RunCase{"option malformed",
                [](sim::Simulator &s) {
                  sim::LoadOptionLayout layout;
                  layout.paths = {sim::Path({sim::HardDriveNode({})})};
                  layout.filePathListLength = 0;
                  sim::SetBootOption(s, 1, sim::BuildLoadOption(layout));
                },
                EFI_INVALID_PARAMETER, false},
        RunCase{"option resolves to nothing",
                [](sim::Simulator &s) { Option(s, sim::Path({path::HardDriveMbr(1, 0, 0, 0x0BADBEEF)})); }, EFI_ABORTED,
                false},
        RunCase{"hard disk without a volume",
                [](sim::Simulator &s) { Option(s, sim::Path({path::HardDriveMbr(1, 63, 0x1000, 0x0000DEAD)})); },
                EFI_NOT_FOUND, false},
        RunCase{"record not written",
                [](sim::Simulator &s) {
                  Option(s, sim::Path({sim::HardDriveNode({})}));
                  s.FailService("SetVariable", sim::FaultPlan::Once(1, EFI_WRITE_PROTECTED));
                },
                EFI_WRITE_PROTECTED, true}));

// A FilePath copy that fails for lack of pool ends the run; the allocation
// to fail is found in the call log of a run without faults. The run copies
// only the option's path: no pool of the description's size or of the
// optional data's is asked for.
TEST_F(AlertTest, FilePathCopyWithoutPoolEndsTheRun) {
  const Bytes optionPath = sim::AddUsbStick(sim, {}).diskPath;
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  sim::SetBootCurrent(sim, 1);
  const Bytes option = sim::LoadOption(u"USB", optionPath, {1, 2, 3});
  sim::SetBootOption(sim, 1, option);
  const std::string copySize = " size=" + std::to_string(optionPath.size());
  const std::string optionSize = " size=" + std::to_string(option.size());
  auto endsWith = [](const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };

  // Allocation attempts in call order; the FilePath copy is the one of the
  // path's size right after the option's own bytes.
  ASSERT_EQ(RunBootDeviceAlert(), EFI_SUCCESS);
  uint64_t attempt = 0, filePathCopy = 0;
  std::string previous;
  for (const sim::Call &call : sim.Calls()) {
    if (call.service == "AllocatePages" || call.service == "LocateHandleBuffer") {
      ASSERT_NE(filePathCopy, 0u) << "an allocation the count cannot place:\n" << sim.CallLogText();
    }
    if (call.service != "AllocatePool") continue;
    attempt++;
    // The description "USB" with its terminator is 8 bytes, the optional data 3.
    EXPECT_FALSE(endsWith(call.args, " size=8") || endsWith(call.args, " size=3")) << sim.CallLogText();
    if (filePathCopy == 0 && endsWith(previous, optionSize) && endsWith(call.args, copySize)) {
      filePathCopy = attempt;
    }
    previous = call.args;
  }
  ASSERT_NE(filePathCopy, 0u) << sim.CallLogText();

  sim.Variables().Remove(PetAlertCfgName, PetAlertCfgGuid);
  channel.sends.clear();
  sim.ClearCalls();
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(filePathCopy));
  EXPECT_EQ(RunBootDeviceAlert(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(channel.sends.empty());
  EXPECT_EQ(sim.CountCalls("SetVariable"), 0u);
  EXPECT_EQ(sim.CountCalls("LocateHandleBuffer"), 0u);
}

}  // namespace
