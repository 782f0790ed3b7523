// The configuration database accessors over the simulator's EFI_PCD_PROTOCOL:
// one lookup, reads asked anew every time, writes whose refusal the caller
// never sees, enumeration that ends at 0, and no database at all; which
// tokens count as held, what that costs, and the bounded walk over
// enumerations that loop, repeat or never end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "services/ConfigDb.h"
#include "sim/ConfigDatabase.h"
#include "sim/Testing.h"
#include "text/Format.h"

namespace {

// A space of the test's own, apart from the driver's.
constexpr EFI_GUID TestSpace = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

// The fixture for the tests that reach a database; each test adds its own, or none, since the
// accessors behave differently in each case.
class ConfigDbTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
  // Counts only lookups of the configuration database's GUID, so a lookup of another protocol
  // would not disturb the numbers.
  size_t Lookups() const { return sim.CountCalls("LocateProtocol", sim::GuidText(EFI_PCD_PROTOCOL_GUID)); }
};

TEST_F(ConfigDbTest, TenReadsLookTheProtocolUpOnceAndAskTheDatabaseEachTime) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  // 0x12345678 plays two parts: it is the value of LastFlashDeviceToken and also the number of a
  // token holding five bytes.
  db.Put64(FlashMapTokenSpace, FlashMapHeaderToken, 0xFF800000ULL)
      .Put32(FlashDeviceTokenSpace, LastFlashDeviceToken, 0x12345678)
      .PutPointer(FlashDeviceTokenSpace, 0x12345678, {1, 2, 3, 4, 5});
  // This call makes the one lookup of the test; the accessors below reuse the pointer it cached.
  EXPECT_EQ(ConfigDbLocate(), db.Protocol());
  for (int i = 0; i < 3; i++) EXPECT_EQ(ConfigDbGet64(&FlashMapTokenSpace, FlashMapHeaderToken), 0xFF800000ULL);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ConfigDbGet32(&FlashDeviceTokenSpace, LastFlashDeviceToken), 0x12345678u);
  const UINT8 *bytes = (const UINT8 *)ConfigDbGetPointer(&FlashDeviceTokenSpace, 0x12345678);
  ASSERT_NE(bytes, nullptr);
  // Compares addresses, not contents: a copy with the same five bytes would fail here.
  EXPECT_EQ(bytes, db.Find(FlashDeviceTokenSpace, 0x12345678)->value.data()) << "the database's own storage";
  EXPECT_EQ(ConfigDbGetSize(&FlashDeviceTokenSpace, 0x12345678), 5u);
  // Not cached: another module's change shows at the next read.
  db.Put32(FlashDeviceTokenSpace, LastFlashDeviceToken, 7);
  EXPECT_EQ(ConfigDbGet32(&FlashDeviceTokenSpace, LastFlashDeviceToken), 7u);
  EXPECT_EQ(ConfigDbGet64(&FlashMapTokenSpace, FlashMapHeaderToken), 0xFF800000ULL);

  EXPECT_EQ(Lookups(), 1u) << sim.CallLogText();
  // Three reads in the loop and one after the change make 4; a cached value would leave the count
  // lower. Get32 adds up the same way.
  EXPECT_EQ(sim.CountCalls("Pcd.Get64"), 4u);
  EXPECT_EQ(sim.CountCalls("Pcd.Get32"), 4u);
  EXPECT_EQ(sim.CountCalls("Pcd.GetPtr"), 1u);
  EXPECT_EQ(sim.CountCalls("Pcd.GetSize"), 1u);
  // Space and token reach the database unchanged.
  EXPECT_EQ(sim.CountCalls("Pcd.Get64", "C51F1883-DF00-4F6A-08A0-369F6098FDAF 0x30000017"), 4u);
  EXPECT_EQ(sim.CountCalls("Pcd.Get32", "CBDEF572-719D-426E-8A43-75AE913CFFB2 0x20000001"), 4u);
}

