// The boot story of sim/README.md, kept compiling and passing: two boots
// from the same NVMe disk, NVRAM carried from the first to the second.
#include <gtest/gtest.h>

#include <cstring>

#include "bootalert/Alert.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"

namespace {

// One boot: a platform with an NVMe disk, the policy on, Boot0001 naming the
// disk's partition by a short-form HD() path; load, ReadyToBoot.
struct Boot {
  sim::Simulator sim;
  sim::ManagementChannelModel *channel = nullptr;

  explicit Boot(const sim::VariableStore &nvram) {
    sim.Variables() = nvram;
    sim::PublishPolicyHob(sim, 1);
    sim::Disk disk = sim::AddNvmeDisk(sim, {});
    channel = &sim::InstallManagementChannel(sim);
    sim::SetBootOption(sim, 1, sim::LoadOption(u"NVMe disk", sim::Path({sim::HardDriveNode({})})));
    sim::SetBootCurrent(sim, 1);
    EXPECT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
    sim.SignalReadyToBoot();
    EXPECT_TRUE(sim::DriverLeakedNothing(sim));
    EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
  }
};

TEST(StoryExample, SameNvmeDiskTwice) {
  const sim::Bytes same(PetMessageSame, PetMessageSame + PetMessageSize);
  sim::VariableStore nvram;
  {
    Boot first(nvram);
    ASSERT_EQ(first.channel->sends.size(), 1u) << first.sim.CallLogText();
    EXPECT_EQ(first.channel->sends[0].message, same);
    const sim::Variable *record = first.sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->attributes, PetAlertCfgAttributes);
    sim::Bytes expected(sizeof(PetAlertRecord), 0);
    expected[0] = expected[1] = expected[2] = 2;
    const char identity[] = "SIM NVME DISK_SIMNVME0001";
    std::memcpy(&expected[3], identity, sizeof(identity) - 1);
    EXPECT_EQ(record->data, expected);
    nvram = first.sim.NextBootVariables();
  }
  {
    Boot second(nvram);
    ASSERT_EQ(second.channel->sends.size(), 1u);
    EXPECT_EQ(second.channel->sends[0].message, same);
    EXPECT_EQ(second.sim.CountCalls("SetVariable"), 0u);
  }
}

}  // namespace
