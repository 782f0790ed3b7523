// The profile build's stamps in the simulator: a whole load and ReadyToBoot
// of the profile variant, with every firmware call the simulator logs held
// against the stamp the driver took for it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bootalert/Alert.h"
#include "driver/Chains.h"
#include "firmware/Services.h"
#include "profile/Profile.h"
#include "profile/ServiceMembers.h"
#include "services/ConfigDb.h"
#include "sim/ConfigDatabase.h"
#include "sim/Hii.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"

namespace {

bool IsCallPoint(UINT16 point) { return (point >> 8) >= ProfileClassBootService; }

#define PROFILE_TEST_NAME(Name) #Name,
const char *const BootServiceNames[] = {PROFILE_BOOT_SERVICE_MEMBERS(PROFILE_TEST_NAME)};
const char *const RuntimeServiceNames[] = {PROFILE_RUNTIME_SERVICE_MEMBERS(PROFILE_TEST_NAME)};

// The point a call logged by the simulator must have been stamped as.
std::optional<UINT16> PointOfLoggedCall(const std::string &service) {
  static const std::map<std::string, UINT16> protocols = {
      {"NvmePassThru.GetNextNamespace", ProfilePoint(ProfileClassProtocol, ProfileNvmeGetNextNamespace)},
      {"NvmePassThru.PassThru", ProfilePoint(ProfileClassProtocol, ProfileNvmePassThru)},
      {"DiskInfo.Identify", ProfilePoint(ProfileClassProtocol, ProfileDiskInfoIdentify)},
      {"ManagementChannel.GetStatus", ProfilePoint(ProfileClassProtocol, ProfileChannelGetStatus)},
      {"ManagementChannel.Send", ProfilePoint(ProfileClassProtocol, ProfileChannelSend)},
      {"HiiDatabase.NewPackageList", ProfilePoint(ProfileClassProtocol, ProfileHiiNewPackageList)},
      {"HiiString.GetLanguages", ProfilePoint(ProfileClassProtocol, ProfileHiiGetLanguages)},
      {"HiiString.NewString", ProfilePoint(ProfileClassProtocol, ProfileHiiNewString)},
      {"HiiString.SetString", ProfilePoint(ProfileClassProtocol, ProfileHiiSetString)},
      {"Pcd.Get32", ProfilePoint(ProfileClassProtocol, ProfileConfigDbGet32)},
      {"Pcd.Get64", ProfilePoint(ProfileClassProtocol, ProfileConfigDbGet64)},
      {"Pcd.GetPtr", ProfilePoint(ProfileClassProtocol, ProfileConfigDbGetPtr)},
      {"Pcd.GetSize", ProfilePoint(ProfileClassProtocol, ProfileConfigDbGetSize)},
      {"Pcd.Set32", ProfilePoint(ProfileClassProtocol, ProfileConfigDbSet32)},
      {"Pcd.Set64", ProfilePoint(ProfileClassProtocol, ProfileConfigDbSet64)},
      {"Pcd.GetNextToken", ProfilePoint(ProfileClassProtocol, ProfileConfigDbGetNextToken)},
  };
  auto found = protocols.find(service);
  if (found != protocols.end()) return found->second;
  for (UINT8 slot = 0; slot < sizeof(BootServiceNames) / sizeof(BootServiceNames[0]); slot++) {
    if (service == BootServiceNames[slot]) return ProfilePoint(ProfileClassBootService, slot);
  }
  for (UINT8 slot = 0; slot < sizeof(RuntimeServiceNames) / sizeof(RuntimeServiceNames[0]); slot++) {
    if (service == RuntimeServiceNames[slot]) return ProfilePoint(ProfileClassRuntimeService, slot);
  }
  return std::nullopt;
}

std::string PointText(UINT16 point) {
  std::ostringstream text;
  UINT8 index = point & 0xFF;
  switch (point >> 8) {
    case ProfileClassStartupStep:
      text << "startup " << StartupSteps[index].Name;
      break;
    case ProfileClassShutdownStep:
      text << "shutdown " << ShutdownSteps[index].Name;
      break;
    case ProfileClassDriver:
      text << "driver " << int(index);
      break;
    case ProfileClassBootService:
      text << "BS." << BootServiceNames[index];
      break;
    case ProfileClassRuntimeService:
      text << "RT." << RuntimeServiceNames[index];
      break;
    case ProfileClassProtocol:
      text << "protocol " << int(index);
      break;
    default:
      text << "point 0x" << std::hex << point;
  }
  return text.str();
}

std::string RecordText(const ProfileRecord &record, UINT32 from = 0) {
  std::ostringstream text;
  for (UINT32 i = from; i < record.Count; i++) {
    const ProfileStamp &s = record.Stamps[i];
    text << "\n  " << i << ": " << (s.Edge == ProfileEdgeBegin ? "begin " : "end   ") << std::string(s.Depth * 2, ' ')
         << PointText(s.Point) << " @" << s.Timestamp;
  }
  return text.str();
}

// Holds each call the simulator logs against the record as it stands at that
// moment: a call through the wrapped tables, or a protocol member call with a
// stamp point, was stamped just before the firmware saw it, so the latest
// stamp is that call's begin. Inside the ReadyToBoot handler every protocol
// member call must have a stamp point; elsewhere one without (a start-up
// step's other protocol calls) counts as part of its step and is only tallied.
struct CallWatch {
  std::vector<std::string> failures;
  size_t matched = 0;
  size_t protocolCallsOutsideHandler = 0;