TEST_F(ConfigDbTest, ProtocolPublishedLateIsFoundAndKept) {
  // The first two lookups fail. The read and the ConfigDbLocate call below use them up, so the
  // third lookup, made by the next read, is the first to succeed.
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim, /*lookupsBeforePublishing=*/2);
  db.Put32(TestSpace, 1, 0xCAFE);
  EXPECT_EQ(ConfigDbGet32(&TestSpace, 1), 0u);
  EXPECT_EQ(ConfigDbLocate(), nullptr);
  EXPECT_FALSE(db.Published());
  EXPECT_EQ(Lookups(), 2u) << "a failed lookup is not remembered";
  EXPECT_EQ(ConfigDbGet32(&TestSpace, 1), 0xCAFEu);
  EXPECT_EQ(ConfigDbGet32(&TestSpace, 1), 0xCAFEu);
  EXPECT_EQ(ConfigDbLocate(), db.Protocol());
  // Two failed lookups and one successful one; the last read and the last ConfigDbLocate call add
  // none.
  EXPECT_EQ(Lookups(), 3u);
  // Three reads were made, but the first found no interface and answered 0 by itself, so only two
  // reached the database.
  EXPECT_EQ(sim.CountCalls("Pcd.Get32"), 2u) << "no member is called without a database";
}

TEST_F(ConfigDbTest, Set32AnswersItsValueWhateverTheDatabaseMadeOfTheWrite) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.Put32(TestSpace, 1, 0x11111111)
      .Put32(TestSpace, 2, 0x22222222)
      .RefuseWrites(TestSpace, 2)
      .Put64(TestSpace, 3, 0x3333333333333333ULL);
  struct Case {
    const char *name;
    UINTN token;
    uint64_t stored;  // the token's value afterwards
  };
  const Case cases[] = {
      {"accepted", 1, 0xABCD0123},
      {"read-only token", 2, 0x22222222},
      {"a 64-bit token", 3, 0x3333333333333333ULL},
      {"a token the database does not hold", 4, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ConfigDbSet32(&TestSpace, c.token, 0xABCD0123), 0xABCD0123u) << c.name;
    EXPECT_EQ(db.Value(TestSpace, c.token), c.stored) << c.name;
  }
  EXPECT_EQ(sim.CountCalls("Pcd.Set32"), 3u) << "a token the database does not hold is not written";
  EXPECT_EQ(sim.CountCalls("Pcd.Set32", "0x4="), 0u);
  EXPECT_EQ(sim.CountCalls("Pcd.Set32", "0x1=0xABCD0123"), 1u);
}

TEST_F(ConfigDbTest, Set64HandsBackTheDatabaseStatus) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.Put64(BootScriptTokenSpace, BootScriptStateToken, 0)
      .Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0)
      .RefuseWrites(BootScriptTokenSpace, BootScriptSmmStateToken, EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConfigDbSet64(&BootScriptTokenSpace, BootScriptStateToken, 0x7F000000ULL), EFI_SUCCESS);
  EXPECT_EQ(db.Value(BootScriptTokenSpace, BootScriptStateToken), 0x7F000000ULL);
  EXPECT_EQ(ConfigDbSet64(&BootScriptTokenSpace, BootScriptSmmStateToken, 0x7E000000ULL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Value(BootScriptTokenSpace, BootScriptSmmStateToken), 0u);
  EXPECT_EQ(ConfigDbSet64(&BootScriptTokenSpace, 0x30002, 1), EFI_NOT_FOUND);
  EXPECT_EQ(sim.CountCalls("Pcd.Set64", "0x30002="), 0u) << "nor is it asked to";
}

