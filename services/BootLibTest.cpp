// The boot-library start-up and shut-down steps against the simulator: the
// settings protocol published or found, BootLibStrings registered, the peer
// watch from start-up to its end (the peer present at once, arriving later,
// never, or vanishing again), and the shut-down after a failed load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firmware/Services.h"
#include "services/BootLib.h"
#include "services/ConfigDb.h"
#include "services/FirmwareVersion.h"
#include "services/Hii.h"
#include "sim/BootLib.h"
#include "sim/ConfigDatabase.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/Hii.h"
#include "sim/Testing.h"
#include "sim/VersionRegion.h"
#include "strings/StringPackages.h"
#include "text/Memory.h"

namespace {

using sim::Bytes;

// The defaults as other modules read them: bytes 0 to 4, the three alignment
// bytes (zero), then the two UINT64.
const Bytes DefaultSettingsBytes = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes RecordBytes(const BOOT_LIB_SETTINGS *record) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(record);
  return Bytes(p, p + sizeof(BOOT_LIB_SETTINGS));
}

std::vector<sim::EventInfo> PeerWatches(const sim::Simulator &s) {
  std::vector<sim::EventInfo> found;
  for (const sim::EventInfo &e : s.Events()) {
    if (e.notify == BootLibPeerArrived) found.push_back(e);
  }
  return found;
}

std::string Label(const sim::EventInfo &e) { return "event#" + std::to_string(e.id); }

class BootLibStep : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
  // The HII protocols installed and located, as start-up step 5 leaves them.
  void LocateHii(sim::HiiParts parts = {}) {
    hii = &sim::InstallHii(sim, parts);
    HiiProtocolsStartup(sim.ImageHandle(), sim.SystemTable());
  }
  EFI_STATUS Startup() { return BootLibStartup(sim.ImageHandle(), sim.SystemTable()); }
  EFI_STATUS Shutdown() { return BootLibShutdown(sim.ImageHandle(), sim.SystemTable()); }
  sim::HiiModel *hii = nullptr;
};

// --- The settings protocol -----------------------------------------------------------

struct SettingsCase {
  const char *name;
  bool otherModuleFirst;  // another module published its settings before start-up
  const char *failing;    // a service failing on its first call, or NULL
  EFI_STATUS failure;
  EFI_STATUS status;    // of BootLibStartup
  bool driverInstalls;  // the driver's record is the one installed
};
void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

class BootLibSettings : public BootLibStep, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(BootLibSettings, PublishedWithDefaultsOnlyWhenAbsent) {
  const SettingsCase &c = GetParam();
  LocateHii();
  sim::BootLibSettingsModel *other = c.otherModuleFirst ? &sim::InstallBootLibSettings(sim) : nullptr;
  if (c.failing != nullptr) sim.FailService(c.failing, sim::FaultPlan::Once(1, c.failure));
  sim.ClearCalls();

  EXPECT_EQ(Startup(), c.status) << sim.CallLogText();

  std::optional<sim::InstalledBootLibSettings> installed = sim::FindBootLibSettings(sim);
  const std::string settings = sim::GuidText(BootLibSettingsProtocolGuid);
  EXPECT_EQ(sim.CountCalls("LocateProtocol", settings), 1u) << sim.CallLogText();
  if (other != nullptr) {
    // Found: nothing allocated or installed, the other module's record intact.
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->instances, 1u);
    EXPECT_EQ(installed->record, &other->record);
    EXPECT_EQ(RecordBytes(installed->record), RecordBytes(&sim::OtherModuleSettings));
    EXPECT_EQ(sim.CountCalls("InstallProtocolInterface", settings), 0u);
    EXPECT_EQ(sim.CountCalls("AllocatePool", "size=24 "), 0u) << sim.CallLogText();
  } else if (c.driverInstalls) {
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->instances, 1u);
    EXPECT_NE(installed->handle, sim.ImageHandle()) << "a new handle";
    EXPECT_EQ(RecordBytes(installed->record), DefaultSettingsBytes);
    const sim::Allocation *record = sim.FindAllocation(installed->record);
    ASSERT_NE(record, nullptr) << "a pool record that stays allocated";
    EXPECT_EQ(record->size, 24u);
    EXPECT_EQ(record->type, EfiBootServicesData);
  } else {
    EXPECT_FALSE(installed.has_value());
  }
  // The rest of the step runs only when the settings are in place.
  const bool rest = !EFI_ERROR(c.status);
  EXPECT_EQ(sim.CountCalls("HiiDatabase.NewPackageList"), rest ? 1u : 0u) << sim.CallLogText();
  EXPECT_EQ(hii->lists.size(), rest ? 1u : 0u);
  EXPECT_EQ(PeerWatches(sim).size(), rest ? 1u : 0u);
  // A refused record was freed (the fixture checks that nothing leaked).
}