  explicit CallWatch(sim::Simulator &sim) {
    sim.AddCallObserver([this](const sim::Call &call) { Observe(call); });
  }

  static bool InHandler() {
    bool inside = false;
    for (UINT32 i = 0; i < TheProfileRecord.Count; i++) {
      const ProfileStamp &s = TheProfileRecord.Stamps[i];
      if (s.Point == ProfilePoint(ProfileClassDriver, ProfileReadyToBootHandler)) inside = s.Edge == ProfileEdgeBegin;
    }
    return inside;
  }

  void Observe(const sim::Call &call) {
    // The record's own publication and withdrawal go to the firmware's table
    // directly and are not measured.
    if (call.service == "InstallConfigurationTable" && call.args.find(sim::GuidText(ProfileRecordGuid)) == 0) {
      return;
    }
    bool protocolCall = call.service.find('.') != std::string::npos;
    std::optional<UINT16> point = PointOfLoggedCall(call.service);
    if (protocolCall && !point && !InHandler()) {
      protocolCallsOutsideHandler++;
      return;
    }
    if (!point) {
      failures.push_back(call.service + " " + call.args + ": no stamp point for this call");
      return;
    }
    if (TheProfileRecord.Count == 0) {
      failures.push_back(call.service + ": logged before any stamp");
      return;
    }
    const ProfileStamp &last = TheProfileRecord.Stamps[TheProfileRecord.Count - 1];
    if (last.Point != *point || last.Edge != ProfileEdgeBegin) {
      failures.push_back(call.service + " " + call.args + ": latest stamp is " +
                         (last.Edge == ProfileEdgeBegin ? "begin " : "end ") + PointText(last.Point) + " (stamp " +
                         std::to_string(TheProfileRecord.Count - 1) + ")");
      return;
    }
    matched++;
  }
};

// The record's shape: begins and ends nest properly, each end closes the
// latest open begin of the same point, depths count the open calls, and the
// counter never goes back. Answers the driver points and steps (not calls)
// in stamp order, as "B<point>" / "E<point>".
std::vector<std::string> CheckShape(const ProfileRecord &record, UINT32 from, UINT32 to) {
  std::vector<std::string> outline;
  std::vector<UINT16> open;
  UINT8 openCalls = 0;
  for (UINT32 i = from; i < to; i++) {
    const ProfileStamp &s = record.Stamps[i];
    SCOPED_TRACE("stamp " + std::to_string(i) + ": " + PointText(s.Point));
    if (i > 0) EXPECT_GT(s.Timestamp, record.Stamps[i - 1].Timestamp);
    if (s.Edge == ProfileEdgeBegin) {
      EXPECT_EQ(s.Depth, openCalls);
      EXPECT_EQ(s.Result, 0u);
      open.push_back(s.Point);
      if (IsCallPoint(s.Point)) openCalls++;
    } else {
      EXPECT_EQ(s.Edge, ProfileEdgeEnd);
      if (open.empty()) {
        ADD_FAILURE() << "an end without a begin";
        return outline;
      }
      EXPECT_EQ(open.back(), s.Point) << "ends " << PointText(s.Point) << " while " << PointText(open.back())
                                      << " is open";
      open.pop_back();
      if (IsCallPoint(s.Point)) openCalls--;
      EXPECT_EQ(s.Depth, openCalls);
    }
    if (!IsCallPoint(s.Point)) {
      outline.push_back((s.Edge == ProfileEdgeBegin ? "B" : "E") + PointText(s.Point));
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " point(s) left open, the first " << PointText(open.front());
  return outline;
}

std::vector<std::string> StartupOutline(bool driverMainFails) {
  std::vector<std::string> outline = {"B" + PointText(ProfilePoint(ProfileClassDriver, ProfileImageEntry))};
  for (UINT8 i = 0; i < StartupStepCount; i++) {
    outline.push_back("B" + PointText(ProfilePoint(ProfileClassStartupStep, i)));
    outline.push_back("E" + PointText(ProfilePoint(ProfileClassStartupStep, i)));
  }
  outline.push_back("B" + PointText(ProfilePoint(ProfileClassDriver, ProfileDriverMain)));
  outline.push_back("E" + PointText(ProfilePoint(ProfileClassDriver, ProfileDriverMain)));
  if (driverMainFails) {
    for (UINT8 i = 0; i < ShutdownStepCount; i++) {
      outline.push_back("B" + PointText(ProfilePoint(ProfileClassShutdownStep, i)));
      outline.push_back("E" + PointText(ProfilePoint(ProfileClassShutdownStep, i)));
    }
  }
  outline.push_back("E" + PointText(ProfilePoint(ProfileClassDriver, ProfileImageEntry)));
  return outline;
}

std::vector<std::string> HandlerOutline(bool alertRuns) {
  auto point = [](UINT8 index) { return PointText(ProfilePoint(ProfileClassDriver, index)); };
  std::vector<std::string> outline = {"B" + point(ProfileReadyToBootHandler), "B" + point(ProfilePolicyGate),
                                      "E" + point(ProfilePolicyGate)};
  if (alertRuns) {
    outline.push_back("B" + point(ProfileBootDeviceAlert));
    outline.push_back("E" + point(ProfileBootDeviceAlert));
  }
  outline.push_back("E" + point(ProfileReadyToBootHandler));
  return outline;
}

// The calls of the handler (stamps at depth 0), in order, as point texts.
std::vector<std::string> HandlerCalls(const ProfileRecord &record, UINT32 from) {
  std::vector<std::string> calls;
  for (UINT32 i = from; i < record.Count; i++) {
    const ProfileStamp &s = record.Stamps[i];
    if (IsCallPoint(s.Point) && s.Edge == ProfileEdgeBegin && s.Depth == 0) calls.push_back(PointText(s.Point));
  }
  return calls;
}

size_t CallBegins(const ProfileRecord &record) {
  size_t count = 0;
  for (UINT32 i = 0; i < record.Count; i++) {
    if (IsCallPoint(record.Stamps[i].Point) && record.Stamps[i].Edge == ProfileEdgeBegin) count++;
  }
  return count;
}

enum class Device { Nvme, Sata, Usb };

struct Scenario {
  const char *name;
  Device device;
  std::optional<uint8_t> policy;
  bool channel;
  bool recordBefore;  // "PetAlertCfg" already holds this disk (second boot)
  // Protocol member calls the handler must have stamped, in order.
  std::vector<std::string> protocolCalls;
};

std::ostream &operator<<(std::ostream &out, const Scenario &scenario) { return out << scenario.name; }

const std::string GetNamespace = PointText(ProfilePoint(ProfileClassProtocol, ProfileNvmeGetNextNamespace));
const std::string PassThru = PointText(ProfilePoint(ProfileClassProtocol, ProfileNvmePassThru));
const std::string Identify = PointText(ProfilePoint(ProfileClassProtocol, ProfileDiskInfoIdentify));
const std::string GetStatus = PointText(ProfilePoint(ProfileClassProtocol, ProfileChannelGetStatus));
const std::string Send = PointText(ProfilePoint(ProfileClassProtocol, ProfileChannelSend));

class ProfiledBoot : public ::testing::TestWithParam<Scenario> {};

TEST_P(ProfiledBoot, EveryStepAndCallStampedInOrder) {
  const Scenario &scenario = GetParam();
  sim::Simulator sim;
  sim::InstallHii(sim);
  sim::PublishPolicyHob(sim, scenario.policy);
  const char *serial = "SIMNVME0001";
  sim::Bytes shortPath;
  switch (scenario.device) {
    case Device::Nvme:
      sim::AddNvmeDisk(sim, {});
      shortPath = sim::Path({sim::HardDriveNode({})});
      break;
    case Device::Sata: {
      sim::SataDiskLayout layout;
      sim::AddSataDisk(sim, layout);
      shortPath = sim::Path({sim::HardDriveNode(layout.partitions[0])});
      break;
    }
    case Device::Usb: {
      sim::UsbStickLayout layout;
      sim::Disk stick = sim::AddUsbStick(sim, layout);
      shortPath = stick.volumePath;
      break;
    }
  }
  sim::ManagementChannelModel *channel = scenario.channel ? &sim::InstallManagementChannel(sim) : nullptr;
  sim::SetBootOption(sim, 1, sim::LoadOption(u"boot disk", shortPath));
  sim::SetBootCurrent(sim, 1);
  if (scenario.recordBefore) {
    PetAlertRecord record = {};
    record.LatestKind = record.PreviousKind = record.EarlierKind = BootDeviceKindHardDisk;
    std::string identity = std::string("SIM NVME DISK_") + serial;
    std::memcpy(record.LastIdentity, identity.data(), identity.size());
    sim.Variables().Set(PetAlertCfgName, PetAlertCfgGuid, PetAlertCfgAttributes,
                        sim::Bytes((uint8_t *)&record, (uint8_t *)&record + sizeof(record)));
  }
  CallWatch watch(sim);

  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  EXPECT_EQ(sim.FindConfigurationTable(ProfileRecordGuid), &TheProfileRecord) << "the record is published";
  EXPECT_EQ(TheProfileRecord.Signature, ProfileRecordSignature);
  EXPECT_EQ(TheProfileRecord.Version, ProfileRecordVersion);
  EXPECT_EQ(TheProfileRecord.StampSize, sizeof(ProfileStamp));
  EXPECT_EQ(TheProfileRecord.Capacity, ProfileStampCapacity);
  EXPECT_EQ(TheProfileRecord.Dropped, 0u);
  // The simulated counter advances by one per reading, so an empty timed
  // call's overhead is the readings it takes outside its own two.
  EXPECT_GT(TheProfileRecord.CallOverhead, 0u);
  // The service tables the driver keeps are the wrapped copies.
  EXPECT_NE(TheBootServices, sim.BootServices());
  EXPECT_EQ(ProfileFirmwareBootServices(), sim.BootServices());
  EXPECT_NE(TheRuntimeServices, sim.RuntimeServices());
  EXPECT_EQ(ProfileFirmwareRuntimeServices(), sim.RuntimeServices());

  const UINT32 afterLoad = TheProfileRecord.Count;
  EXPECT_EQ(CheckShape(TheProfileRecord, 0, afterLoad), StartupOutline(false)) << RecordText(TheProfileRecord);

  sim.SignalReadyToBoot();
  const UINT32 afterSignal = TheProfileRecord.Count;
  bool alertRuns = scenario.policy == 1;
  EXPECT_EQ(CheckShape(TheProfileRecord, afterLoad, afterSignal), HandlerOutline(alertRuns))
      << RecordText(TheProfileRecord, afterLoad);
  // The handler's calls: whatever the alert asked, then CloseEvent last.
  std::vector<std::string> calls = HandlerCalls(TheProfileRecord, afterLoad);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "BS.CloseEvent");
  std::vector<std::string> protocolCalls;
  for (const std::string &call : calls) {
    if (call.rfind("protocol", 0) == 0) protocolCalls.push_back(call);
  }
  EXPECT_EQ(protocolCalls, scenario.protocolCalls) << RecordText(TheProfileRecord, afterLoad);
  if (alertRuns) {
    EXPECT_EQ(calls.front(), "RT.GetVariable") << "BootCurrent is read first";
  } else {
    EXPECT_EQ(calls.size(), 1u) << RecordText(TheProfileRecord, afterLoad);
  }

  // The handler closed its event: a second signal adds nothing.
  sim.SignalReadyToBoot();
  EXPECT_EQ(TheProfileRecord.Count, afterSignal);

  // Every call the simulator saw was stamped just before it, and every call
  // stamp stands for a call the simulator saw; the package lists of the
  // boot-library strings (step 16) and the utility strings (step 17) went to
  // the HII database through stamped calls.
  EXPECT_EQ(sim.CountCalls("HiiDatabase.NewPackageList"), 2u);
  std::string failures;
  for (const std::string &f : watch.failures) failures += "\n  " + f;
  EXPECT_TRUE(watch.failures.empty()) << failures << "\ncall log:\n" << sim.CallLogText();
  EXPECT_EQ(watch.matched, CallBegins(TheProfileRecord)) << RecordText(TheProfileRecord);

  // The wrapped tables change nothing the driver does.
  if (channel != nullptr && alertRuns) {
    ASSERT_EQ(channel->sends.size(), 1u);
    const UINT8 *expected = scenario.device == Device::Usb ? PetMessageChanged : PetMessageSame;
    EXPECT_EQ(channel->sends[0].message[2], expected[2]) << "plain or critical message";
    if (scenario.device != Device::Usb) {
      EXPECT_EQ(channel->sends[0].message, sim::Bytes(PetMessageSame, PetMessageSame + PetMessageSize));
    }
  }
  const sim::Variable *stored = sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid);
  EXPECT_EQ(stored != nullptr, alertRuns || scenario.recordBefore);
  EXPECT_EQ(sim.CountCalls("SetVariable"), alertRuns && !scenario.recordBefore ? 1u : 0u);
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ProfiledBoot,
    ::testing::Values(
        Scenario{"NvmeFirstBoot", Device::Nvme, 1, true, false, {GetNamespace, PassThru, GetStatus, Send}},
        Scenario{"NvmeSameDisk", Device::Nvme, 1, true, true, {GetNamespace, PassThru, GetStatus, Send}},
        Scenario{"SataDisk", Device::Sata, 1, true, false, {Identify, GetStatus, Send}},
        Scenario{"UsbStick", Device::Usb, 1, true, false, {GetStatus, Send}},
        Scenario{"NoChannel", Device::Nvme, 1, false, false, {GetNamespace, PassThru}},
        Scenario{"PolicyOff", Device::Nvme, 0, true, false, {}},
        Scenario{"NoPolicyHob", Device::Nvme, std::nullopt, true, false, {}}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return info.param.name; });

// A failed start: the shut-down chain is stamped too, and the record's table
// is taken back before the firmware unloads the image.
TEST(ProfiledFailedStart, ShutdownChainStampedAndRecordWithdrawn) {
  sim::Simulator sim;
  sim.SetRevision(0x0001000A);
  CallWatch watch(sim);
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_UNSUPPORTED);
  EXPECT_EQ(sim.FindConfigurationTable(ProfileRecordGuid), nullptr);
  EXPECT_EQ(sim.CountCalls("InstallConfigurationTable", sim::GuidText(ProfileRecordGuid) + " remove"), 1u);
  EXPECT_EQ(CheckShape(TheProfileRecord, 0, TheProfileRecord.Count), StartupOutline(true))
      << RecordText(TheProfileRecord);
  EXPECT_TRUE(watch.failures.empty()) << watch.failures.front();
  EXPECT_EQ(watch.matched, CallBegins(TheProfileRecord));
}

