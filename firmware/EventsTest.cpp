// The ReadyToBoot event and protocol-arrival watches against the simulated
// event and protocol services.
#include <gtest/gtest.h>

#include <cstdio>

#include "firmware/Events.h"
#include "firmware/Services.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID Watched = {0x5A5A5A5A, 0x1234, 0x4321, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87}};

// What Record last saw, with a count, so a test can tell a missed run from a repeated one.
struct Seen {
  int runs = 0;
  EFI_EVENT event = nullptr;
  void *context = nullptr;
};
Seen g_seen;

VOID EFIAPI Record(EFI_EVENT Event, VOID *Context) {
  g_seen.runs++;
  g_seen.event = Event;
  g_seen.context = Context;
}

class EventsTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    sim::AttachServiceTables(sim);
    // g_seen outlives each test, so runs left by an earlier one would spoil the counts.
    g_seen = Seen{};
  }
};

// --- ReadyToBoot event --------------------------------------------------------

struct RevisionCase {
  UINT32 revision;
  EFI_STATUS expected;
};

class ReadyToBootRevision : public EventsTest, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(ReadyToBootRevision, IsCreatedOnlyFromUefi20On) {
  sim.SetRevision(GetParam().revision);
  int context = 0;
  EFI_EVENT event = nullptr;
  EXPECT_EQ(CreateReadyToBootEvent(TPL_CALLBACK, Record, &context, &event), GetParam().expected);
  if (EFI_ERROR(GetParam().expected)) {
    // The revision check comes before any service call, so a refusal leaves neither a call nor an
    // event behind.
    EXPECT_EQ(sim.CountCalls("CreateEventEx"), 0u);
    EXPECT_TRUE(sim.Events().empty());
    return;
  }
  std::optional<sim::EventInfo> info = sim.FindEvent(event);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(info->tpl, TPL_CALLBACK);
  ASSERT_TRUE(info->hasGroup);
  EXPECT_TRUE(sim::SameGuid(info->group, EFI_EVENT_GROUP_READY_TO_BOOT));
  sim.SignalReadyToBoot();
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_EQ(g_seen.event, event);
  EXPECT_EQ(g_seen.context, &context);
}

// The limit is 0x00020000, compared with less-than: 0x0001FFFF, one below it, is refused and
// 0x00020000 itself is accepted. The major revision sits in the high 16 bits, so no minor part can
// lift a 1.x table over the limit.
INSTANTIATE_TEST_SUITE_P(Events, ReadyToBootRevision,
                         ::testing::Values(RevisionCase{0x0001FFFF, EFI_UNSUPPORTED},
                                           RevisionCase{0x0001000A, EFI_UNSUPPORTED},
                                           RevisionCase{0x00020000, EFI_SUCCESS},
                                           RevisionCase{0x0002004B, EFI_SUCCESS}),
                         [](const ::testing::TestParamInfo<RevisionCase> &info) {
                           // Eight letters, eight hex digits and the terminator take 17 bytes, so
                           // 24 never truncates a name.
                           char name[24];
                           std::snprintf(name, sizeof(name), "Revision%08X", info.param.revision);
                           return std::string(name);
                         });

TEST_F(EventsTest, ReadyToBootEventWithoutNotifyGetsOneThatDoesNothing) {
  // The firmware refuses a notify-signal event without a notify function, so
  // success shows that one was put in its place.
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateReadyToBootEvent(TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  std::optional<sim::EventInfo> info = sim.FindEvent(event);
  ASSERT_TRUE(info.has_value());
  EXPECT_NE(info->notify, nullptr);
  // Drops the creation call from the log, so the last check sees only what the notification itself
  // does.
  sim.ClearCalls();
  sim.SignalReadyToBoot();
  // The substitute did run; the empty call log then shows that it used no service.
  EXPECT_EQ(sim.FindEvent(event)->notifyRuns, 1u);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(EventsTest, ReadyToBootEventReturnsTheCreateEventExFailure) {
  // The helper must pass this status on unchanged, with no event left open.
  sim.FailService("CreateEventEx", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EFI_EVENT event = nullptr;
  EXPECT_EQ(CreateReadyToBootEvent(TPL_CALLBACK, Record, nullptr, &event), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim.OpenEventCount(), 0u);
}

// --- Protocol arrival ---------------------------------------------------------

TEST_F(EventsTest, ArrivalWatchRunsForEarlierInstancesOnceTheTplDrops) {
  int earlier = 0, later = 0, context = 0;
  sim.InstallProtocol(nullptr, Watched, &earlier);
  // TPL_NOTIFY is above the watch's TPL_CALLBACK, so the signal sent inside
  // RegisterProtocolArrival stays pending and the call order can be checked before Record runs.
  EFI_TPL old = TheBootServices->RaiseTPL(TPL_NOTIFY);
  sim.ClearCalls();
  VOID *registration = nullptr;
  EFI_EVENT event = RegisterProtocolArrival(&Watched, TPL_CALLBACK, Record, &context, &registration);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "SignalEvent"}));
  // 0x200 is EVT_NOTIFY_SIGNAL and 8 is TPL_CALLBACK.
  EXPECT_EQ(sim.Calls()[0].args, "type=0x200 tpl=8");
  // Signalled, but the TPL is above the watch's own.
  EXPECT_EQ(g_seen.runs, 0);
  // Dropping to the old level lets the pending notification run. It comes from the helper's own
  // signal, as the earlier instance was installed before the registration existed.
  TheBootServices->RestoreTPL(old);
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_EQ(g_seen.event, event);
  EXPECT_EQ(g_seen.context, &context);

  // The registration is the firmware's: a later instance wakes the watch and
  // is what LocateProtocol hands out for it.
  sim.InstallProtocol(nullptr, Watched, &later);
  EXPECT_EQ(g_seen.runs, 2);
  VOID *found = nullptr;
  EXPECT_EQ(TheBootServices->LocateProtocol(&Watched, registration, &found), EFI_SUCCESS);
  // The registration covers installs made after it, so the answer is later and not earlier.
  EXPECT_EQ(found, &later);
  TheBootServices->CloseEvent(event);
}

TEST_F(EventsTest, ArrivalWatchWithoutAnEventRegistersNothing) {
  sim.FailService("CreateEvent", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  int sentinel = 0;
  // A non-null start value shows whether the failure path writes to the out parameter.
  VOID *registration = &sentinel;
  EXPECT_EQ(RegisterProtocolArrival(&Watched, TPL_CALLBACK, Record, nullptr, &registration), nullptr);
  EXPECT_EQ(sim.CallNames(), std::vector<std::string>{"CreateEvent"});
  EXPECT_EQ(registration, &sentinel);
  int instance = 0;
  // Had a watch been registered, this install would run Record.
  sim.InstallProtocol(nullptr, Watched, &instance);
  EXPECT_EQ(g_seen.runs, 0);
}

}  // namespace
