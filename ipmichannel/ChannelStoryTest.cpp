// The alert driver and this channel driver in one simulated platform with a
// BMC behind KCS: boots from the alert's decision to the BMC's event log,
// the log kept from boot to boot as a BMC keeps it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "bootalert/Alert.h"
#include "ipmichannel/Channel.h"
#include "ipmichannel/Kcs.h"
#include "platform/ChannelSettings.h"
#include "sim/KcsBmc.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;
using sim::SelRecord;

enum class Device { Nvme, Usb };

struct Machine {
  sim::VariableStore nvram;
  std::vector<SelRecord> sel;
};

// What one boot left: the alert's record, the log, the channel's word, the
// time spent waiting and whether the KCS ports were touched at all.
struct BootOutcome {
  UINT32 word;
  size_t stalls;
  size_t kcsAccesses;
  bool recordWritten;
};

BootOutcome Boot(Machine &machine, Device device, UINT8 policy = 1, bool bmcPresent = true,
                 const std::function<void(sim::KcsBmcModel &)> &arrange = {}) {
  sim::Simulator sim;
  std::optional<sim::KcsBmcModel> bmc;
  if (bmcPresent) {
    bmc.emplace(KcsIoBase);
    bmc->sel = machine.sel;
    if (arrange) arrange(*bmc);
  }
  sim.Variables() = machine.nvram;
  sim::PublishPolicyHob(sim, policy);
  if (device == Device::Nvme) {
    sim::AddNvmeDisk(sim, {});
    sim::SetBootOption(sim, 1, sim::LoadOption(u"NVMe disk", sim::Path({sim::HardDriveNode({})})));
  } else {
    sim::AddUsbStick(sim, {});
    sim::SetBootOption(sim, 1,
                       sim::LoadOption(u"USB stick", sim::Path({sim::path::PciRoot(0), sim::path::Pci(0x14, 0),
                                                                sim::path::Usb(1, 0)})));
  }
  sim::SetBootCurrent(sim, 1);
  // Both drivers share the simulator's driver-state section: the alert's
  // load clears it, so the channel loads second.
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  EXPECT_EQ(IpmiChannelEntry(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  simhw::ClearLog();
  size_t setCalls = sim.CountCalls("SetVariable", "PetAlertCfg");
  sim.SignalReadyToBoot();
  EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));

  BootOutcome outcome = {IpmiChannelStatusWord(), sim.CountCalls("Stall"), 0,
                         sim.CountCalls("SetVariable", "PetAlertCfg") > setCalls};
  for (const simhw::Access &access : simhw::Log()) {
    if (access.space == simhw::Space::Port && (access.address == KcsIoBase || access.address == KcsIoBase + 1u)) {
      outcome.kcsAccesses++;
    }
  }
  if (bmc) machine.sel = bmc->sel;
  machine.nvram = sim.NextBootVariables();
  return outcome;
}

// Record type, sensor type, event dir/type and event data 1 to 3 of an event record.
Bytes EventFields(const SelRecord &record) {
  return {record.bytes[2], record.bytes[10], record.bytes[12], record.bytes[13], record.bytes[14], record.bytes[15]};
}
const Bytes PlainBoot = {0x02, 0x0F, 0x6F, 0xC2, 0x13, 0xFF};
Bytes ChangedBoot(uint8_t kind) { return {0x02, 0x0F, 0x6F, 0xE2, 0x13, kind}; }
Bytes OemKinds(const SelRecord &record) { return Bytes(record.bytes + 10, record.bytes + 13); }

TEST(ChannelStory, TheSameNvmeDiskTwiceLogsTwoPlainBootEvents) {
  Machine machine;
  EXPECT_EQ(Boot(machine, Device::Nvme).word, ChannelReady);
  EXPECT_EQ(Boot(machine, Device::Nvme).word, ChannelReady);
  ASSERT_EQ(machine.sel.size(), 2u);
  for (const SelRecord &record : machine.sel) EXPECT_EQ(EventFields(record), PlainBoot);
  EXPECT_EQ(machine.sel[0].RecordId(), 1);
  EXPECT_EQ(machine.sel[1].RecordId(), 2);
  EXPECT_EQ(machine.sel[0].bytes[7], 0x01) << "generator: BIOS";
}

