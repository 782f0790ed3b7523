// The image entry, the ReadyToBoot handler and the policy gate, driven
// through the real image entry in the simulator. Whether the alert ran shows
// in the call log as its first firmware call: GetVariable of "BootCurrent".
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "driver/Entry.h"
#include "driver/Policy.h"
#include "firmware/Services.h"
#include "sim/HobBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

const std::string BootCurrentRead = "BootCurrent " + sim::GuidText(EFI_GLOBAL_VARIABLE_GUID);

size_t AlertRuns(const sim::Simulator &s) { return s.CountCalls("GetVariable", BootCurrentRead); }

std::vector<sim::EventInfo> ReadyToBootEvents(const sim::Simulator &s) {
  std::vector<sim::EventInfo> found;
  for (const sim::EventInfo &e : s.Events()) {
    if (e.hasGroup && sim::SameGuid(e.group, EFI_EVENT_GROUP_READY_TO_BOOT)) found.push_back(e);
  }
  return found;
}

class EntryTest : public sim::SimulatorTest {
 protected:
  // A HOB list with a policy HOB whose first data byte is value, or without
  // one (other HOBs only) when value is empty.
  const UINT8 *PublishPolicy(std::optional<UINT8> value) {
    sim::HobListBuilder list;
    list.Hob(3, {1, 2, 3, 4});
    if (value.has_value()) list.Guid(PolicyHobGuid, {*value, 0xEE, 0xEE});
    list.End();
    const UINT8 *base = static_cast<const UINT8 *>(sim::PublishHobList(sim, list));
    return value.has_value() ? base + list.Offsets()[1] : nullptr;
  }
};

TEST_F(EntryTest, LoadRegistersOneReadyToBootHandler) {
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  // The start-up chain's calls come first; the driver's own entry makes one.
  EXPECT_EQ(sim.CountCalls("CreateEventEx"), 1u) << sim.CallLogText();
  ASSERT_FALSE(sim.Calls().empty());
  EXPECT_EQ(sim.Calls().back().service, "CreateEventEx");
  EXPECT_EQ(sim.Calls().back().args, "type=0x200 tpl=8 group=" + sim::GuidText(EFI_EVENT_GROUP_READY_TO_BOOT));
  std::vector<sim::EventInfo> events = ReadyToBootEvents(sim);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].notify, ReadyToBootHandler);
  EXPECT_EQ(events[0].tpl, TPL_CALLBACK);
  EXPECT_FALSE(events[0].closed);
  // Nothing runs until ReadyToBoot.
  EXPECT_EQ(AlertRuns(sim), 0u);
}

struct RevisionCase {
  UINT32 revision;
  EFI_STATUS expected;
};

