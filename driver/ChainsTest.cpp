// The start-up and shut-down chains: their fixed order, which positions this
// image fills, and what running them does.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/Chains.h"
#include "firmware/Hob.h"
#include "firmware/Services.h"
#include "flash/BootScript.h"
#include "flash/FlashDevice.h"
#include "flash/RuntimeFlashContext.h"
#include "flash/SpiRegionMap.h"
#include "hw/host/SimHardware.h"
#include "services/BootLib.h"
#include "services/ConfigDb.h"
#include "services/Hii.h"
#include "services/PhaseTestSupport.h"
#include "services/PointerConversion.h"
#include "services/SharedList.h"
#include "services/SmmAwareness.h"
#include "services/Timing.h"
#include "sim/BootLib.h"
#include "sim/ConfigDatabase.h"
#include "sim/DxeServices.h"
#include "sim/Hii.h"
#include "sim/HobBuilder.h"
#include "sim/PointerConversion.h"
#include "sim/Smm.h"
#include "sim/SmmLock.h"
#include "sim/SmmVault.h"
#include "sim/Testing.h"

namespace {

struct Position {
  const char *name;
  DriverStepRoutine routine;               // NULL while the position's layer is not built in
  DriverPlainStepRoutine plain = nullptr;  // a routine without arguments
};

// The documented order. A layer that lands fills its position here too.
const Position ExpectedStartup[] = {
    {"SaveServiceTables", SaveServiceTables},
    {"SaveRuntimeServices", SaveRuntimeServices},
    {"TscFrequencyStartup", TscFrequencyStartup},
    {"LocateHobListStep", LocateHobListStep},
    {"HiiProtocolsStartup", HiiProtocolsStartup},
    {"DxeServicesStartup", nullptr, DxeServicesStartup},
    {"SmbusBaseStartup", SmbusBaseStartup},
    {"SmmAwarenessStartup", SmmAwarenessStartup},
    {"PointerConversionStartup", PointerConversionStartup},
    {"RegisterCurrentFlashDevicePointer", nullptr, RegisterCurrentFlashDevicePointer},
    {"BootScriptStartup", BootScriptStartup},
    {"RuntimeFlashContextStartup", nullptr, RuntimeFlashContextStartup},
    {"SpiRegionMapStartup", nullptr, SpiRegionMapStartup},
    {"FlashDeviceStartup", nullptr, FlashDeviceStartup},
    {"SharedListStartup", SharedListStartup},
    {"BootLibStartup", BootLibStartup},
    {"RegisterUtilityStrings", RegisterUtilityStrings},
};

const Position ExpectedShutdown[] = {
    {"BootLibShutdown", BootLibShutdown},
    {"SpiRegionMapShutdown", nullptr, SpiRegionMapShutdown},
    {"RuntimeFlashContextShutdown", nullptr, RuntimeFlashContextShutdown},
    {"BootScriptShutdown", BootScriptShutdown},
    {"UnregisterCurrentFlashDevicePointer", nullptr, UnregisterCurrentFlashDevicePointer},
    {"PointerConversionShutdown", PointerConversionShutdown},
    {"SmmAwarenessShutdown", SmmAwarenessShutdown},
};

static_assert(sizeof(ExpectedStartup) / sizeof(ExpectedStartup[0]) == StartupStepCount, "17 start-up positions");
static_assert(sizeof(ExpectedShutdown) / sizeof(ExpectedShutdown[0]) == ShutdownStepCount, "7 shut-down positions");

void ExpectChain(const DriverStep *steps, const Position *expected, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    SCOPED_TRACE(testing::Message() << "position " << i + 1 << " (" << expected[i].name << ")");
    ASSERT_NE(steps[i].Name, nullptr);
    EXPECT_STREQ(steps[i].Name, expected[i].name);
    EXPECT_EQ(steps[i].Routine, expected[i].routine);
    EXPECT_EQ(steps[i].PlainRoutine, expected[i].plain);
  }
}

