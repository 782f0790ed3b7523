// The whole driver under failing firmware calls. On a full simulated platform
// (policy HOB on, an NVMe boot disk beside a SATA disk and a USB stick, the
// management channel) the image is loaded through its entry, so the real
// start-up chain runs whatever steps it holds, then ReadyToBoot is signalled
// twice. For each kind of fault the Nth call of that kind fails, for every N
// until a run no longer reaches N.
//
// Every run must hold:
// - no crash (the sanitizers), no hang (a bound on firmware calls and on the
//   simulated clock), no firmware misuse, the TPL back at TPL_APPLICATION;
// - no leak: every buffer still held is published as a configuration table
//   or protocol interface that the run without faults publishes too;
// - a load that fails leaves no event open; after ReadyToBoot the driver's
//   ReadyToBoot event is closed;
// - at most one PET message, with the fixed arguments and one of the two
//   templates, a "changed" one carrying device kinds;
// - "PetAlertCfg" untouched, or written once, whole (67 bytes, attributes 3)
//   and valid (device kinds, identity terminated), holding the kinds the
//   message carried; a record of other attributes is deleted just before.
//
// A new kind of fault is one line in FaultKinds: the simulator key its model
// consults (Simulator::Fault) and the statuses to fail with. A platform
// service the start-up chain uses is added once, in BuildPlatform.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootalert/Alert.h"
#include "services/ConfigDb.h"
#include "services/FirmwareVersion.h"
#include "sim/ConfigDatabase.h"
#include "sim/DxeServices.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/Hii.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/PointerConversion.h"
#include "sim/Smm.h"
#include "sim/SmmLock.h"
#include "sim/SmmVault.h"
#include "sim/Testing.h"
#include "sim/VersionRegion.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;

struct FaultKind {
  const char *name;
  std::string service;  // the key of sim::Simulator::FailService and FaultPoints
  std::vector<EFI_STATUS> statuses;
};