INSTANTIATE_TEST_SUITE_P(
    BootLib, BootLibSettings,
    ::testing::Values(
        SettingsCase{"Absent", false, nullptr, EFI_SUCCESS, EFI_SUCCESS, true},
        SettingsCase{"AlreadyPublished", true, nullptr, EFI_SUCCESS, EFI_SUCCESS, false},
        // Any failed lookup counts as absent.
        SettingsCase{"LookupFails", false, "LocateProtocol", EFI_DEVICE_ERROR, EFI_SUCCESS, true},
        SettingsCase{"NoMemory", false, sim::AllocationFault, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
        SettingsCase{"InstallRefused", false, "InstallProtocolInterface", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false}),
    [](const ::testing::TestParamInfo<SettingsCase> &info) { return std::string(info.param.name); });

TEST_F(BootLibStep, SettingsPublishedLaterByAnotherModuleLeaveTheDefaultsInPlace) {
  LocateHii();
  ASSERT_EQ(Startup(), EFI_SUCCESS);
  sim::BootLibSettingsModel &other = sim::InstallBootLibSettings(sim);
  std::optional<sim::InstalledBootLibSettings> installed = sim::FindBootLibSettings(sim);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->instances, 2u);
  EXPECT_EQ(RecordBytes(installed->record), DefaultSettingsBytes) << "the driver's, first in handle order";
  EXPECT_EQ(RecordBytes(&other.record), RecordBytes(&sim::OtherModuleSettings));
}

// --- Registering BootLibStrings --------------------------------------------------------

struct RegistrationCase {
  const char *name;
  sim::HiiParts parts;
  const char *failing;  // an HII member failing on its first call, or NULL
  EFI_STATUS status;
};
void PrintTo(const RegistrationCase &c, std::ostream *os) { *os << c.name; }

