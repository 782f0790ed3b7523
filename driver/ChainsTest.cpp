// The start-up and shut-down chains: their fixed order, which positions this
// image fills, and what running them does.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/Chains.h"
#include "firmware/Hob.h"
#include "firmware/Services.h"
#include "hw/host/SimHardware.h"
#include "services/Timing.h"
#include "sim/HobBuilder.h"
#include "sim/Testing.h"

namespace {

struct Position {
  const char *name;
  DriverStepRoutine routine;  // NULL while the position's layer is not built in
};

// The documented order. A layer that lands fills its position here too.
const Position ExpectedStartup[] = {
    {"SaveServiceTables", SaveServiceTables},
    {"SaveRuntimeServices", SaveRuntimeServices},
    {"TscFrequencyStartup", TscFrequencyStartup},
    {"LocateHobListStep", LocateHobListStep},
    {"HiiProtocolsStartup", nullptr},
    {"DxeServicesStartup", nullptr},
    {"SmbusBaseStartup", SmbusBaseStartup},
    {"SmmAwarenessStartup", nullptr},
    {"PointerConversionStartup", nullptr},
    {"RegisterCurrentFlashDevicePointer", nullptr},
    {"BootScriptStartup", nullptr},
    {"RuntimeFlashContextStartup", nullptr},
    {"SpiRegionMapStartup", nullptr},
    {"FlashDeviceStartup", nullptr},
    {"SharedListStartup", nullptr},
    {"BootLibStartup", nullptr},
    {"RegisterUtilityStrings", nullptr},
};

const Position ExpectedShutdown[] = {
    {"BootLibShutdown", nullptr},
    {"SpiRegionMapShutdown", nullptr},
    {"RuntimeFlashContextShutdown", nullptr},
    {"BootScriptShutdown", nullptr},
    {"UnregisterCurrentFlashDevicePointer", nullptr},
    {"PointerConversionShutdown", nullptr},
    {"SmmAwarenessShutdown", nullptr},
};

static_assert(sizeof(ExpectedStartup) / sizeof(ExpectedStartup[0]) == StartupStepCount, "17 start-up positions");
static_assert(sizeof(ExpectedShutdown) / sizeof(ExpectedShutdown[0]) == ShutdownStepCount, "7 shut-down positions");

void ExpectChain(const DriverStep *steps, const Position *expected, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    SCOPED_TRACE(testing::Message() << "position " << i + 1 << " (" << expected[i].name << ")");
    ASSERT_NE(steps[i].Name, nullptr);
    EXPECT_STREQ(steps[i].Name, expected[i].name);
    EXPECT_EQ(steps[i].Routine, expected[i].routine);
  }
}

TEST(Chains, StartupPositionsInOrder) { ExpectChain(StartupSteps, ExpectedStartup, StartupStepCount); }
TEST(Chains, ShutdownPositionsInOrder) { ExpectChain(ShutdownSteps, ExpectedShutdown, ShutdownStepCount); }

class ChainRun : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::ResetDriverState(); }
};

TEST_F(ChainRun, StartupKeepsTheTablesAndFindsTheHobListInOrder) {
  // Step 4 can only find the list through the system table kept by step 1.
  void *list = sim::PublishHobList(sim, sim::HobListBuilder().End());
  EXPECT_EQ(RunStartupSteps(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(TheImageHandle, sim.ImageHandle());
  EXPECT_EQ(TheBootServices, sim.BootServices());
  EXPECT_EQ(TheRuntimeServices, sim.RuntimeServices());
  // Cached by step 4: the firmware removing the table does not change it.
  sim.InstallConfigurationTable(EFI_HOB_LIST_GUID, nullptr);
  EXPECT_EQ(LocateHobList(), list);
  // Step 3 measured the TSC against the timer and published it, step 7 read
  // the SMBus base: the timer's port before the PCI Express window.
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable"}))
      << sim.CallLogText();
  ASSERT_GE(simhw::Log().size(), 2u);
  EXPECT_EQ(simhw::Log().front().space, simhw::Space::Port);
  EXPECT_EQ(simhw::Log().back().space, simhw::Space::Mmio);
}

TEST_F(ChainRun, ShutdownSucceedsWithNothingToUndo) {
  sim::AttachServiceTables(sim);
  EXPECT_EQ(RunShutdownSteps(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

}  // namespace