const std::vector<FaultKind> &FaultKinds() {
  static const std::vector<FaultKind> kinds = {
      {"allocation", sim::AllocationFault, {EFI_OUT_OF_RESOURCES}},
      {"GetVariable", "GetVariable", {EFI_DEVICE_ERROR, EFI_NOT_FOUND}},
      {"SetVariable", "SetVariable", {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED}},
      {"LocateProtocol", "LocateProtocol", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      // Every kind listed must be reached on this platform; others join once
      // a step calls them: the configuration database (sim::PcdFault), the
      // HII string members, the DXE services' memory space calls, ...
      {"HII NewPackageList", "HiiDatabase.NewPackageList", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      // The version strings: the languages of BootLibStrings, strings 21 to 23.
      {"HII GetLanguages", "HiiString.GetLanguages", {EFI_OUT_OF_RESOURCES}},
      {"HII SetString", "HiiString.SetString", {EFI_OUT_OF_RESOURCES}},
      {"Hash", "Hash.Hash", {EFI_DEVICE_ERROR}},
      // The boot-library peer watch (the peer never comes on this platform).
      {"CreateEvent", "CreateEvent", {EFI_OUT_OF_RESOURCES}},
      {"RegisterProtocolNotify", "RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"SMM InSmm", "SmmBase2.InSmm", {EFI_DEVICE_ERROR}},
      {"InstallConfigurationTable", "InstallConfigurationTable", {EFI_OUT_OF_RESOURCES}},
      {"CreateEventEx", "CreateEventEx", {EFI_OUT_OF_RESOURCES}},
      {"InstallProtocolInterface", "InstallProtocolInterface", {EFI_OUT_OF_RESOURCES}},
      {"HandleProtocol", "HandleProtocol", {EFI_UNSUPPORTED}},
      {"LocateHandleBuffer", "LocateHandleBuffer", {EFI_NOT_FOUND}},
      {"LocateDevicePath", "LocateDevicePath", {EFI_NOT_FOUND}},
      {"configuration database", sim::PcdFault, {EFI_NOT_FOUND}},
      {"CreateEvent", "CreateEvent", {EFI_OUT_OF_RESOURCES}},
      {"RegisterProtocolNotify", "RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"SMM communication", "SmmCommunication.Communicate", {EFI_DEVICE_ERROR}},
  };
  return kinds;
}

// Generous bounds that no run of the driver comes near: what passes them
// does not stop.
constexpr size_t CallLimit = 200000;
constexpr uint64_t ClockLimitMicroseconds = 600ULL * 1000 * 1000;

// "PetAlertCfg" before the boot.
struct StartState {
  const char *name;
  std::optional<sim::Variable> record;
  // Fault kinds the run without faults does not reach from this state.
  std::vector<std::string> unreached = {};
};

void PrintTo(const StartState &s, std::ostream *os) { *os << s.name; }

sim::Variable Stored(UINT32 attributes, const Bytes &data) {
  return sim::Variable{PetAlertCfgName, PetAlertCfgGuid, attributes, data};
}

Bytes RecordBytes(UINT8 latest, UINT8 previous, UINT8 earlier, const std::string &identity) {
  Bytes r(sizeof(PetAlertRecord), 0);
  r[0] = latest, r[1] = previous, r[2] = earlier;
  std::memcpy(&r[3], identity.c_str(), identity.size() + 1);
  return r;
}

const std::string DiskIdentity = "SIM NVME DISK_SIMNVME0001";

std::vector<StartState> StartStates() {
  return {
      {"first boot", std::nullopt},
      {"same disk", Stored(PetAlertCfgAttributes, RecordBytes(2, 3, 1, DiskIdentity)), {"SetVariable"}},
      {"another disk before", Stored(PetAlertCfgAttributes, RecordBytes(2, 1, 3, "OTHER DISK_1"))},
      {"planted with runtime access",
       Stored(PetAlertCfgAttributes | EFI_VARIABLE_RUNTIME_ACCESS, RecordBytes(2, 2, 2, DiskIdentity))},
  };
}

// Every platform service the driver uses, as firmware would have them at
// the driver's load.
void BuildPlatform(sim::Simulator &sim) {
  sim::PublishPolicyHob(sim, 1);
  sim::InstallHii(sim);
  sim::InstallSmm(sim, false);  // a boot-service driver: not in SMM
  sim::PublishDxeServices(sim);
  sim::InstallPointerConversion(sim);
  // The platform declares the boot script tokens; no record exists yet.
  sim::AddConfigDatabase(sim)
      .Put64(BootScriptTokenSpace, BootScriptStateToken, 0)
      .Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  sim::InstallSmmCommunication(sim);
  // The flash with its firmware version region, and the hash protocol that
  // checks it.
  sim::InstallHashProtocol(sim);
  sim::FlashMapBuilder flash;
  flash.Region(FirmwareVersionRegionType, 0, sim::VersionRegion({}));
  sim::PublishFlashMap(sim, flash);
  sim::AddSataDisk(sim, {});
  sim::AddUsbStick(sim, {});
  // The boot disk's partition has a GUID of its own, so the short-form
  // option names it and not the SATA disk's.
  sim::NvmeDiskLayout nvme;
  nvme.pciDevice = 0x06;
  nvme.partitions[0].guid = {0x5D1E3F4A, 0x0B2C, 0x4D6E, {0x8F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};
  sim::AddNvmeDisk(sim, nvme);
  sim::SetBootOption(sim, 1,
                     sim::LoadOption(u"NVMe", sim::Path({sim::HardDriveNode(nvme.partitions[0])}), {0x4F, 0x44}));
  sim::SetBootCurrent(sim, 1);
}

std::string Text(const Bytes &b) { return ::testing::PrintToString(b); }

// Buffers the driver keeps though it published nothing with them: a shared
// list head whose InstallProtocolInterface failed stays allocated (the
// shared list's start-up step returns the failure and keeps the block). It
// shows as an empty list head: both links point at itself. And the boot
// script record (the driver's only page of EfiReservedMemoryType) whose
// address the configuration database did not take: the driver does not
// examine that write, and the record stays until shut-down.
bool KeptOnPurpose(const sim::Allocation &a) {
  if (a.pages && a.size == 4096 && a.type == EfiReservedMemoryType) return true;
  if (a.size != 2 * sizeof(void *)) return false;
  void *links[2];
  std::memcpy(links, a.address, sizeof(links));
  return links[0] == a.address && links[1] == a.address;
}

struct BootRun {
  std::string label;
  uint64_t reached = 0;                    // failure points of the swept kind
  std::map<std::string, uint64_t> points;  // failure points of every kind
  EFI_STATUS load = EFI_SUCCESS;
  std::vector<sim::ManagementSend> sends;
  std::optional<sim::Variable> after;
  std::map<std::string, size_t> published;  // what the held buffers are published as
};

bool IsKind(UINT8 kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 127; }

// One boot with `kind`'s nth failure point failing (n 0: none). Checks the
// invariants of every run; `reference` is the run without faults.
BootRun Boot(const StartState &state, const FaultKind *kind, uint64_t n, EFI_STATUS status, const BootRun *reference) {
  BootRun run;
  run.label = std::string(state.name) + ", " +
              (kind == nullptr ? std::string("no fault")
                               : std::string(kind->name) + " " + std::to_string(n) + " fails with " +
                                     std::to_string(status & ~EFI_ERROR_BIT));
  SCOPED_TRACE(run.label);

  sim::Simulator sim;
  if (state.record) {
    sim.Variables().Set(state.record->name, state.record->guid, state.record->attributes, state.record->data);
  }
  BuildPlatform(sim);
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  sim.callLimit = CallLimit;
  const std::string label = run.label;
  sim.onStall = [&sim, label](UINTN) {
    if (sim.ClockMicroseconds() <= ClockLimitMicroseconds) return;
    std::fprintf(stderr, "%s: the simulated clock passed %llu s, the run does not stop\n", label.c_str(),
                 static_cast<unsigned long long>(ClockLimitMicroseconds / 1000000));
    std::abort();
  };
  // Setting up the platform calls no service, but count from here anyway.
  const uint64_t pointsBefore = kind == nullptr ? 0 : sim.FaultPoints(kind->service);
  if (kind != nullptr) sim.FailService(kind->service, sim::FaultPlan::Once(n, status));

  run.load = sim::LoadDriverImage(sim);
  if (EFI_ERROR(run.load)) {
    // The firmware unloads an image whose entry fails: nothing of it may
    // still be registered to run.
    EXPECT_EQ(sim.OpenEventCount(), 0u) << "events left open by a failed load";
  }
  // The platform signals DXE SMM ready-to-lock before the boot options run.
  sim::InstallDxeSmmReadyToLock(sim);
  sim.SignalReadyToBoot();
  sim.SignalReadyToBoot();
  if (kind != nullptr) run.reached = sim.FaultPoints(kind->service) - pointsBefore;
  for (const FaultKind &k : FaultKinds()) run.points[k.service] = sim.FaultPoints(k.service);

  EXPECT_EQ(sim.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
  for (const sim::EventInfo &e : sim.Events()) {
    if (e.hasGroup && sim::SameGuid(e.group, EFI_EVENT_GROUP_READY_TO_BOOT)) {
      EXPECT_TRUE(e.closed) << "the ReadyToBoot event stays open";
      EXPECT_LE(e.notifyRuns, 1u);
    }
  }

  // What is still held must be published, and published by the run
  // without faults as well: nothing else is kept on purpose.
  for (const sim::Allocation &a : sim.LiveAllocations()) {
    if (a.testOwned) continue;
    std::string as = sim.PublishedAs(a.address);
    if (as.empty() && KeptOnPurpose(a)) continue;
    EXPECT_FALSE(as.empty()) << "buffer#" << a.serial << " (" << a.size << " bytes from " << a.by
                             << ") leaked; call log:\n"
                             << sim.CallLogText();
    if (!as.empty()) run.published[as]++;
  }
  if (reference != nullptr) {
    for (const auto &[as, count] : run.published) {
      auto it = reference->published.find(as);
      EXPECT_TRUE(it != reference->published.end() && count <= it->second)
          << as << " held " << count << " time(s), which the run without faults does not";
    }
  }

  // The message.
  run.sends = channel.sends;
  EXPECT_LE(run.sends.size(), 1u);
  bool changedMessage = false;
  for (const sim::ManagementSend &s : run.sends) {
    EXPECT_EQ(s.channel, 0u);
    EXPECT_EQ(s.length, 18u);
    EXPECT_EQ(s.retries, 1);
    EXPECT_EQ(s.mode, 2);
    if (s.message.size() != PetMessageSize) {
      ADD_FAILURE() << "message of " << s.message.size() << " bytes";
      continue;
    }
    const bool same = std::memcmp(s.message.data(), PetMessageSame, PetMessageSize) == 0;
    changedMessage = std::memcmp(s.message.data(), PetMessageChanged, PetEventData3) == 0;
    EXPECT_TRUE(same || changedMessage) << Text(s.message);
    if (changedMessage) EXPECT_TRUE(IsKind(s.message[PetEventData3])) << Text(s.message);
  }

  // The record.
  const bool foreign = state.record && state.record->attributes != PetAlertCfgAttributes;
  size_t writes = 0, deletes = 0;
  for (const sim::Call &call : sim.Calls()) {
    if (call.service != "SetVariable" || call.args.rfind("PetAlertCfg ", 0) != 0) continue;
    if (call.args == "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x0 size=0") {
      EXPECT_TRUE(foreign && writes == 0 && deletes == 0) << "a deletion that is not of a foreign record";
      deletes++;
    } else {
      EXPECT_EQ(call.args, "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67");
      writes++;
    }
  }
  EXPECT_LE(writes, 1u);
  const sim::Variable *after = sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid);
  if (after != nullptr) run.after = *after;
  const bool untouched = state.record ? (after != nullptr && after->data == state.record->data &&
                                         after->attributes == state.record->attributes)
                                      : after == nullptr;
  const bool deleted = foreign && deletes == 1 && after == nullptr;
  if (!untouched && !deleted) {
    EXPECT_EQ(writes, 1u) << "changed without the driver's write";
    if (after == nullptr) {
      ADD_FAILURE() << "the record is gone";
      return run;
    }
    EXPECT_EQ(after->attributes, PetAlertCfgAttributes);
    if (after->data.size() != sizeof(PetAlertRecord)) {
      ADD_FAILURE() << "a record of " << after->data.size() << " bytes: " << Text(after->data);
      return run;
    }
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(IsKind(after->data[i])) << Text(after->data);
    EXPECT_NE(std::memchr(&after->data[3], 0, 64), nullptr) << "identity without terminator";
    if (!run.sends.empty()) {
      const UINT8 firstBoot[3] = {2, 2, 2};
      const UINT8 *kinds = changedMessage ? &run.sends[0].message[PetEventData3] : firstBoot;
      EXPECT_EQ(std::memcmp(after->data.data(), kinds, 3), 0)
          << "record " << Text(after->data) << " after message " << Text(run.sends[0].message);
    }
  }
  return run;
}

class FaultSweep : public ::testing::TestWithParam<StartState> {};

TEST_P(FaultSweep, EveryFailurePointOfEveryKind) {
  const StartState &state = GetParam();
  const BootRun reference = Boot(state, nullptr, 0, EFI_SUCCESS, nullptr);
  ASSERT_EQ(reference.load, EFI_SUCCESS);
  ASSERT_EQ(reference.sends.size(), 1u) << "the platform must let the whole alert run";
  // The NVMe disk is the one that boots: its identity is in the record.
  ASSERT_TRUE(reference.after.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reference.after->data[3])), DiskIdentity);

  for (const FaultKind &kind : FaultKinds()) {
    for (EFI_STATUS status : kind.statuses) {
      uint64_t runs = 0;
      for (uint64_t n = 1;; n++) {
        BootRun run = Boot(state, &kind, n, status, &reference);
        if (::testing::Test::HasFatalFailure()) return;
        if (run.reached < n) {
          // The fault was never hit: the run must be the one without faults.
          SCOPED_TRACE(run.label);
          EXPECT_EQ(run.sends.size(), reference.sends.size());
          if (!run.sends.empty() && !reference.sends.empty()) {
            EXPECT_EQ(run.sends[0].message, reference.sends[0].message);
          }
          EXPECT_EQ(run.after.has_value(), reference.after.has_value());
          if (run.after && reference.after) EXPECT_EQ(run.after->data, reference.after->data);
          break;
        }
        runs++;
        ASSERT_LT(n, 100000u) << kind.name << ": the failure points do not end";
      }
      std::printf("[ sweep    ] %s: %s, status %llu: %llu failure points\n", state.name, kind.name,
                  static_cast<unsigned long long>(status & ~EFI_ERROR_BIT), static_cast<unsigned long long>(runs));
      // Each point the run without faults reaches was failed in turn. Each
      // kind must be reached: a platform that never asks for it would make
      // its sweep prove nothing.
      const uint64_t expected = reference.points.at(kind.service);
      EXPECT_GE(runs, expected) << kind.name;
      bool unreached = false;
      for (const std::string &u : state.unreached) unreached = unreached || u == kind.service;
      EXPECT_EQ(expected == 0, unreached) << kind.name << " reached " << expected << " time(s)";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, FaultSweep, ::testing::ValuesIn(StartStates()),
                         [](const ::testing::TestParamInfo<StartState> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c != 0; c++) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