class BootLibRegistration : public BootLibStep, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(BootLibRegistration, TheListForTheImageHandleOrAbortedWithoutAWatch) {
  const RegistrationCase &c = GetParam();
  LocateHii(c.parts);
  if (c.failing != nullptr) sim.FailService(c.failing, sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(Startup(), c.status) << sim.CallLogText();
  // The settings come first and stay whatever happens to the strings.
  ASSERT_TRUE(sim::FindBootLibSettings(sim).has_value());
  if (EFI_ERROR(c.status)) {
    EXPECT_EQ(BootLibHiiHandle, nullptr);
    EXPECT_TRUE(hii->lists.empty());
    EXPECT_TRUE(PeerWatches(sim).empty()) << "no watch after a failed registration";
    sim.ClearCalls();
    EXPECT_EQ(Shutdown(), EFI_SUCCESS);
    EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
    return;
  }
  ASSERT_EQ(hii->lists.size(), 1u);
  const sim::HiiPackageList &list = *hii->lists[0];
  EXPECT_EQ(BootLibHiiHandle, hii->lists[0].get());
  EXPECT_EQ(sim::GuidText(list.guid), "3B4D9B23-95AC-44F6-9FCD-0E9594586C72");
  EXPECT_EQ(list.driverHandle, sim.ImageHandle());
  EXPECT_EQ(list.bytes.size(), LoadUint32(BootLibStrings) + 20);
  EXPECT_EQ(0, std::memcmp(list.bytes.data() + 20, BootLibStrings + 4, LoadUint32(BootLibStrings) - 4));
  EXPECT_EQ(hii->Languages(BootLibHiiHandle), "en-US;fr-FR;zh-TW;es-ES;zh-CN");
  ASSERT_EQ(PeerWatches(sim).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    BootLib, BootLibRegistration,
    ::testing::Values(RegistrationCase{"Registered", {}, nullptr, EFI_SUCCESS},
                      RegistrationCase{"NoDatabase", {true, false, true, true, true}, nullptr, EFI_ABORTED},
                      RegistrationCase{"DatabaseRefuses", {}, "HiiDatabase.NewPackageList", EFI_ABORTED},
                      // Registered, only no string can be replaced.
                      RegistrationCase{"NoStringProtocol", {false, true, true, true, true}, nullptr, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<RegistrationCase> &info) { return std::string(info.param.name); });

// --- The version strings -----------------------------------------------------------

constexpr EFI_GUID OtherRegionType = {0x6C1D2E3F, 0x4A5B, 0x4C6D, {0x8E, 0x7F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5}};

// A platform's flash as the version strings see it.
struct VersionPlatform {
  bool map = true;          // a flash map is published
  bool region = true;       // ... holding a version region
  bool hash = true;         // EFI_HASH_PROTOCOL is there
  bool hashMatches = true;  // the region's stored digest is its own
  sim::VersionRegionLayout layout;
};

struct VersionCase {
  const char *name;
  VersionPlatform platform;
  sim::HiiParts parts;
  // en-US strings 21, 22 and 23 afterwards.
  std::u16string bios, board, core;
  unsigned setStringCalls;
};
void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

VersionPlatform WithTexts(const std::string &bios, const std::string &board, const std::string &core) {
  VersionPlatform p;
  p.layout.biosVersion = bios;
  p.layout.boardId = board;
  p.layout.coreVersion = core;
  return p;
}
VersionPlatform Without(bool VersionPlatform::*member) {
  VersionPlatform p;
  p.*member = false;
  return p;
}

const std::u16string BiosDefault = u"BIOS ?", BoardDefault = u"Board ?", CoreDefault = u"Core ?";

std::vector<VersionCase> VersionCases() {
  // The texts lie at fixed offsets 14, 39 and 65: a board identifier that
  // fills its 26 bytes runs on into the core version text.
  const std::string board26(26, 'B');
  return {
      // Each string is set in en-US, then refused by fr-FR, which lacks it: two calls each.
      {"RegionTexts", {}, {}, u"BIOS 1.02", u"BOARD-7", u"CORE 5.27", 6},
      // 26 + 5: with its terminator exactly the 32 characters there are.
      {"BoardIdOf31Characters",
       WithTexts("K27 1.0", board26, "12345"),
       {},
       u"K27 1.0",
       std::u16string(26, u'B') + u"12345",
       u"12345",
       6},
      // 26 + 6 and the terminator do not fit: string 22 keeps its default.
      {"BoardIdOf32Characters", WithTexts("K27 1.0", board26, "123456"), {}, u"K27 1.0", BoardDefault, u"123456", 4},
      // 25 BIOS bytes run on into the board identifier: 33 characters.
      {"BiosVersionTooLong", WithTexts(std::string(25, 'V'), "K27-BOARD", "C"), {}, BiosDefault, u"K27-BOARD", u"C", 4},
      {"EmptyText", WithTexts("", "B", "C"), {}, u"", u"B", u"C", 6},
      // A stored byte above 0x7F reaches the string sign-extended.
      {"ByteAbove0x7F", WithTexts("BIOS", "Caf\xE9", "C"), {}, u"BIOS", u"Caf\uFFE9", u"C", 6},
      {"NoFlashMap", Without(&VersionPlatform::map), {}, BiosDefault, BoardDefault, CoreDefault, 0},
      {"NoVersionRegion", Without(&VersionPlatform::region), {}, BiosDefault, BoardDefault, CoreDefault, 0},
      {"RegionHashMismatch", Without(&VersionPlatform::hashMatches), {}, BiosDefault, BoardDefault, CoreDefault, 0},
      {"NoHashProtocol", Without(&VersionPlatform::hash), {}, BiosDefault, BoardDefault, CoreDefault, 0},
      // Texts there, but no string protocol to put them in.
      {"NoStringProtocol", {}, {false, true, true, true, true}, BiosDefault, BoardDefault, CoreDefault, 0},
  };
}

class BootLibVersion : public BootLibStep, public ::testing::WithParamInterface<VersionCase> {
 protected:
  void Publish(const VersionPlatform &p) {
    if (p.hash) {
      sim::HashModel &hash = sim::InstallHashProtocol(sim);
      hash.readable = [this](const UINT8 *message, UINT64 size) { return map.InFlash(message, size); };
    }
    if (!p.map) return;
    sim::FlashMapBuilder b;
    b.Region(OtherRegionType, 0, Bytes(0x40, 0x5A));
    if (p.region) b.Region(FirmwareVersionRegionType, 0x40, sim::VersionRegion(p.layout));
    if (!p.hashMatches) b.Last().hash = Bytes(32, 0x3C);
    map = sim::PublishFlashMap(sim, b);
  }
  sim::PublishedFlashMap map;
};

TEST_P(BootLibVersion, StringsTwentyOneToTwentyThreeInEnglishOnly) {
  const VersionCase &c = GetParam();
  Publish(c.platform);
  LocateHii(c.parts);
  sim.ClearCalls();
  ASSERT_EQ(Startup(), EFI_SUCCESS) << sim.CallLogText();
  ASSERT_NE(BootLibHiiHandle, nullptr);

  EXPECT_EQ(hii->Text(BootLibHiiHandle, "en-US", 21), c.bios);
  EXPECT_EQ(hii->Text(BootLibHiiHandle, "en-US", 22), c.board);
  EXPECT_EQ(hii->Text(BootLibHiiHandle, "en-US", 23), c.core);
  // The walk stopped at fr-FR: no language after it was asked, none gained the IDs.
  std::vector<std::string> asked;
  for (const sim::Call &call : sim.Calls()) {
    if (call.service == "HiiString.SetString") asked.push_back(call.args.substr(call.args.rfind(' ') + 1));
  }
  EXPECT_EQ(asked.size(), c.setStringCalls) << sim.CallLogText();
  for (size_t i = 0; i < asked.size(); i++) EXPECT_EQ(asked[i], i % 2 == 0 ? "en-US" : "fr-FR") << i;
  EXPECT_EQ(sim.CountCalls("HiiString.NewString"), 0u);
  // Every other string of every language is as the package has it.
  sim::HiiPackageList built;
  std::string error;
  ASSERT_TRUE(sim::ParseHiiPackageList(hii->lists[0]->bytes.data(), &built, &error)) << error;
  ASSERT_EQ(built.languages.size(), hii->lists[0]->languages.size());
  for (size_t l = 0; l < built.languages.size(); l++) {
    std::map<EFI_STRING_ID, std::u16string> now = hii->lists[0]->languages[l].strings;
    std::map<EFI_STRING_ID, std::u16string> expected = built.languages[l].strings;
    if (built.languages[l].language == "en-US") {
      expected[21] = c.bios, expected[22] = c.board, expected[23] = c.core;
    }
    EXPECT_EQ(now, expected) << built.languages[l].language;
  }
}

INSTANTIATE_TEST_SUITE_P(BootLib, BootLibVersion, ::testing::ValuesIn(VersionCases()),
                         [](const ::testing::TestParamInfo<VersionCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(BootLibStep, LoadPutsTheRegionsTextsIntoTheEnglishStrings) {
  // The platform's database declares the boot script tokens (no record yet),
  // and the flash map's token joins them.
  sim::AddConfigDatabase(sim)
      .Put64(BootScriptTokenSpace, BootScriptStateToken, 0)
      .Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  sim::HashModel &hash = sim::InstallHashProtocol(sim);
  sim::FlashMapBuilder b;
  sim::VersionRegionLayout layout;
  layout.biosVersion = "Q35 2.04";
  layout.boardId = "QEMU-Q35";
  layout.coreVersion = "5.32";
  b.Region(FirmwareVersionRegionType, 0, sim::VersionRegion(layout));
  sim::PublishedFlashMap map = sim::PublishFlashMap(sim, b);
  hash.readable = [&map](const UINT8 *message, UINT64 size) { return map.InFlash(message, size); };
  hii = &sim::InstallHii(sim);
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  ASSERT_NE(BootLibHiiHandle, nullptr);
  EXPECT_EQ(hii->Text(BootLibHiiHandle, "en-US", 21), std::u16string(u"Q35 2.04"));
  EXPECT_EQ(hii->Text(BootLibHiiHandle, "en-US", 22), std::u16string(u"QEMU-Q35"));
  EXPECT_EQ(hii->Text(BootLibHiiHandle, "en-US", 23), std::u16string(u"5.32"));
  EXPECT_EQ(hii->Text(BootLibHiiHandle, "fr-FR", 21), std::nullopt);
  // The texts were set after registration and before the peer watch was made.
  const std::vector<sim::Call> &calls = sim.Calls();
  size_t registered = calls.size(), firstSet = calls.size(), watch = calls.size();
  for (size_t i = 0; i < calls.size(); i++) {
    if (registered == calls.size() && calls[i].service == "HiiDatabase.NewPackageList") registered = i;
    if (firstSet == calls.size() && calls[i].service == "HiiString.SetString") firstSet = i;
    if (watch == calls.size() && calls[i].service == "RegisterProtocolNotify" &&
        calls[i].args.find(sim::GuidText(BootLibPeerProtocolGuid)) != std::string::npos) {
      watch = i;
    }
  }
  EXPECT_LT(registered, firstSet) << sim.CallLogText();
  EXPECT_LT(firstSet, watch) << sim.CallLogText();
}

// --- The peer watch ----------------------------------------------------------------

struct PeerCase {
  const char *name;
  bool peerFirst;  // installed before start-up
  std::function<void(sim::Simulator &)> arm;
  // What happens between start-up and shut-down.
  std::function<void(sim::Simulator &)> later;
  bool watchMade;
  bool openAfterStartup;
  bool openBeforeShutdown;
  unsigned notifyRuns;  // before shut-down
};
void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.name; }

void NoChange(sim::Simulator &) {}
void PeerArrives(sim::Simulator &s) { sim::InstallBootLibPeer(s); }

std::vector<PeerCase> PeerCases() {
  return {
      {"AlreadyThere", true, NoChange, NoChange, true, false, false, 1},
      {"ArrivesLater", false, NoChange, PeerArrives, true, true, false, 2},
      {"NeverArrives", false, NoChange, NoChange, true, true, true, 1},
      {"OtherProtocolsArrive", false, NoChange, [](sim::Simulator &s) { sim::InstallBootLibSettings(s); }, true, true,
       true, 1},
      {"ArrivesAndVanishesBeforeTheNotifyRuns", false, NoChange,
       [](sim::Simulator &s) {
         EFI_TPL old = s.BootServices()->RaiseTPL(TPL_NOTIFY);
         sim::BootLibPeerModel &peer = sim::InstallBootLibPeer(s);
         peer.Uninstall(s);
         s.BootServices()->RestoreTPL(old);
       },
       true, true, true, 2},
      {"VanishesThenArrivesAgain", false, NoChange,
       [](sim::Simulator &s) {
         EFI_TPL old = s.BootServices()->RaiseTPL(TPL_NOTIFY);
         sim::BootLibPeerModel &peer = sim::InstallBootLibPeer(s);
         peer.Uninstall(s);
         s.BootServices()->RestoreTPL(old);
         peer.Install(s);
       },
       true, true, false, 3},
      {"LookupFailsOnArrivalThenAnotherPeer", false, NoChange,
       [](sim::Simulator &s) {
         s.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
         sim::InstallBootLibPeer(s);
         sim::InstallBootLibPeer(s);
       },
       true, true, false, 3},
      // Present at start-up, but its lookup fails: the watch waits on.
      {"AlreadyThereLookupFails", true,
       [](sim::Simulator &s) {
         // The first lookup after the watch's registration is its notify's.
         s.AddCallObserver([&s](const sim::Call &call) {
           if (call.service == "RegisterProtocolNotify") {
             s.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
           }
         });
       },
       NoChange, true, true, true, 1},
      // A warning is not the exact EFI_SUCCESS the watch ends on: it waits on
      // for the next arrival.
      {"AlreadyThereLookupWarns", true,
       [](sim::Simulator &s) {
         s.AddCallObserver([&s](const sim::Call &call) {
           if (call.service == "RegisterProtocolNotify") {
             s.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_WARN_STALE_DATA));
           }
         });
       },
       NoChange, true, true, true, 1},
      {"LookupWarnsOnArrivalThenAnotherPeer", false, NoChange,
       [](sim::Simulator &s) {
         s.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_WARN_STALE_DATA));
         sim::InstallBootLibPeer(s);
         sim::InstallBootLibPeer(s);
       },
       true, true, false, 3},
      {"NoEvent", true,
       [](sim::Simulator &s) { s.FailService("CreateEvent", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES)); },
       PeerArrives, false, false, false, 0},
      // The first signal still runs; later arrivals are not seen.
      {"NotRegistered", false,
       [](sim::Simulator &s) {
         s.FailService("RegisterProtocolNotify", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
       },
       PeerArrives, true, true, true, 1},
  };
}