TEST(Chains, StartupPositionsInOrder) { ExpectChain(StartupSteps, ExpectedStartup, StartupStepCount); }
TEST(Chains, ShutdownPositionsInOrder) { ExpectChain(ShutdownSteps, ExpectedShutdown, ShutdownStepCount); }

class ChainRun : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::ResetDriverState(); }
};

// The platform's configuration database with the boot script tokens, both
// still 0 (no record yet).
sim::ConfigDatabase &AddBootScriptTokens(sim::Simulator &s) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(s);
  db.Put64(BootScriptTokenSpace, BootScriptStateToken, 0).Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  return db;
}

// The index of the first call at or after `from` of service whose arguments
// contain argsPart, or the log's size when there is none.
size_t FindCall(const sim::Simulator &s, size_t from, const std::string &service, const std::string &argsPart = "") {
  const std::vector<sim::Call> &calls = s.Calls();
  for (size_t i = from; i < calls.size(); i++) {
    if (calls[i].service == service && calls[i].args.find(argsPart) != std::string::npos) return i;
  }
  return calls.size();
}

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
  RunShutdownSteps(sim.ImageHandle(), sim.SystemTable());
}

TEST_F(ChainRun, StartupStepsRunInTheirPositions) {
  sim::PublishDxeServices(sim);
  AddBootScriptTokens(sim);
  EXPECT_EQ(RunStartupSteps(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_NE(DxeServicesTable, nullptr);  // step 6 takes no arguments and still runs
  // Each step's first firmware call comes after the previous step's.
  const std::string smmBase = sim::GuidText(EFI_SMM_BASE2_PROTOCOL_GUID);
  const std::vector<std::pair<std::string, std::string>> marks = {
      {"InstallConfigurationTable", sim::GuidText(TscFrequencyTableGuid)},                 // step 3
      {"LocateProtocol", sim::GuidText(EFI_HII_DATABASE_PROTOCOL_GUID)},                   // step 5
      {"LocateProtocol", smmBase},                                                         // step 8
      {"CreateEventEx", sim::GuidText(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES)},                // step 8
      {"LocateProtocol", smmBase},                                                         // step 9
      {"HandleProtocol", sim::GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID)},                   // step 9
      {"LocateProtocol", sim::GuidText(PointerConversionProtocolGuid)},                    // step 9
      {"AllocatePages", "type=1 memory=0 pages=1"},                                        // step 11
      {"RegisterProtocolNotify", sim::GuidText(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID)},  // step 11
      {"LocateProtocol", smmBase},                                                         // step 15
      {"InstallProtocolInterface", sim::GuidText(SharedListProtocolGuid)},                 // step 15
      {"AllocatePool", ""}};                                                               // step 17
  size_t at = 0;
  for (const auto &mark : marks) {
    SCOPED_TRACE(mark.first + " " + mark.second);
    at = FindCall(sim, at, mark.first, mark.second);
    ASSERT_LT(at, sim.Calls().size()) << sim.CallLogText();
    at++;
  }
  // Step 3 read the timer's port before step 7 read the SMBus controller in
  // the PCI Express window.
  ASSERT_GE(simhw::Log().size(), 2u);
  EXPECT_EQ(simhw::Log().front().space, simhw::Space::Port);
  RunShutdownSteps(sim.ImageHandle(), sim.SystemTable());
}

TEST_F(ChainRun, ShutdownSucceedsWithNothingToUndo) {
  sim::AttachServiceTables(sim);
  EXPECT_EQ(RunShutdownSteps(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

// --- The shut-down chain through the image entry ---------------------------------------

struct LoadCase {
  const char *name;
  UINT32 revision;
  uint64_t failCreateEventEx;  // this CreateEventEx call fails (0: none)
  bool registered;             // runtime image with the conversion protocol there at start-up
  EFI_STATUS status;           // of the image entry
};

// Pointer variables a runtime image registers at load: the conversion
// protocol's own, CurrentFlashDevice (position 10), the runtime flash
// context's runtime services, region address and board data (position 12),
// and the SPI region map's flash window base, register base and protocol
// pointer (position 13).
constexpr size_t RegisteredAtLoad = 8;

class LoadAndUnload : public sim::SimulatorTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadAndUnload, ShutdownRunsInOrderOnlyAfterAFailedLoad) {
  const LoadCase &c = GetParam();
  sim.SetRevision(c.revision);
  sim::ConfigDatabase &db = AddBootScriptTokens(sim);
  sim::PointerConversionModel *conversion = nullptr;
  if (c.registered) {
    sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
    conversion = &sim::InstallPointerConversion(sim);
  }
  if (c.failCreateEventEx != 0) {
    sim.FailService("CreateEventEx", sim::FaultPlan::Once(c.failCreateEventEx, EFI_OUT_OF_RESOURCES));
  }
  EXPECT_EQ(sim::LoadDriverImage(sim), c.status);

  std::vector<sim::EventInfo> exitWatches = phase_test::ExitWatches(sim);
  ASSERT_EQ(exitWatches.size(), 1u);
  std::vector<sim::EventInfo> waits, scriptWatches;
  for (const sim::EventInfo &e : sim.Events()) {
    if (e.notify == OnDxeSmmReadyToLock) {
      scriptWatches.push_back(e);
    } else if (!e.hasGroup) {
      waits.push_back(e);
    }
  }
  ASSERT_EQ(waits.size(), c.registered ? 0u : 1u);
  ASSERT_EQ(scriptWatches.size(), 1u);
  const uint64_t record = db.Value(BootScriptTokenSpace, BootScriptStateToken);
  const std::string exitLabel = "event#" + std::to_string(exitWatches[0].id);
  const std::string unregister = "PointerConversion.UnregisterPointer";

  if (!EFI_ERROR(c.status)) {
    // Loaded: nothing is undone; the watches stay and so does the registration.
    EXPECT_EQ(sim.CountCalls("CloseEvent"), 0u) << sim.CallLogText();
    EXPECT_EQ(sim.CountCalls(unregister), 0u);
    EXPECT_FALSE(exitWatches[0].closed);
    EXPECT_FALSE(scriptWatches[0].closed);
    EXPECT_NE(record, 0u);  // the boot script record stays for the rest of boot
    EXPECT_TRUE(sim.IsLive(reinterpret_cast<void *>(record)));
    if (c.registered) {
      EXPECT_EQ(conversion->registered.size(), RegisteredAtLoad);
    } else {
      EXPECT_FALSE(waits[0].closed);
    }
    return;
  }
  // Failed: position 6 (the conversion wait or registration), then 7 (the
  // exit watch), as the last calls of the load.
  const std::vector<sim::Call> &calls = sim.Calls();
  ASSERT_GE(calls.size(), 2u);
  const sim::Call &sixth = calls[calls.size() - 2];
  const sim::Call &seventh = calls.back();
  if (c.registered) {
    EXPECT_EQ(sixth.service, unregister) << sim.CallLogText();
    EXPECT_TRUE(conversion->registered.empty());
    // Every registration withdrawn, the conversion protocol's own last.
    ASSERT_EQ(conversion->calls.size(), 2 * RegisteredAtLoad);
    EXPECT_EQ(conversion->calls.back().address, conversion->calls[0].address);
  } else {
    EXPECT_EQ(sixth.service, "CloseEvent") << sim.CallLogText();
    EXPECT_EQ(sixth.args, "event#" + std::to_string(waits[0].id));
  }
  EXPECT_EQ(seventh.service, "CloseEvent");
  EXPECT_EQ(seventh.args, exitLabel);
  // Position 4 before them: the boot script watch closed, its record freed
  // and unpublished.
  const size_t fourth = FindCall(sim, 0, "CloseEvent", "event#" + std::to_string(scriptWatches[0].id));
  ASSERT_LT(fourth + 2, calls.size() - 2) << sim.CallLogText();
  EXPECT_EQ(calls[fourth + 1].service, "FreePages");
  EXPECT_EQ(calls[fourth + 2].service, "Pcd.Set64");
  EXPECT_EQ(db.Value(BootScriptTokenSpace, BootScriptStateToken), 0u);
  EXPECT_FALSE(sim.IsLive(reinterpret_cast<void *>(record)));
  EXPECT_EQ(sim.OpenEventCount(), 0u);
  // The image is gone: ExitBootServices and the protocol arriving find nothing of it.
  sim.ClearCalls();
  sim.ExitBootServices();
  if (!c.registered) sim::InstallPointerConversion(sim);
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

INSTANTIATE_TEST_SUITE_P(
    Chains, LoadAndUnload,
    ::testing::Values(LoadCase{"LoadedWaiting", 0x00020046, 0, false, EFI_SUCCESS},
                      LoadCase{"LoadedRegistered", 0x00020046, 0, true, EFI_SUCCESS},
                      LoadCase{"OldFirmwareWaiting", 0x0001FFFF, 0, false, EFI_UNSUPPORTED},
                      LoadCase{"OldFirmwareRegistered", 0x0001FFFF, 0, true, EFI_UNSUPPORTED},
                      // The second CreateEventEx is the ReadyToBoot event's.
                      LoadCase{"ReadyToBootRefusedWaiting", 0x00020046, 2, false, EFI_OUT_OF_RESOURCES},
                      LoadCase{"ReadyToBootRefusedRegistered", 0x00020046, 2, true, EFI_OUT_OF_RESOURCES}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// --- Fault sweeps over the start-up chain --------------------------------------------------

struct Platform {
  const char *name;
  phase_test::Where where;
  bool runtimeWithConversion;
  bool hii = false;          // the HII protocols, so both string lists register
  bool bootLibPeer = false;  // the boot-library peer there before the load
};

// The platform's SMM, or NULL.
sim::SmmModel *SetUpPlatform(sim::Simulator &s, const Platform &p) {
  sim::SmmModel *smm = phase_test::SetUpSmm(s, p.where);
  sim::PublishDxeServices(s);
  AddBootScriptTokens(s);
  sim::InstallSmmCommunication(s);
  sim::PublishHobList(s, sim::HobListBuilder().End());
  if (p.runtimeWithConversion) {
    s.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
    sim::InstallPointerConversion(s);
  }
  if (p.hii) sim::InstallHii(s);
  if (p.bootLibPeer) sim::InstallBootLibPeer(s);
  return smm;
}

struct Loaded {
  EFI_STATUS status;
  uint64_t allocationAttempts;
  std::map<std::string, size_t> calls;  // per service
};

const std::vector<std::string> SweptServices = {"LocateProtocol",
                                                "HandleProtocol",
                                                "CreateEvent",
                                                "CreateEventEx",
                                                "RegisterProtocolNotify",
                                                "InstallProtocolInterface",
                                                "SmmBase2.InSmm",
                                                "SmmBase2.GetSmstLocation",
                                                "SmmLocateProtocol",
                                                "SmmInstallProtocolInterface",
                                                "SmmRegisterProtocolNotify",
                                                "PointerConversion.RegisterPointer",
                                                "HiiDatabase.NewPackageList",
                                                "HiiString.GetLanguages",
                                                "HiiString.SetString"};

// One load with the given fault, then ReadyToBoot and ExitBootServices so
// the handlers run on whatever state start-up left. Checks what holds
// whatever failed: no misuse, nothing leaked but the published list head,
// and at most one list, always empty.
Loaded LoadWithFault(const Platform &p, const std::string &service, uint64_t nth, bool installMayKeepHead) {
  sim::Simulator s;
  sim::SmmModel *smm = SetUpPlatform(s, p);
  if (!service.empty()) s.FailService(service, sim::FaultPlan::Once(nth, EFI_DEVICE_ERROR));
  Loaded result;
  result.status = sim::LoadDriverImage(s);
  result.allocationAttempts = s.AllocationAttempts();
  for (const std::string &name : SweptServices) result.calls[name] = s.CountCalls(name);
  s.ClearFaults();
  // The lock-time signals, then the boot: the handlers run on whatever state
  // start-up left.
  sim::InstallDxeSmmReadyToLock(s);
  if (smm != nullptr) {
    sim::InstallSmmReadyToLock(*smm);
    sim::EndSmmBootTime(*smm);
  }
  s.SignalReadyToBoot();
  s.ExitBootServices();

  EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  std::vector<sim::Allocation> leaks = s.DriverLeaks();
  std::vector<sim::SmramAllocation> smramLeaks;
  if (smm != nullptr) smramLeaks = smm->Leaks();
  if (installMayKeepHead && leaks.size() + smramLeaks.size() == 1) {
    // An install refused: the unpublished head is kept, as documented.
    EXPECT_EQ(leaks.empty() ? smramLeaks[0].size : leaks[0].size, sizeof(SHARED_LIST_ENTRY));
  } else {
    EXPECT_TRUE(sim::DriverLeakedNothing(s));
    if (smm != nullptr) EXPECT_TRUE(phase_test::SmramLeakedNothing(*smm));
  }
  std::vector<EFI_HANDLE> lists = s.HandlesWith(SharedListProtocolGuid);
  if (smm != nullptr) {
    std::vector<EFI_HANDLE> smmLists = smm->HandlesWith(SharedListProtocolGuid);
    lists.insert(lists.end(), smmLists.begin(), smmLists.end());
  }
  EXPECT_LE(lists.size(), 1u);
  if (TheSharedList != nullptr) {
    EXPECT_EQ(TheSharedList->ForwardLink, TheSharedList);
    EXPECT_EQ(TheSharedList->BackLink, TheSharedList);
  }
  return result;
}

class StartupSweep : public ::testing::TestWithParam<Platform> {};

TEST_P(StartupSweep, EveryAllocationFailing) {
  const uint64_t total = LoadWithFault(GetParam(), "", 0, false).allocationAttempts;
  ASSERT_GT(total, 0u);  // the list head at least
  for (uint64_t n = 1; n <= total; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    Loaded l = LoadWithFault(GetParam(), sim::AllocationFault, n, false);
    EXPECT_EQ(l.status, EFI_SUCCESS);  // no start-up failure ends the load
  }
}

TEST_P(StartupSweep, EveryServiceCallFailing) {
  const Loaded reference = LoadWithFault(GetParam(), "", 0, false);
  ASSERT_EQ(reference.status, EFI_SUCCESS);
  size_t runs = 0;
  for (const std::string &service : SweptServices) {
    const size_t count = reference.calls.at(service);
    const bool install = service == "InstallProtocolInterface" || service == "SmmInstallProtocolInterface";
    for (size_t n = 1; n <= count; n++) {
      SCOPED_TRACE(service + " call " + std::to_string(n) + " fails");
      Loaded l = LoadWithFault(GetParam(), service, n, install);
      // Only the driver's own ReadyToBoot event, the last CreateEventEx, ends the load.
      const bool readyToBoot = service == "CreateEventEx" && n == count;
      EXPECT_EQ(l.status, readyToBoot ? EFI_DEVICE_ERROR : EFI_SUCCESS);
      runs++;
    }
  }
  EXPECT_GT(runs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chains, StartupSweep,
                         ::testing::Values(Platform{"NoSmm", phase_test::Where::NoSmm, false},
                                           Platform{"RuntimeImage", phase_test::Where::NoSmm, true},
                                           Platform{"OutsideSmm", phase_test::Where::OutsideSmm, true},
                                           Platform{"InSmm", phase_test::Where::InSmm, true},
                                           Platform{"WithHii", phase_test::Where::NoSmm, false, true},
                                           Platform{"WithHiiAndPeer", phase_test::Where::NoSmm, false, true, true}),
                         [](const ::testing::TestParamInfo<Platform> &info) { return std::string(info.param.name); });

}  // namespace