TEST_F(ConfigDbTest, NextTokenWalksTheSpaceInAscendingOrderAndEndsAtZero) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  // The tokens are added out of order, 0x40 last, so the ascending answers below cannot come from
  // the order of insertion.
  db.PutPointer(FlashDeviceTokenSpace, 0x12345678, {1})
      .Put32(FlashDeviceTokenSpace, LastFlashDeviceToken, 0)
      .PutPointer(FlashDeviceTokenSpace, 0x40, {2})
      .PutPointer(TestSpace, 5, {3})
      .RefuseEnumeration(TestSpace, EFI_UNSUPPORTED);
  struct Case {
    const char *name;
    const EFI_GUID *space;
    UINTN token;
    UINTN next;
  };
  const EFI_GUID unknownSpace = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const Case cases[] = {
      {"0 asks for the first", &FlashDeviceTokenSpace, 0, 0x40},
      {"middle", &FlashDeviceTokenSpace, 0x40, 0x12345678},
      {"next to last", &FlashDeviceTokenSpace, 0x12345678, LastFlashDeviceToken},
      {"the last token: none follows", &FlashDeviceTokenSpace, LastFlashDeviceToken, 0},
      {"a token the space does not hold: an error", &FlashDeviceTokenSpace, 0x41, 0},
      {"a space that refuses enumeration", &TestSpace, 0, 0},
      {"a space the database does not know", &unknownSpace, 0, 0},
  };
  for (const Case &c : cases) {
    // The last four cases all give 0, whether the space has ended or the database reported an
    // error; ConfigDbNextToken does not let a caller tell these apart.
    EXPECT_EQ(ConfigDbNextToken(c.space, c.token), c.next) << c.name;
  }
  // Each call handed the database the caller's token number.
  EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), 7u);
  // Only the "next to last" case passes 0x12345678. The count must be taken before the walk below,
  // which passes it again.
  EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken", "CBDEF572-719D-426E-8A43-75AE913CFFB2 0x12345678"), 1u);

  // The walk a caller makes: from 0 until the answer is 0.
  std::vector<UINTN> walk;
  // The limit of 10 keeps the test from hanging if the enumeration never reaches 0; the expected
  // walk has three tokens.
  for (UINTN token = ConfigDbNextToken(&FlashDeviceTokenSpace, 0); token != 0 && walk.size() < 10;
       token = ConfigDbNextToken(&FlashDeviceTokenSpace, token)) {
    walk.push_back(token);
  }
  EXPECT_EQ(walk, (std::vector<UINTN>{0x40, 0x12345678, LastFlashDeviceToken}));
}

TEST_F(ConfigDbTest, ATokenTheDatabaseDoesNotHoldReadsAsNothingAndIsNeverAsked) {
  // A database answering garbage for what it does not hold (and noting any
  // such call as misuse, checked as the test ends): a held token with the
  // value 0, a space it knows without the token, and spaces it does not know.
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.AnswerLikeFirmware().Put32(FlashDeviceTokenSpace, LastFlashDeviceToken, 0).Put64(BootScriptTokenSpace, 0x30005, 7);
  EXPECT_EQ(ConfigDbGet32(&FlashDeviceTokenSpace, LastFlashDeviceToken), 0u);
  EXPECT_EQ(sim.CountCalls("Pcd.Get32"), 1u) << "a held token with the value 0 is read";
  sim.ClearCalls();

  EXPECT_EQ(ConfigDbGet32(&FlashDeviceTokenSpace, 0x99), 0u);
  EXPECT_EQ(ConfigDbGetPointer(&FlashDeviceTokenSpace, SfdpDeviceToken), nullptr);
  EXPECT_EQ(ConfigDbGetSize(&FlashDeviceTokenSpace, SfdpDeviceToken), 0u);
  EXPECT_EQ(ConfigDbGet64(&BootScriptTokenSpace, BootScriptStateToken), 0u);
  EXPECT_EQ(ConfigDbSet64(&BootScriptTokenSpace, BootScriptSmmStateToken, 1), EFI_NOT_FOUND);
  EXPECT_EQ(ConfigDbGet64(&FlashMapTokenSpace, FlashMapHeaderToken), 0u);
  EXPECT_EQ(ConfigDbGetPointer(&FlashDeviceTypeBlockTokenSpace, 0x100), nullptr);
  EXPECT_EQ(ConfigDbGetSize(&FlashDeviceFirstTextTokenSpace, 0x100), 0u);
  EXPECT_EQ(ConfigDbSet32(&BiosRegionTokenSpace, BiosRegionAddressToken, 0xFF800000u), 0xFF800000u);
  // Only the enumeration was asked.
  for (const sim::Call &call : sim.Calls()) EXPECT_EQ(call.service, "Pcd.GetNextToken") << call.args;
  EXPECT_EQ(db.Value(BootScriptTokenSpace, BootScriptSmmStateToken), 0u);
}