class BootLibPeer : public BootLibStep, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(BootLibPeer, TheWatchEndsOnceAndIsNeverClosedTwice) {
  const PeerCase &c = GetParam();
  LocateHii();
  if (c.peerFirst) sim::InstallBootLibPeer(sim);
  c.arm(sim);
  ASSERT_EQ(Startup(), EFI_SUCCESS) << sim.CallLogText();
  sim.ClearFaults();

  std::vector<sim::EventInfo> watches = PeerWatches(sim);
  ASSERT_EQ(watches.size(), c.watchMade ? 1u : 0u) << sim.CallLogText();
  if (!c.watchMade) {
    c.later(sim);
    sim.ClearCalls();
    EXPECT_EQ(Shutdown(), EFI_SUCCESS);
    EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
    return;
  }
  const sim::EventInfo &made = watches[0];
  EXPECT_EQ(made.type, static_cast<UINT32>(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(made.tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(made.context, nullptr);
  EXPECT_EQ(!made.closed, c.openAfterStartup) << "after start-up";
  EXPECT_GE(made.notifyRuns, 1u) << "signalled once by start-up itself";

  c.later(sim);
  std::vector<sim::EventInfo> now = PeerWatches(sim);
  ASSERT_EQ(now.size(), 1u);
  const sim::EventInfo &watch = now[0];
  EXPECT_EQ(!watch.closed, c.openBeforeShutdown) << "before shut-down";
  EXPECT_EQ(watch.notifyRuns, c.notifyRuns);
  // Only the watch's own notification closed it so far.
  EXPECT_EQ(sim.CountCalls("CloseEvent", Label(watch)), watch.closed ? 1u : 0u) << sim.CallLogText();

  sim.ClearCalls();
  EXPECT_EQ(Shutdown(), EFI_SUCCESS);
  if (c.openBeforeShutdown) {
    ASSERT_EQ(sim.Calls().size(), 1u) << sim.CallLogText();
    EXPECT_EQ(sim.Calls()[0].service, "CloseEvent");
    EXPECT_EQ(sim.Calls()[0].args, Label(watch));
  } else {
    EXPECT_TRUE(sim.Calls().empty()) << "an ended watch is not closed again\n" << sim.CallLogText();
  }
  // Shut down once more, and let the peer arrive: nothing of the watch is left.
  sim.ClearCalls();
  EXPECT_EQ(Shutdown(), EFI_SUCCESS);
  sim::InstallBootLibPeer(sim);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_EQ(PeerWatches(sim).back().notifyRuns, c.notifyRuns);
  // The fixture's misuse check catches any second close of a closed event.
}

INSTANTIATE_TEST_SUITE_P(BootLib, BootLibPeer, ::testing::ValuesIn(PeerCases()),
                         [](const ::testing::TestParamInfo<PeerCase> &info) { return std::string(info.param.name); });

// --- The whole load -------------------------------------------------------------------

TEST_F(BootLibStep, LoadRegistersBootLibStringsBeforeTheUtilityStrings) {
  hii = &sim::InstallHii(sim);
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  ASSERT_EQ(hii->lists.size(), 2u);
  EXPECT_EQ(sim::GuidText(hii->lists[0]->guid), "3B4D9B23-95AC-44F6-9FCD-0E9594586C72");
  EXPECT_EQ(sim::GuidText(hii->lists[1]->guid), "55F53162-7301-48A2-892D-97ECEAD6C8F2");
  EXPECT_EQ(BootLibHiiHandle, hii->lists[0].get());
  EXPECT_EQ(UtilityLibHiiHandle, hii->lists[1].get());
  std::optional<sim::InstalledBootLibSettings> installed = sim::FindBootLibSettings(sim);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(RecordBytes(installed->record), DefaultSettingsBytes);
  // The watch waits through the boot and ends when the peer comes.
  ASSERT_EQ(PeerWatches(sim).size(), 1u);
  EXPECT_FALSE(PeerWatches(sim)[0].closed);
  sim.SignalReadyToBoot();
  sim::InstallBootLibPeer(sim);
  EXPECT_TRUE(PeerWatches(sim)[0].closed);
}

struct FailedLoadCase {
  const char *name;
  bool hii;
  bool peerFirst;
  bool watchOpenAtShutdown;
};
void PrintTo(const FailedLoadCase &c, std::ostream *os) { *os << c.name; }

class BootLibFailedLoad : public sim::SimulatorTest, public ::testing::WithParamInterface<FailedLoadCase> {};

TEST_P(BootLibFailedLoad, ShutdownClosesOnlyAWatchThatStillWaits) {
  const FailedLoadCase &c = GetParam();
  sim.SetRevision(0x0001FFFF);  // the ReadyToBoot event cannot be made: the load fails
  sim::HiiModel *hii = c.hii ? &sim::InstallHii(sim) : nullptr;
  if (c.peerFirst) sim::InstallBootLibPeer(sim);
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_UNSUPPORTED);
  if (hii != nullptr) EXPECT_EQ(hii->lists.size(), 2u) << "registered lists stay";

  std::vector<sim::EventInfo> watches = PeerWatches(sim);
  ASSERT_EQ(watches.size(), c.hii ? 1u : 0u) << sim.CallLogText();
  EXPECT_EQ(sim.OpenEventCount(), 0u) << "the unloaded image leaves no event";
  if (watches.empty()) return;
  const std::string label = Label(watches[0]);
  EXPECT_EQ(sim.CountCalls("CloseEvent", label), 1u) << sim.CallLogText();
  // Where the watch was closed: by shut-down position 1, as the first close
  // after the utility strings (start-up step 17) were registered, or by its
  // notification during start-up, before them.
  const std::vector<sim::Call> &calls = sim.Calls();
  size_t closed = calls.size(), utility = calls.size(), firstCloseAfter = calls.size();
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i].service == "CloseEvent" && calls[i].args == label) closed = i;
    if (calls[i].service == "HiiDatabase.NewPackageList") utility = i;
  }
  ASSERT_LT(utility, calls.size());
  for (size_t i = utility; i < calls.size() && firstCloseAfter == calls.size(); i++) {
    if (calls[i].service == "CloseEvent") firstCloseAfter = i;
  }
  if (c.watchOpenAtShutdown) {
    EXPECT_EQ(closed, firstCloseAfter) << sim.CallLogText();
  } else {
    EXPECT_LT(closed, utility) << sim.CallLogText();
  }
}

INSTANTIATE_TEST_SUITE_P(BootLib, BootLibFailedLoad,
                         ::testing::Values(FailedLoadCase{"PeerAbsent", true, false, true},
                                           FailedLoadCase{"PeerPresent", true, true, false},
                                           FailedLoadCase{"NoHiiNoWatch", false, false, false}),
                         [](const ::testing::TestParamInfo<FailedLoadCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
