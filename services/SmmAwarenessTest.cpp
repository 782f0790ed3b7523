// The DXE services table, the SMM test with the SMM system table, the
// ExitBootServices watch, and protocol lookup in the phase the code runs in.
#include <gtest/gtest.h>

#include "services/PhaseTestSupport.h"
#include "services/SmmAwareness.h"
#include "sim/DxeServices.h"

namespace {

using phase_test::PhaseTest;
using phase_test::Where;

// The log records a lookup by the text of its GUID, so this picks out the lookups of the SMM base
// protocol.
const std::string SmmBase2Text = sim::GuidText(EFI_SMM_BASE2_PROTOCOL_GUID);
// The lookup tests install this protocol themselves, in one database or in both, so they control
// where it can be found.
constexpr EFI_GUID SomeProtocol = {0x0A11CE00, 0x5EED, 0x4B1D, {1, 2, 3, 4, 5, 6, 7, 8}};

// --- DXE services table ----------------------------------------------------------

TEST_F(PhaseTest, DxeServicesTableIsKeptFromTheSystemTable) {
  sim::DxeServicesModel &dxe = sim::PublishDxeServices(sim);
  EXPECT_EQ(DxeServicesStartup(), EFI_SUCCESS);
  EXPECT_EQ(DxeServicesTable, dxe.Table());
  EXPECT_EQ(DxeServicesTable->Hdr.Signature, EFI_DXE_SERVICES_SIGNATURE);
  // The table is taken from the system table's configuration entries, so no boot service may be
  // called.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(PhaseTest, NoDxeServicesTableLeavesThePointerNull) {
  // Starting from a non-NULL value shows that the failed lookup itself clears the pointer.
  DxeServicesTable = reinterpret_cast<EFI_DXE_SERVICES *>(0x1234);  // whatever it held before
  EXPECT_EQ(DxeServicesStartup(), EFI_NOT_FOUND);
  EXPECT_EQ(DxeServicesTable, nullptr);
}

// --- SmmAwarenessStartup -----------------------------------------------------------

struct AwarenessCase {
  const char *name;
  Where where;
  const char *failing;  // a service failing once, or NULL
  EFI_STATUS status;    // of SmmAwarenessStartup
  bool baseAsked;       // InSmm was called
  bool inSmm;
  bool smst;
  bool exitWatch;
  bool writesBeforeFailing = false;  // GetSmstLocation fills its output, then fails
};

class Awareness : public PhaseTest, public ::testing::WithParamInterface<AwarenessCase> {};

TEST_P(Awareness, StartupDecidesThePhase) {
  const AwarenessCase &c = GetParam();
  Platform(c.where);
  if (c.writesBeforeFailing) smm->smstWrittenOnFailure = smm->SystemTable();
  if (c.failing != nullptr) sim.FailService(c.failing, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable()), c.status);
  EXPECT_EQ(RunningInSmm, c.inSmm ? TRUE : FALSE);
  EXPECT_EQ(SmmSystemTable, c.smst ? smm->SystemTable() : nullptr);
  EXPECT_EQ(BootServicesEnded, FALSE);
  EXPECT_EQ(sim.CountCalls("LocateProtocol", SmmBase2Text), 1u);
  EXPECT_EQ(sim.CountCalls("SmmBase2.InSmm"), c.baseAsked ? 1u : 0u);
  EXPECT_EQ(sim.CountCalls("SmmBase2.GetSmstLocation"), c.inSmm ? 1u : 0u);

  std::vector<sim::EventInfo> watches = phase_test::ExitWatches(sim);
  ASSERT_EQ(watches.size(), c.exitWatch ? 1u : 0u) << sim.CallLogText();
  // In SMM nothing is created at all; outside, the watch is asked for even
  // when the firmware refuses it.
  EXPECT_EQ(sim.CountCalls("CreateEventEx"), c.inSmm ? 0u : 1u);
  if (c.exitWatch) {
    EXPECT_EQ(watches[0].type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ(watches[0].tpl, TPL_NOTIFY);
    EXPECT_EQ(watches[0].context, nullptr);
    EXPECT_FALSE(watches[0].closed);
  }
  SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable());
}