TEST(ChannelStory, AUsbBootAfterTheDiskLogsTheChangeWithItsKinds) {
  Machine machine;
  Boot(machine, Device::Nvme);
  Boot(machine, Device::Usb);
  ASSERT_EQ(machine.sel.size(), 3u);
  EXPECT_EQ(EventFields(machine.sel[0]), PlainBoot);
  EXPECT_EQ(EventFields(machine.sel[1]), ChangedBoot(3));
  EXPECT_EQ(machine.sel[2].Type(), 0xC0);
  EXPECT_EQ(OemKinds(machine.sel[2]), (Bytes{3, 2, 2}));
}

TEST(ChannelStory, ABmcWithoutPlatformEventsLogsTheSameRecords) {
  // A BMC that answers Platform Event Message with "invalid command", as
  // OpenIPMI's ipmi_sim does.
  auto noEvents = [](sim::KcsBmcModel &bmc) { bmc.completionCodes[{0x04, 0x02}] = 0xC1; };
  Machine machine;
  EXPECT_EQ(Boot(machine, Device::Nvme, 1, true, noEvents).word, ChannelReady);
  EXPECT_EQ(Boot(machine, Device::Usb, 1, true, noEvents).word, ChannelReady);
  ASSERT_EQ(machine.sel.size(), 3u);
  EXPECT_EQ(EventFields(machine.sel[0]), PlainBoot);
  EXPECT_EQ(EventFields(machine.sel[1]), ChangedBoot(3));
  EXPECT_EQ(OemKinds(machine.sel[2]), (Bytes{3, 2, 2}));
  EXPECT_EQ(machine.sel[1].bytes[7], 0x01) << "generator: BIOS";
}

TEST(ChannelStory, PolicyOffNeverTouchesTheBmc) {
  Machine machine;
  BootOutcome outcome = Boot(machine, Device::Nvme, 0);
  EXPECT_EQ(outcome.kcsAccesses, 0u);
  EXPECT_TRUE(machine.sel.empty());
}

TEST(ChannelStory, WithoutABmcNothingIsSentAndNothingWaits) {
  Machine machine;
  BootOutcome outcome = Boot(machine, Device::Nvme, 1, false);
  EXPECT_EQ(outcome.word, ChannelNoDevice);
  EXPECT_EQ(outcome.stalls, 0u);
  EXPECT_EQ(outcome.kcsAccesses, 1u) << "one read of the status register";
  EXPECT_TRUE(outcome.recordWritten) << "the alert still keeps its record";
}

TEST(ChannelStory, ABmcThatNeverAnswersCostsOneWaitAndGetsNothing) {
  Machine machine;
  BootOutcome outcome = Boot(machine, Device::Usb, 1, true, [](sim::KcsBmcModel &bmc) {
    bmc.SetFault({sim::KcsFault::StuckIbf, 1});
  });
  EXPECT_EQ(outcome.word, ChannelPresent | ChannelNoAnswer);
  EXPECT_EQ(outcome.stalls * KcsPollIntervalMicroseconds, KcsByteTimeoutMicroseconds);
  EXPECT_TRUE(machine.sel.empty());
  EXPECT_TRUE(outcome.recordWritten);
}

TEST(ChannelStory, ABmcWithoutASelSaysSoInTheStatusWord) {
  // As ipmi_sim without a SEL answers: no Platform Event Message, and Add
  // SEL Entry refused with 0xC4 (out of space).
  Machine machine;
  BootOutcome outcome = Boot(machine, Device::Nvme, 1, true, [](sim::KcsBmcModel &bmc) {
    bmc.completionCodes[{0x04, 0x02}] = 0xC1;
    bmc.completionCodes[{0x0A, 0x44}] = 0xC4;
  });
  EXPECT_EQ(outcome.word, ChannelPresent | ChannelCompletionCode | 0xC4u << ChannelCompletionCodeShift);
  EXPECT_TRUE(machine.sel.empty());
}

TEST(ChannelStory, ABmcRefusingTheEventLeavesTheLogEmptyAndSaysSo) {
  Machine machine;
  BootOutcome outcome = Boot(machine, Device::Usb, 1, true, [](sim::KcsBmcModel &bmc) {
    bmc.completionCodes[{0x04, 0x02}] = 0xD5;
  });
  EXPECT_EQ(outcome.word, ChannelPresent | ChannelCompletionCode | 0xD5u << ChannelCompletionCodeShift);
  EXPECT_TRUE(machine.sel.empty());
  EXPECT_TRUE(outcome.recordWritten);
}

}  // namespace