TEST_F(ConfigDbTest, HeldMeansTheEnumerationReachesTheToken) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  const EFI_GUID emptySpace = {0xE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  const EFI_GUID unknownSpace = {0xD, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  db.Put32(TestSpace, 0x10, 1).Put32(TestSpace, 0x50, 5).Put32(TestSpace, 0x90, 9);
  db.Put32(FlashMapTokenSpace, 0x30, 3).RefuseEnumeration(FlashMapTokenSpace);
  db.AddSpace(emptySpace);  // enumerates as empty: answers 0 at once
  struct Case {
    const char *name;
    const EFI_GUID *space;
    UINTN token;
    bool held;
    size_t asked;  // GetNextToken calls the first time
  };
  const Case cases[] = {
      {"the first token", &TestSpace, 0x10, true, 1},
      {"the last token", &TestSpace, 0x90, true, 3},
      {"a token of the space asked again: kept", &TestSpace, 0x90, true, 0},
      {"a token the space does not hold: the whole walk", &TestSpace, 0x60, false, 4},
      {"token 0 is never held", &TestSpace, 0, false, 0},
      {"a space that refuses enumeration holds nothing", &FlashMapTokenSpace, 0x30, false, 1},
      {"an empty space", &emptySpace, 0x1, false, 1},
      {"a space the database does not know", &unknownSpace, 0x1, false, 1},
      {"another token of that space: not asked again", &unknownSpace, 0x2, false, 0},
      {"nor of a space that refused", &FlashMapTokenSpace, FlashMapHeaderToken, false, 0},
  };
  ASSERT_EQ(ConfigDbLocate(), db.Protocol());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim.ClearCalls();
    EXPECT_EQ(ConfigDbHolds(c.space, c.token), c.held ? TRUE : FALSE);
    EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), c.asked) << sim.CallLogText();
    EXPECT_EQ(sim.Calls().size(), c.asked);
  }
  // A second read of each costs the read alone.
  sim.ClearCalls();
  EXPECT_EQ(ConfigDbGet32(&TestSpace, 0x50), 5u);
  EXPECT_EQ(ConfigDbGet32(&TestSpace, 0x50), 5u);
  EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), 2u);
  EXPECT_EQ(sim.CountCalls("Pcd.Get32"), 2u);
}

TEST_F(ConfigDbTest, AFullRecordTableMakesRoomWithItsOldestRecord) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  const UINTN count = ConfigDbHeldRecordCapacity + 4;
  for (UINTN token = 1; token <= count; token++) db.Put32(TestSpace, token, (UINT32)token);
  for (UINTN token = 1; token <= count; token++) EXPECT_EQ(ConfigDbGet32(&TestSpace, token), token);
  struct Case {
    const char *name;
    UINTN token;
    size_t asked;  // GetNextToken calls
  };
  const Case cases[] = {
      {"the newest record is kept", count, 0},
      {"the oldest four made room: walked again", 1, 1},
      {"and kept again", 1, 0},
      {"a token of the next-oldest record is kept", 6, 0},
      {"the fifth made room for the first: walked again", 5, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim.ClearCalls();
    EXPECT_EQ(ConfigDbGet32(&TestSpace, c.token), c.token);
    EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), c.asked);
  }
}