// The configuration database's members, stamped at the accessors' call
// sites, with their results.
TEST(ProfiledConfigDb, EveryAccessorStampsItsMember) {
  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  constexpr EFI_GUID space = {0x1B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};
  sim::ConfigDatabase &db = sim.Own<sim::ConfigDatabase>(sim);
  db.Put32(space, 1, 0x11223344).Put64(space, 2, 0x5566778899AABBCCULL).PutPointer(space, 3, {1, 2, 3});
  db.RefuseWrites(space, 1, EFI_WRITE_PROTECTED);
  db.Publish();
  CallWatch watch(sim);
  struct Case {
    const char *member;
    ProfileProtocolCall call;
    std::function<UINT64()> run;
    UINT64 expected;
    UINT32 result;  // the end stamp's Result
  };
  const Case cases[] = {
      {"Get32", ProfileConfigDbGet32, [&] { return (UINT64)ConfigDbGet32(&space, 1); }, 0x11223344, 0x11223344},
      {"Get64", ProfileConfigDbGet64, [&] { return ConfigDbGet64(&space, 2); }, 0x5566778899AABBCCULL,
       ProfileFoldResult(0x5566778899AABBCCULL)},
      {"GetSize", ProfileConfigDbGetSize, [&] { return (UINT64)ConfigDbGetSize(&space, 3); }, 3, 3},
      {"Set32", ProfileConfigDbSet32, [&] { return (UINT64)ConfigDbSet32(&space, 1, 7); }, 7,
       ProfileFoldResult(EFI_WRITE_PROTECTED)},
      {"Set64", ProfileConfigDbSet64, [&] { return (UINT64)ConfigDbSet64(&space, 2, 9); }, EFI_SUCCESS, 0},
      {"GetNextToken", ProfileConfigDbGetNextToken, [&] { return (UINT64)ConfigDbNextToken(&space, 1); }, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.member);
    const UINT32 before = TheProfileRecord.Count;
    EXPECT_EQ(c.run(), c.expected);
    // The protocol's lookup is a boot service call of its own the first time.
    ASSERT_GE(TheProfileRecord.Count, before + 2);
    const ProfileStamp &begin = TheProfileRecord.Stamps[TheProfileRecord.Count - 2];
    const ProfileStamp &end = TheProfileRecord.Stamps[TheProfileRecord.Count - 1];
    EXPECT_EQ(begin.Point, ProfilePoint(ProfileClassProtocol, c.call));
    EXPECT_EQ(begin.Edge, ProfileEdgeBegin);
    EXPECT_EQ(end.Point, begin.Point);
    EXPECT_EQ(end.Edge, ProfileEdgeEnd);
    EXPECT_EQ(end.Result, c.result);
  }
  VOID *pointer = ConfigDbGetPointer(&space, 3);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(std::memcmp(pointer, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(TheProfileRecord.Stamps[TheProfileRecord.Count - 1].Point,
            ProfilePoint(ProfileClassProtocol, ProfileConfigDbGetPtr));
  EXPECT_EQ(TheProfileRecord.Stamps[TheProfileRecord.Count - 1].Result,
            ProfileFoldResult(reinterpret_cast<UINT64>(pointer)));
  EXPECT_TRUE(watch.failures.empty()) << watch.failures.front();
  EXPECT_EQ(watch.matched, CallBegins(TheProfileRecord));
}

// A full record keeps its stamps and counts the rest; nothing is written
// past its end (AddressSanitizer watches the static record's bounds).
TEST(ProfileRecordFull, LaterStampsOnlyCounted) {
  sim::Simulator sim;
  sim::ResetDriverState();
  const UINT16 point = ProfilePoint(ProfileClassBootService, 5);
  for (UINT32 i = 0; i < ProfileStampCapacity / 2; i++) {
    ProfileBegin(point);
    ProfileEnd(point, 7);
  }
  ASSERT_EQ(TheProfileRecord.Count, ProfileStampCapacity);
  const ProfileStamp last = TheProfileRecord.Stamps[ProfileStampCapacity - 1];
  ProfileBegin(point);
  ProfileBegin(ProfilePoint(ProfileClassBootService, 6));
  ProfileEnd(ProfilePoint(ProfileClassBootService, 6), 0);
  ProfileEnd(point, 0);
  EXPECT_EQ(TheProfileRecord.Count, ProfileStampCapacity);
  EXPECT_EQ(TheProfileRecord.Dropped, 4u);
  EXPECT_EQ(TheProfileRecord.Stamps[ProfileStampCapacity - 1].Timestamp, last.Timestamp);
  EXPECT_EQ(TheProfileRecord.Stamps[ProfileStampCapacity - 1].Result, 7u);
  // The calls open are still counted, so stamps after a full record would
  // have kept their depth: a new call now starts at depth 0 again.
  TheProfileRecord.Count = 0;
  ProfileBegin(point);
  EXPECT_EQ(TheProfileRecord.Stamps[0].Depth, 0);
  ProfileEnd(point, 0);
}

}  // namespace