class EntryRevision : public EntryTest, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(EntryRevision, OlderThanUefi20FailsTheLoadWithNothingLeft) {
  sim.SetRevision(GetParam().revision);
  EXPECT_EQ(sim::LoadDriverImage(sim), GetParam().expected);
  // The start-up chain ran before the driver's own entry either way.
  EXPECT_EQ(TheSystemTable, sim.SystemTable());
  if (EFI_ERROR(GetParam().expected)) {
    // No event was created, and nothing is left but what the start-up
    // chain published (checked when the test ends).
    EXPECT_EQ(sim.CountCalls("CreateEventEx"), 0u) << sim.CallLogText();
    EXPECT_TRUE(sim.Events().empty());
  } else {
    EXPECT_EQ(ReadyToBootEvents(sim).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Entry, EntryRevision,
                         ::testing::Values(RevisionCase{0x0001FFFF, EFI_UNSUPPORTED},
                                           RevisionCase{0x00010000, EFI_UNSUPPORTED},
                                           RevisionCase{0x00020000, EFI_SUCCESS}),
                         [](const ::testing::TestParamInfo<RevisionCase> &info) {
                           char name[24];
                           std::snprintf(name, sizeof(name), "Revision%08X", info.param.revision);
                           return std::string(name);
                         });

TEST_F(EntryTest, CreateEventExFailureIsTheEntryStatus) {
  sim.FailService("CreateEventEx", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim.OpenEventCount(), 0u);
  sim.ClearFaults();
  sim.SignalReadyToBoot();
  EXPECT_EQ(AlertRuns(sim), 0u);
}

struct GateCase {
  const char *name;
  bool hobList;
  std::optional<UINT8> policy;
  bool alert;
};

class PolicyGate : public EntryTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(PolicyGate, AlertRunsOnlyForOneAndTheEventCloses) {
  const GateCase &c = GetParam();
  if (c.hobList) PublishPolicy(c.policy);
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  sim.ClearCalls();

  sim.SignalReadyToBoot();
  EXPECT_EQ(AlertRuns(sim), c.alert ? 1u : 0u) << sim.CallLogText();
  // Whatever the alert did (here it finds no "BootCurrent" and gives up), the
  // handler's last act is closing its own event.
  ASSERT_FALSE(sim.Calls().empty());
  EXPECT_EQ(sim.Calls().back().service, "CloseEvent");
  EXPECT_TRUE(ReadyToBootEvents(sim).at(0).closed);
  EXPECT_EQ(sim.OpenEventCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Entry, PolicyGate,
                         ::testing::Values(GateCase{"One", true, UINT8{1}, true},
                                           GateCase{"Zero", true, UINT8{0}, false},
                                           GateCase{"Two", true, UINT8{2}, false},
                                           GateCase{"AllBits", true, UINT8{0xFF}, false},
                                           GateCase{"NoPolicyHob", true, std::nullopt, false},
                                           GateCase{"NoHobList", false, std::nullopt, false}),
                         [](const ::testing::TestParamInfo<GateCase> &info) { return std::string(info.param.name); });

TEST_F(EntryTest, SecondReadyToBootFindsNoHandler) {
  PublishPolicy(UINT8{1});
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  sim.SignalReadyToBoot();
  EXPECT_EQ(AlertRuns(sim), 1u);
  sim.ClearCalls();
  sim.SignalReadyToBoot();
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_EQ(ReadyToBootEvents(sim).at(0).notifyRuns, 1u);
}

TEST_F(EntryTest, PolicyHobDataIsFoundOnceAndReadInPlace) {
  UINT8 *hob = const_cast<UINT8 *>(PublishPolicy(UINT8{1}));
  sim::AttachServiceTables(sim);
  ASSERT_EQ(LocatePolicyHobData(), EFI_SUCCESS);
  EXPECT_EQ(PolicyHobData, hob + sizeof(EFI_HOB_GUID_TYPE));
  // Renamed in place, a new search would miss it: the kept pointer still holds.
  hob[8] ^= 0xFF;
  EXPECT_EQ(LocatePolicyHobData(), EFI_SUCCESS);
  EXPECT_TRUE(IsAlertEnabledByPolicy());
  // The byte is read at every question, not copied.
  hob[sizeof(EFI_HOB_GUID_TYPE)] = 2;
  EXPECT_FALSE(IsAlertEnabledByPolicy());
}

TEST_F(EntryTest, MissingPolicyHobIsLookedForAgain) {
  UINT8 *hob = const_cast<UINT8 *>(PublishPolicy(UINT8{1}));
  sim::AttachServiceTables(sim);
  hob[8] ^= 0xFF;
  EXPECT_EQ(LocatePolicyHobData(), EFI_NOT_FOUND);
  EXPECT_EQ(PolicyHobData, nullptr);
  EXPECT_FALSE(IsAlertEnabledByPolicy());
  hob[8] ^= 0xFF;
  EXPECT_EQ(LocatePolicyHobData(), EFI_SUCCESS);
  EXPECT_TRUE(IsAlertEnabledByPolicy());
}

}  // namespace