INSTANTIATE_TEST_SUITE_P(
    Phase, Awareness,
    ::testing::Values(
        AwarenessCase{"NoSmmBase", Where::NoSmm, nullptr, EFI_SUCCESS, false, false, false, true},
        AwarenessCase{"OutsideSmm", Where::OutsideSmm, nullptr, EFI_SUCCESS, true, false, false, true},
        AwarenessCase{"InSmm", Where::InSmm, nullptr, EFI_SUCCESS, true, true, true, false},
        // GetSmstLocation fails: its status, no table, still no watch.
        AwarenessCase{"InSmmWithoutTable", Where::InSmm, "SmmBase2.GetSmstLocation", EFI_DEVICE_ERROR, true, true,
                      false, false},
        // The same when the failing call wrote a table into its output first.
        AwarenessCase{"InSmmTableWrittenThenFailed", Where::InSmm, "SmmBase2.GetSmstLocation", EFI_DEVICE_ERROR, true,
                      true, false, false, true},
        // The base protocol cannot be had: treated as outside SMM.
        AwarenessCase{"SmmBaseLookupFails", Where::InSmm, "LocateProtocol", EFI_SUCCESS, false, false, false, true},
        // InSmm fails: the answer stays FALSE.
        AwarenessCase{"InSmmFails", Where::InSmm, "SmmBase2.InSmm", EFI_SUCCESS, true, false, false, true},
        AwarenessCase{"WatchRefused", Where::NoSmm, "CreateEventEx", EFI_SUCCESS, false, false, false, false}),
    [](const ::testing::TestParamInfo<AwarenessCase> &info) { return std::string(info.param.name); });

// --- The ExitBootServices watch -------------------------------------------------------