// Walks over enumerations that do not end as they should: each ends, having
// visited every token it can reach, within a few laps.
TEST_F(ConfigDbTest, WalksEndOnLoopsRepeatsAndAtTheLimit) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  const EFI_GUID loopSpace = {0x100, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
  const EFI_GUID repeatSpace = {0x200, 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}};
  const EFI_GUID longSpace = {0x300, 0, 0, {0, 0, 0, 0, 0, 0, 0, 5}};
  for (UINTN token = 1; token <= 5; token++) db.Put32(loopSpace, token * 16, 0);
  db.EnumerateAs(loopSpace, sim::ConfigDatabase::Enumeration::Loops);
  for (UINTN token = 1; token <= 5; token++) db.Put32(repeatSpace, token, 0);
  db.EnumerateAs(repeatSpace, sim::ConfigDatabase::Enumeration::Repeats);
  for (UINTN token = 1; token <= ConfigDbWalkLimit + 100; token++) db.Put32(longSpace, token, 0);

  auto walk = [](const EFI_GUID *space, UINTN from) {
    std::vector<UINTN> visited;
    ConfigDbWalk w = {space, from, 0, 0};
    while (ConfigDbWalkNext(&w)) visited.push_back(w.Token);
    EXPECT_EQ(w.Token, 0u);
    return visited;
  };
  struct Case {
    const char *name;
    const EFI_GUID *space;
    UINTN from;
    std::vector<UINTN> visited;
  };
  const Case cases[] = {
      // The mark moves at steps 1, 2, 4 and 8; from step 8 (on 48) the
      // walk meets it a lap later, at step 13.
      {"a loop from the first", &loopSpace, 0, {16, 32, 48, 64, 80, 16, 32, 48, 64, 80, 16, 32}},
      // The mark starts on 48 and is on 16 from step 8.
      {"a loop from a token", &loopSpace, 48, {64, 80, 16, 32, 48, 64, 80, 16, 32, 48, 64, 80}},
      {"a token answered with itself", &repeatSpace, 0, {1}},
      {"from a token that answers itself", &repeatSpace, 3, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim.ClearCalls();
    EXPECT_EQ(walk(c.space, c.from), c.visited);
    EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), c.visited.size() + 1);
  }
  sim.ClearCalls();
  std::vector<UINTN> visited = walk(&longSpace, 0);
  ASSERT_EQ(visited.size(), ConfigDbWalkLimit) << "the limit's step is the walk's last";
  EXPECT_EQ(visited.back(), ConfigDbWalkLimit);
  EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), ConfigDbWalkLimit);

  // What the walks mean for the tokens held.
  EXPECT_TRUE(ConfigDbHolds(&loopSpace, 80));
  EXPECT_FALSE(ConfigDbHolds(&loopSpace, 81));
  EXPECT_TRUE(ConfigDbHolds(&repeatSpace, 1));
  EXPECT_FALSE(ConfigDbHolds(&repeatSpace, 2)) << "the enumeration never reaches it";
  EXPECT_TRUE(ConfigDbHolds(&longSpace, ConfigDbWalkLimit));
  EXPECT_FALSE(ConfigDbHolds(&longSpace, ConfigDbWalkLimit + 1)) << "beyond the limit";
}

TEST_F(ConfigDbTest, WithoutAnyDatabaseReadsAnswerNothingAndWritesDoNothing) {
  EXPECT_EQ(ConfigDbLocate(), nullptr);
  EXPECT_EQ(ConfigDbGet32(&FlashDeviceTokenSpace, LastFlashDeviceToken), 0u);
  EXPECT_EQ(ConfigDbGet64(&FlashMapTokenSpace, FlashMapHeaderToken), 0u);
  EXPECT_EQ(ConfigDbGetPointer(&FlashDeviceTokenSpace, SfdpDeviceToken), nullptr);
  EXPECT_EQ(ConfigDbGetSize(&FlashDeviceTokenSpace, SfdpDeviceToken), 0u);
  EXPECT_EQ(ConfigDbSet32(&BiosRegionTokenSpace, BiosRegionAddressToken, 0xFF800000u), 0xFF800000u);
  // Unlike ConfigDbSet32 just above, this accessor lets the caller see that nothing was written.
  EXPECT_TRUE(EFI_ERROR(ConfigDbSet64(&BootScriptTokenSpace, BootScriptStateToken, 1)));
  EXPECT_EQ(ConfigDbNextToken(&FlashDeviceTokenSpace, 0), 0u);
  // Every access looked again; nothing else was asked of the firmware.
  EXPECT_EQ(Lookups(), 8u);
  // The total equals the number of lookups, one for each of the eight calls above, so no other
  // service was called.
  EXPECT_EQ(sim.Calls().size(), 8u) << sim.CallLogText();
}

