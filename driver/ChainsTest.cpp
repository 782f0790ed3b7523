// The start-up and shut-down chains: their fixed order, which positions this
// image fills, and what running them does.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/Chains.h"
#include "firmware/Hob.h"
#include "firmware/Services.h"
#include "services/Hii.h"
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
    {"TscFrequencyStartup", nullptr},
    {"LocateHobListStep", LocateHobListStep},
    {"HiiProtocolsStartup", HiiProtocolsStartup},
    {"DxeServicesStartup", nullptr},
    {"SmbusBaseStartup", nullptr},
    {"SmmAwarenessStartup", nullptr},
    {"PointerConversionStartup", nullptr},
    {"RegisterCurrentFlashDevicePointer", nullptr},
    {"BootScriptStartup", nullptr},
    {"RuntimeFlashContextStartup", nullptr},
    {"SpiRegionMapStartup", nullptr},
    {"FlashDeviceStartup", nullptr},
    {"SharedListStartup", nullptr},
    {"BootLibStartup", nullptr},
    {"RegisterUtilityStrings", RegisterUtilityStrings},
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
  // Step 5 looks for the five HII protocols; with no HII database step 17
  // builds its package list and frees it again. No other step calls a service.
  const std::vector<std::string> expected = {"LocateProtocol", "LocateProtocol", "LocateProtocol", "LocateProtocol",
                                             "LocateProtocol", "AllocatePool",   "FreePool"};
  EXPECT_EQ(sim.CallNames(), expected) << sim.CallLogText();
}

TEST_F(ChainRun, ShutdownSucceedsWithNothingToUndo) {
  sim::AttachServiceTables(sim);
  EXPECT_EQ(RunShutdownSteps(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

}  // namespace