TEST_F(PhaseTest, ExitBootServicesEndsBootServicesOnceAndClosesTheWatch) {
  // No Platform call is made, and the single watch checked next confirms that start-up took the
  // path outside SMM.
  ASSERT_EQ(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(phase_test::ExitWatches(sim).size(), 1u);
  EXPECT_EQ(BootServicesEnded, FALSE);
  // Drops the start-up calls so that the log below holds only what the exit notification does.
  sim.ClearCalls();

  sim.ExitBootServices();
  EXPECT_EQ(BootServicesEnded, TRUE);
  sim::EventInfo info = phase_test::ExitWatches(sim).at(0);
  EXPECT_TRUE(info.closed);
  EXPECT_EQ(info.notifyRuns, 1u);
  // The handler closes its own event and calls no other service.
  EXPECT_EQ(sim.CallNames(), std::vector<std::string>{"CloseEvent"});

  // A second signal finds no watch; shut-down finds nothing left to close.
  sim.ClearCalls();
  // BootServicesEnded was set by the first signal. With the event closed and its handle cleared,
  // neither this signal nor the shut-down causes a call.
  sim.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_EQ(BootServicesEnded, TRUE);
}

TEST_F(PhaseTest, InSmmBootServicesNeverEnd) {
  Platform(Where::InSmm);
  ASSERT_EQ(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  // Start-up created no event in SMM, so there is no handler that could set the flag.
  sim.ExitBootServices();
  EXPECT_EQ(BootServicesEnded, FALSE);
  sim.ClearCalls();
  EXPECT_EQ(SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  // Shut-down tests the event handle, which is still NULL in SMM, and makes no CloseEvent call.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(PhaseTest, WithoutAWatchBootServicesNeverEnd) {
  // Start-up ignores the failed creation and still succeeds. The cost is that BootServicesEnded
  // stays FALSE after the exit, as checked below.
  sim.FailService("CreateEventEx", sim::FaultPlan::Once(1));
  ASSERT_EQ(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  sim.ExitBootServices();
  EXPECT_EQ(BootServicesEnded, FALSE);
  sim.ClearCalls();
  SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable());
  // The handle is stored only when creation succeeds, so shut-down has nothing to close here.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(PhaseTest, ShutdownClosesAnOpenWatchExactlyOnce) {
  ASSERT_EQ(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  sim.ClearCalls();
  EXPECT_EQ(SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(sim.CallNames(), std::vector<std::string>{"CloseEvent"});
  EXPECT_TRUE(phase_test::ExitWatches(sim).at(0).closed);
  // The first shut-down cleared the handle, so a repeated call succeeds without closing the event
  // again; the count below stays at 1.
  EXPECT_EQ(SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(sim.CountCalls("CloseEvent"), 1u);
  // Closed before ExitBootServices, the watch can no longer end anything.
  sim.ExitBootServices();
  EXPECT_EQ(BootServicesEnded, FALSE);
}

// --- LocateProtocolInPhase --------------------------------------------------------------

struct LookupCase {
  const char *name;
  Where where;
  bool inBootDatabase;
  bool inSmmDatabase;
  const char *failing;  // a service failing once with EFI_DEVICE_ERROR, or NULL
  EFI_STATUS status;
  const char *database;              // the service that must have been asked
  bool writesBeforeFailing = false;  // GetSmstLocation fills its output, then fails
};

class Lookup : public PhaseTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, AsksTheDatabaseOfThePhase) {
  const LookupCase &c = GetParam();
  Platform(c.where);
  int bootInstance = 1, smmInstance = 2;
  if (c.inBootDatabase) sim.InstallProtocol(nullptr, SomeProtocol, &bootInstance);
  if (c.inSmmDatabase) smm->InstallProtocol(nullptr, SomeProtocol, &smmInstance);
  if (c.writesBeforeFailing) smm->smstWrittenOnFailure = smm->SystemTable();
  if (c.failing != nullptr && std::string(c.failing) == "SmmBase2.GetSmstLocation") {
    sim.FailService(c.failing, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  }
  SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable());
  if (c.failing != nullptr && std::string(c.failing) != "SmmBase2.GetSmstLocation") {
    sim.FailService(c.failing, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  }
  sim.ClearCalls();

  VOID *found = reinterpret_cast<VOID *>(0x5A5A);  // a failure must overwrite it
  EXPECT_EQ(LocateProtocolInPhase(&SomeProtocol, &found), c.status);
  ASSERT_EQ(sim.Calls().size(), 1u) << sim.CallLogText();
  EXPECT_EQ(sim.Calls()[0].service, c.database);
  EXPECT_EQ(sim.Calls()[0].args, sim::GuidText(SomeProtocol));
  if (EFI_ERROR(c.status)) {
    EXPECT_EQ(found, nullptr);
  } else {
    EXPECT_EQ(found, std::string(c.database) == "SmmLocateProtocol" ? static_cast<VOID *>(&smmInstance)
                                                                    : static_cast<VOID *>(&bootInstance));
  }
  SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable());
}

INSTANTIATE_TEST_SUITE_P(
    Phase, Lookup,
    ::testing::Values(
        LookupCase{"BootServices", Where::NoSmm, true, false, nullptr, EFI_SUCCESS, "LocateProtocol"},
        LookupCase{"OutsideSmmIgnoresSmram", Where::OutsideSmm, false, true, nullptr, EFI_NOT_FOUND, "LocateProtocol"},
        LookupCase{"InSmm", Where::InSmm, true, true, nullptr, EFI_SUCCESS, "SmmLocateProtocol"},
        // In SMM the boot-services database is not looked at.
        LookupCase{"InSmmOnlyInBootDatabase", Where::InSmm, true, false, nullptr, EFI_NOT_FOUND, "SmmLocateProtocol"},
        // Without the SMM table, the lookup falls back to boot services.
        LookupCase{"InSmmWithoutTable", Where::InSmm, true, true, "SmmBase2.GetSmstLocation", EFI_SUCCESS,
                   "LocateProtocol"},
        LookupCase{"InSmmTableWrittenThenFailed", Where::InSmm, true, true, "SmmBase2.GetSmstLocation", EFI_SUCCESS,
                   "LocateProtocol", true},
        LookupCase{"BootServicesFail", Where::NoSmm, true, false, "LocateProtocol", EFI_DEVICE_ERROR, "LocateProtocol"},
        LookupCase{"SmmServicesFail", Where::InSmm, false, true, "SmmLocateProtocol", EFI_DEVICE_ERROR,
                   "SmmLocateProtocol"}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

}  // namespace