// Every member call failing in turn, as a fault sweep over a longer story
// does: each accessor then answers what it answers without a value.
TEST_F(ConfigDbTest, EachDatabaseCallFailingInTurn) {
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.Put32(TestSpace, 1, 0x1111).Put64(TestSpace, 2, 0x2222).PutPointer(TestSpace, 3, {9, 9}).Put32(TestSpace, 4, 4);
  struct Step {
    const char *member;
    std::function<uint64_t()> run;
    uint64_t good, failed;
  };
  const Step steps[] = {
      {"Get32", [] { return ConfigDbGet32(&TestSpace, 1); }, 0x1111, 0},
      {"Get64", [] { return ConfigDbGet64(&TestSpace, 2); }, 0x2222, 0},
      {"GetPtr", [] { return (uint64_t)(ConfigDbGetPointer(&TestSpace, 3) != nullptr); }, 1, 0},
      {"GetSize", [] { return (uint64_t)ConfigDbGetSize(&TestSpace, 3); }, 2, 0},
      {"Set32", [] { return (uint64_t)ConfigDbSet32(&TestSpace, 4, 0x44); }, 0x44, 0x44},
      {"Set64", [] { return (uint64_t)ConfigDbSet64(&TestSpace, 2, 0x2222); }, EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"GetNextToken", [] { return (uint64_t)ConfigDbNextToken(&TestSpace, 1); }, 2, 0},
  };
  const size_t count = sizeof(steps) / sizeof(steps[0]);
  ASSERT_EQ(ConfigDbLocate(), db.Protocol());
  for (const Step &step : steps) step.run();  // each token's walk, once
  for (size_t failing = 0; failing <= count; failing++) {
    SCOPED_TRACE(failing < count ? std::string("failing ") + steps[failing].member : std::string("no fault"));
    db.Put32(TestSpace, 4, 4);
    sim.ClearCalls();
    sim.FailService(sim::PcdFault, sim::FaultPlan::Once(failing + 1, EFI_DEVICE_ERROR));
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(steps[i].run(), i == failing ? steps[i].failed : steps[i].good) << steps[i].member;
    }
    EXPECT_EQ(db.Value(TestSpace, 4), failing == 4 ? 4u : 0x44u) << "a failed write changes nothing";
    EXPECT_EQ(sim.Calls().size(), count) << sim.CallLogText();  // one member call each, no lookup
  }
  sim.ClearFaults();
}

// Each token space GUID of the driver, printed by the format engine's %g,
// must read as the registry form written down with the token table: a
// mistyped byte in the header shows here.
TEST(ConfigDbTokenSpaces, GuidsMatchTheirRegistryForm) {
  struct Case {
    const EFI_GUID *guid;
    const char *text;
  };
  // The first three fields print as numbers and the last eight bytes in array order: 0x08, 0xA0 in
  // FlashMapTokenSpace reads as "08A0". The protocol's own GUID is checked along with the token
  // spaces.
  const Case cases[] = {
      {&EFI_PCD_PROTOCOL_GUID, "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
      {&FlashMapTokenSpace, "C51F1883-DF00-4F6A-08A0-369F6098FDAF"},
      {&BootScriptTokenSpace, "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"},
      {&BiosRegionTokenSpace, "FFD4675E-FF47-46D9-AC24-8B331F937737"},
      {&FlashDeviceTokenSpace, "CBDEF572-719D-426E-8A43-75AE913CFFB2"},
      {&FlashDeviceTypeBlockTokenSpace, "EC17A54E-FEC1-431B-AD9C-B4F0BC6E2E56"},
      {&FlashDeviceFirstTextTokenSpace, "2F779836-610C-4615-A462-54E73EF16192"},
      {&FlashDeviceSecondTextTokenSpace, "E9A68F2A-13F1-4505-B6A1-E182188AC49A"},
  };
  for (const Case &c : cases) {
    // The text form takes 36 characters and a terminator, so 64 leaves room to spare.
    CHAR8 text[64];
    AsciiFormat(text, sizeof(text), "%g", c.guid);
    EXPECT_STREQ(text, c.text);
  }
}

}  // namespace
