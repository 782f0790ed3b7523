// The shared S3 boot script state: the record found or created at start-up,
// closed and saved at DXE SMM ready-to-lock, copied into SMRAM and switched
// to at SMM ready-to-lock, saved again at the end of boot time, and freed at
// shut-down only by the module that created it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/BootScript.h"
#include "flash/BootScriptVault.h"
#include "services/ConfigDb.h"
#include "services/PhaseTestSupport.h"
#include "services/SmmAwareness.h"
#include "sim/ConfigDatabase.h"
#include "sim/DxeServices.h"
#include "sim/SmmLock.h"
#include "sim/SmmVault.h"

namespace {

using phase_test::Where;
using sim::Bytes;

// The call log keeps arguments as text, so GUIDs are compared in that form.
const std::string PcdText = sim::GuidText(EFI_PCD_PROTOCOL_GUID);
const std::string DxeReadyToLockText = sim::GuidText(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);

// Goes through memcpy because the total length sits at byte 5 of the script, which is not aligned
// for a 32-bit read.
uint32_t Read32(const uint8_t *at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// A record as the platform's script writers leave it.
BootScriptState Written(uint64_t base, uint32_t length, uint16_t pages) {
  // The braces zero the remaining fields, so the record starts as not closed, not saved and not an
  // SMM copy.
  BootScriptState s{};
  s.ScriptBase = base;
  s.ScriptLength = length;
  s.ScriptPages = pages;
  return s;
}

// The fields fill the 24 bytes without padding, so comparing raw bytes is exact and also catches a
// stray write into Reserved.
Bytes BytesOf(const BootScriptState &s) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&s);
  return Bytes(b, b + sizeof(s));
}

class BootScriptTest : public phase_test::PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    // A token of 0 means that no module has published a record or a copy yet; this is what makes
    // start-up create one.
    db.Put64(BootScriptTokenSpace, BootScriptStateToken, 0).Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  }
  uint64_t Token(UINTN number) const { return db.Value(BootScriptTokenSpace, number); }
  BootScriptState *Record() const { return reinterpret_cast<BootScriptState *>(Token(BootScriptStateToken)); }
  BootScriptState *SmmCopy() const { return reinterpret_cast<BootScriptState *>(Token(BootScriptSmmStateToken)); }
  uint64_t Address(const void *p) const { return reinterpret_cast<uint64_t>(p); }

  // A script buffer of the platform's writers: bytes 0x40, 0x41, ...
  uint8_t *Script(uint16_t pages) {
    const size_t size = size_t{pages} * 4096;
    uint8_t *script = static_cast<uint8_t *>(sim.TestAllocatePool(size, EfiReservedMemoryType));
    // The pattern repeats every 256 bytes: byte 5 holds 0x45 and byte 100 holds 0xA4. An unwanted
    // length field or closing entry therefore changes bytes the tests can check.
    for (size_t i = 0; i < size; i++) script[i] = static_cast<uint8_t>(0x40 + i);
    return script;
  }
  // A record published by another module before this one starts.
  BootScriptState *PeerRecord(const BootScriptState &contents) {
    auto *record = static_cast<BootScriptState *>(sim.TestAllocatePool(4096, EfiReservedMemoryType));
    *record = contents;
    // Must happen before Startup(), which looks for a published record there and creates its own
    // when it reads 0.
    db.Put64(BootScriptTokenSpace, BootScriptStateToken, Address(record));
    return record;
  }
  void Startup() { EXPECT_EQ(BootScriptStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS); }
  void Shutdown() { EXPECT_EQ(BootScriptShutdown(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS); }
  std::vector<sim::EventInfo> Watches() const {
    // Picks events by their handler and includes closed ones, so a test can still inspect a watch
    // after shut-down.
    std::vector<sim::EventInfo> found;
    for (const sim::EventInfo &e : sim.Events()) {
      if (e.notify == OnDxeSmmReadyToLock) found.push_back(e);
    }
    return found;
  }

  // These members are initialised before SetUp runs, so the database is in place when SetUp writes
  // the tokens.
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  sim::SmmCommunicationModel &comm = sim::InstallSmmCommunication(sim);
};

// --- Start-up outside SMM ----------------------------------------------------------------

class OutsideSmm : public BootScriptTest, public ::testing::WithParamInterface<Where> {};

TEST_P(OutsideSmm, FirstModuleCreatesTheRecordBelow4GiBAndWatchesForReadyToLock) {
  Platform(GetParam());
  Startup();
  // Type 1 is AllocateMaxAddress and memory type 0 is EfiReservedMemoryType, so the address passed
  // in acts as an upper limit.
  ASSERT_EQ(sim.CountCalls("AllocatePages", "type=1 memory=0 pages=1"), 1u) << sim.CallLogText();
  BootScriptState *record = Record();
  ASSERT_NE(record, nullptr);
  // Checks the last byte of the page, not just its start: the whole page has to lie below 4 GiB.
  EXPECT_LE(Address(record) + 4095, 0xFFFFFFFFu);
  EXPECT_EQ(Address(record) % 4096, 0u);
  const sim::Allocation *page = sim.FindAllocation(record);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->type, EfiReservedMemoryType);
  EXPECT_EQ(page->size, 4096u);
  EXPECT_EQ(BytesOf(*record), Bytes(24, 0));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(record)[24], sim::Simulator::FreshMemoryByte);  // only 24 bytes cleared
  EXPECT_EQ(BootScriptCurrentState, record);
  EXPECT_EQ(BootScriptSmmCopy, nullptr);
  EXPECT_EQ(BootScriptSmst, nullptr);
  EXPECT_EQ(Token(BootScriptSmmStateToken), 0u);

  std::vector<sim::EventInfo> watches = Watches();
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].tpl, TPL_CALLBACK);
  EXPECT_EQ(watches[0].type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(watches[0].notifyRuns, 1u);  // signalled once at once; nothing to do yet
  EXPECT_EQ(sim.CountCalls("RegisterProtocolNotify", DxeReadyToLockText), 1u);
  // The handler already ran once while the watch was being registered. It found no ready-to-lock
  // protocol and returned before sending anything to the vault.
  EXPECT_TRUE(comm.calls.empty());
  EXPECT_EQ(sim.CountCalls("SmmAllocatePool"), 0u);

  sim.ClearCalls();
  Shutdown();
  // The event is closed before the page is freed, so the handler cannot run on a freed record. The
  // token is then set back to 0 so that no later module picks up the old address.
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"CloseEvent", "FreePages", "Pcd.Set64"})) << sim.CallLogText();
  EXPECT_TRUE(Watches()[0].closed);
  EXPECT_FALSE(sim.IsLive(record));
  EXPECT_EQ(Token(BootScriptStateToken), 0u);
  EXPECT_EQ(BootScriptCurrentState, nullptr);
}

TEST_P(OutsideSmm, LaterModuleUsesThePublishedRecordAndFreesNothing) {
  Platform(GetParam());
  // A published record without a script: the token alone decides that this module is a later one,
  // not what the record contains.
  BootScriptState *peer = PeerRecord(Written(0, 0, 0));
  Startup();
  EXPECT_EQ(BootScriptCurrentState, peer);
  EXPECT_EQ(sim.CountCalls("AllocatePages"), 0u);
  // Watching is left to the module that created the record, so a later module has no event to
  // close at shut-down.
  EXPECT_TRUE(Watches().empty());
  EXPECT_EQ(sim.CountCalls("Pcd.Set64"), 0u);
  sim.ClearCalls();
  Shutdown();
  // No event, no SMM table and no record of its own: each guard in the shut-down code skips its
  // block, so not a single call is made.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_EQ(Token(BootScriptStateToken), Address(peer));
  EXPECT_TRUE(sim.IsLive(peer));
}

// The two platforms leave start-up at different points. Without SMM the lookup of the SMM base
// protocol fails; outside SMM the protocol exists, but it gives no SMM system table.
INSTANTIATE_TEST_SUITE_P(BootScript, OutsideSmm, ::testing::Values(Where::NoSmm, Where::OutsideSmm),
                         [](const ::testing::TestParamInfo<Where> &info) { return phase_test::WhereName(info.param); });

TEST_F(BootScriptTest, TwoModulesOfOnePlatformShareOneRecordAndCloseItOnce) {
  Startup();  // the first module
  BootScriptState *record = Record();
  ASSERT_NE(record, nullptr);
  uint8_t *script = Script(1);
  *record = Written(Address(script), 100, 1);

  sim::AttachServiceTables(sim);  // a second module: a fresh image's state
  Startup();
  EXPECT_EQ(BootScriptCurrentState, record);
  // The log was not cleared, so these totals still include the first module: one page and one
  // watch for both modules together.
  EXPECT_EQ(sim.CountCalls("AllocatePages"), 1u);
  EXPECT_EQ(Watches().size(), 1u);

  // Only the first module watches; the record is closed and saved once.
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_EQ(record->Closed, 1);
  // A store and an attribute request for the script buffer, then the same pair for its address.
  EXPECT_EQ(comm.calls.size(), 4u);
  // The second module's shut-down leaves the shared record alone.
  sim.ClearCalls();
  // This is the second module's shut-down. Its own state holds no created record, so it must
  // neither free the shared page nor reset the token.
  Shutdown();
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_TRUE(sim.IsLive(record));
  EXPECT_EQ(Token(BootScriptStateToken), Address(record));
}

// --- Start-up failures --------------------------------------------------------------------

TEST_F(BootScriptTest, NoPageBelow4GiBLeavesNoRecordAndRegistersNothing) {
  // Fails the page allocation, the first allocation start-up makes.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1, EFI_NOT_FOUND));
  Startup();
  EXPECT_EQ(sim.CountCalls("AllocatePages"), 1u);
  EXPECT_EQ(Token(BootScriptStateToken), 0u);
  // The address is published only after the allocation succeeded, so a failure leaves the token
  // untouched for the next module to try.
  EXPECT_EQ(sim.CountCalls("Pcd.Set64"), 0u);
  EXPECT_EQ(BootScriptCurrentState, nullptr);
  EXPECT_TRUE(Watches().empty());
  sim.ClearCalls();
  Shutdown();
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(BootScriptTest, WithoutADatabaseNothingIsCreated) {
  sim.UninstallProtocol(db.Handle(), EFI_PCD_PROTOCOL_GUID, db.Protocol());
  Startup();
  // The failed search for the database is the whole of start-up: it returns before it even asks
  // about SMM.
  EXPECT_EQ(sim.CallNames(), std::vector<std::string>{"LocateProtocol"}) << sim.CallLogText();
  EXPECT_EQ(sim.Calls()[0].args, PcdText);
  EXPECT_EQ(BootScriptCurrentState, nullptr);
  sim.ClearCalls();
  Shutdown();
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

// A database that lacks the tokens, answering garbage for them and noting
// any question about them as misuse (checked as each test ends): nothing is
// read, written, allocated or watched for the part whose token is missing.
TEST_F(BootScriptTest, TokensTheDatabaseDoesNotHoldAreNeverAskedAndNothingIsCreated) {
  struct Case {
    const char *name;
    Where where;
    bool forgetSpace;  // else the one token below is dropped
    UINTN dropped;
    bool record;  // the boot-services record created
    bool copy;    // the SMM copy created
  };
  const Case cases[] = {
      {"outside SMM, a space the database does not know", Where::OutsideSmm, true, 0, false, false},
      {"outside SMM, no record token", Where::OutsideSmm, false, BootScriptStateToken, false, false},
      {"outside SMM, no SMM copy token: not needed there", Where::OutsideSmm, false, BootScriptSmmStateToken, true,
       false},
      {"in SMM, a space the database does not know", Where::InSmm, true, 0, false, false},
      {"in SMM, no SMM copy token", Where::InSmm, false, BootScriptSmmStateToken, false, false},
      {"in SMM, no record token: the copy all the same", Where::InSmm, false, BootScriptStateToken, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::SmmModel *smm = phase_test::SetUpSmm(s, c.where);
    sim::InstallSmmCommunication(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    config.AnswerLikeFirmware().Put64(BootScriptTokenSpace, 0x30005, 0x1234);  // a token of the platform's own
    config.Put64(BootScriptTokenSpace, BootScriptStateToken, 0).Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
    if (c.forgetSpace) {
      config.Forget(BootScriptTokenSpace);
    } else {
      config.Drop(BootScriptTokenSpace, c.dropped);
    }
    EXPECT_EQ(BootScriptStartup(s.ImageHandle(), s.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(s.CountCalls("AllocatePages"), c.record ? 1u : 0u);
    EXPECT_EQ(s.CountCalls("SmmAllocatePool"), c.copy ? 1u : 0u);
    EXPECT_EQ(s.CountCalls("Pcd.Set64"), (c.record || c.copy) ? 1u : 0u);
    EXPECT_EQ(BootScriptSmmCopy != nullptr, c.copy);
    if (!c.record) EXPECT_EQ(BootScriptCurrentState, nullptr);
    size_t watches = 0;
    for (const sim::EventInfo &e : s.Events()) watches += e.notify == OnDxeSmmReadyToLock ? 1 : 0;
    EXPECT_EQ(watches, c.record ? 1u : 0u);
    if (smm != nullptr) EXPECT_EQ(smm->Notifies().size(), c.copy ? 3u : 0u);
    EXPECT_EQ(BootScriptShutdown(s.ImageHandle(), s.SystemTable()), EFI_SUCCESS);
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
    EXPECT_TRUE(sim::DriverLeakedNothing(s));
    if (smm != nullptr) EXPECT_TRUE(phase_test::SmramLeakedNothing(*smm));
  }
  sim::AttachServiceTables(sim);
}

// With DXE services, a token's address is used only when the memory space
// map describes the whole 24-byte record there; else it counts as unset and
// the driver creates (and publishes) a record of its own.
TEST_F(BootScriptTest, AnAddressOfNoMemoryCountsAsUnset) {
  sim::PublishDxeServices(sim);
  ASSERT_EQ(DxeServicesStartup(), EFI_SUCCESS);
  auto *block = static_cast<uint8_t *>(sim.TestAllocatePool(32));  // 32 bytes of described memory
  struct Case {
    const char *name;
    uint64_t address;
    bool used;
  };
  const Case cases[] = {
      {"a record in described memory", Address(block), true},
      {"a record straddling the end of described memory", Address(block + 16), false},
      {"an address in no memory", 0x700000000000ULL, false},
      {"what firmware answers for a space it does not know", sim::ConfigDatabase::FirmwareGarbage, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(block, 0, 32);
    db.Put64(BootScriptTokenSpace, BootScriptStateToken, c.address);
    sim.ClearCalls();
    Startup();
    EXPECT_EQ(sim.CountCalls("AllocatePages"), c.used ? 0u : 1u);
    if (c.used) {
      EXPECT_EQ(BootScriptCurrentState, reinterpret_cast<BootScriptState *>(block));
    } else {
      EXPECT_EQ(BootScriptCurrentState, Record()) << "a record of its own, published";
      EXPECT_NE(Token(BootScriptStateToken), c.address);
    }
    Shutdown();
  }
}

// Without DXE services there is nothing to ask: the address is taken as
// given (start-up keeps it and reads nothing there).
TEST_F(BootScriptTest, WithoutDxeServicesTheAddressIsTakenAsGiven) {
  ASSERT_EQ(DxeServicesStartup(), EFI_NOT_FOUND);
  db.Put64(BootScriptTokenSpace, BootScriptStateToken, 0x700000000000ULL);
  Startup();
  EXPECT_EQ(Address(BootScriptCurrentState), 0x700000000000ULL);
  EXPECT_EQ(sim.CountCalls("AllocatePages"), 0u);
  BootScriptCurrentState = nullptr;  // no script writer would ever find memory there
  Shutdown();
}

TEST_F(BootScriptTest, ARecordTheDatabaseWouldNotTakeIsStillFreedAtShutdown) {
  db.RefuseWrites(BootScriptTokenSpace, BootScriptStateToken);
  Startup();
  // With the token refused, the list of live allocations is the one place where the test can find
  // the record's address.
  ASSERT_EQ(sim.LiveAllocations().size(), 1u);  // the record: allocated, never published
  BootScriptState *record = static_cast<BootScriptState *>(sim.LiveAllocations()[0].address);
  // Still current, because start-up without SMM returns before its second read of the token, which
  // holds 0 here.
  EXPECT_EQ(BootScriptCurrentState, record);
  Shutdown();
  // Shut-down frees through the pointer kept inside the module, not through the token, so a
  // refused write does not leak the page.
  EXPECT_FALSE(sim.IsLive(record));
  EXPECT_EQ(sim.CountCalls("Pcd.Set64"), 2u);  // the address, then 0: both refused
}

// --- DXE SMM ready-to-lock -------------------------------------------------------------------

struct ClosingCase {
  const char *name;
  uint16_t pages;  // 0: no script yet (ScriptBase 0)
  // Bytes the writers have produced so far, which is also the offset where the closing entry goes.
  uint32_t length;
};

class Closing : public BootScriptTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(Closing, ClosesTheScriptAndSavesItOnce) {
  const ClosingCase &c = GetParam();
  uint8_t *script = c.pages == 0 ? nullptr : Script(c.pages);
  const size_t size = size_t{c.pages} * 4096;
  // Taken before start-up, while the buffer holds the plain pattern. Without a script both
  // pointers are null and the copy is empty.
  Bytes expected(script, script + size);
  if (c.pages != 0) {
    // The opcode 0x00FF is stored low byte first, followed by the entry's own length of 3.
    expected[c.length] = 0xFF;
    expected[c.length + 1] = 0x00;
    expected[c.length + 2] = 0x03;
    // The total counts the closing entry: length 100 gives 103. For the empty script the entry
    // fills bytes 0 to 2 and a total of 3 goes into bytes 5 to 8.
    const uint32_t total = c.length + 3;
    std::memcpy(expected.data() + 5, &total, 4);
  }
  Startup();
  // The record is filled in after start-up, because start-up clears the page it allocates.
  BootScriptState *record = Record();
  ASSERT_NE(record, nullptr);
  *record = Written(Address(script), c.length, c.pages);  // the script writers' work
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_EQ(record->Closed, 1);
  // The closing entry is not added to ScriptLength. The end of boot time adds the 3 bytes itself,
  // so counting them here would add them twice.
  EXPECT_EQ(record->ScriptLength, c.length);
  EXPECT_EQ(record->BootTimeSaved, 0);
  if (c.pages != 0) EXPECT_EQ(Bytes(script, script + size), expected);

  // The messages, as the SMM side read them.
  std::vector<sim::VaultMessage> sent = comm.SentMessages();
  std::vector<sim::VaultMessage> answers = comm.AnsweredMessages();
  // Index of the buffer's attribute request: 1 when a store went out before it, otherwise 0. That
  // gives four messages with a script and three without.
  const size_t first = c.pages == 0 ? 0 : 1;  // no script: the client refuses the buffer's store
  ASSERT_EQ(sent.size(), first + 3) << sim.CallLogText();
  if (c.pages != 0) {
    // Judging by the calls behind them, command 1 is a store, 3 a restore and 4 an attribute
    // request.
    EXPECT_EQ(sent[0].command, 1u);
    EXPECT_TRUE(sim::SameGuid(sent[0].guid, BootScriptBufferEntryGuid));
    EXPECT_EQ(sent[0].buffer, Address(script));
    // The whole buffer is stored, not just the used part: one page gives 4096 bytes even for a
    // script of length 100.
    EXPECT_EQ(sent[0].length, size);
  }
  EXPECT_EQ(sent[first].command, 4u);
  EXPECT_TRUE(sim::SameGuid(sent[first].guid, BootScriptBufferEntryGuid));
  // In an attribute request the buffer field carries the attribute value itself, not an address.
  EXPECT_EQ(sent[first].buffer, 1u);
  // Without a script no buffer entry exists, so the request finds nothing. The handler ignores
  // that answer and goes on to the address entry.
  EXPECT_EQ(answers[first].returnStatus, c.pages == 0 ? EFI_NOT_FOUND : EFI_SUCCESS);
  EXPECT_EQ(sent[first + 1].command, 1u);
  EXPECT_TRUE(sim::SameGuid(sent[first + 1].guid, BootScriptBaseEntryGuid));
  // The message points into the live record, at the 8-byte field that holds the script's address.
  EXPECT_EQ(sent[first + 1].buffer, Address(&record->ScriptBase));
  EXPECT_EQ(sent[first + 1].length, 8u);
  EXPECT_EQ(sent[first + 2].command, 4u);
  EXPECT_TRUE(sim::SameGuid(sent[first + 2].guid, BootScriptBaseEntryGuid));
  EXPECT_EQ(sent[first + 2].buffer, 1u);

  // What the vault keeps.
  const sim::VaultEntry *base = comm.Entry(BootScriptBaseEntryGuid);
  ASSERT_NE(base, nullptr);
  // The vault keeps the address as a value, so without a script the entry is eight zero bytes.
  const uint64_t scriptBase = Address(script);
  EXPECT_EQ(base->bytes,
            Bytes(reinterpret_cast<const uint8_t *>(&scriptBase), reinterpret_cast<const uint8_t *>(&scriptBase) + 8));
  EXPECT_EQ(base->attributes, 1u);
  const sim::VaultEntry *buffer = comm.Entry(BootScriptBufferEntryGuid);
  if (c.pages == 0) {
    EXPECT_EQ(buffer, nullptr);
  } else {
    ASSERT_NE(buffer, nullptr);
    // Matching the closed script shows the order of work: the closing entry and total length are
    // written before the buffer is stored.
    EXPECT_EQ(buffer->bytes, expected);
    EXPECT_EQ(buffer->attributes, 1u);
  }

  // A second signal finds the record closed: nothing is written or sent.
  record->ScriptLength = c.length + 20;  // the writers went on
  sim::InstallDxeSmmReadyToLock(sim);
  // Closed stops the second run. Without it, the entry would be written again 20 bytes further on
  // in the cases with room for it, and the messages would be sent twice.
  EXPECT_EQ(comm.calls.size(), first + 3);
  if (c.pages != 0) EXPECT_EQ(Bytes(script, script + size), expected);
  EXPECT_FALSE(Watches()[0].closed);  // the watch stays open until shut-down
}

// The two-page case is the upper limit: 8189 + 3 = 8192 equals the buffer size, which the capacity
// check still accepts, and the entry fills the last three bytes.
INSTANTIATE_TEST_SUITE_P(BootScript, Closing,
                         ::testing::Values(ClosingCase{"Length100", 1, 100}, ClosingCase{"EmptyScript", 1, 0},
                                           ClosingCase{"UpToTheLastPageByte", 2, 8189},
                                           ClosingCase{"NoScriptYet", 0, 0}),
                         [](const ::testing::TestParamInfo<ClosingCase> &info) {
                           return std::string(info.param.name);
                         });

// A peer's record whose length leaves no room for the closing entry inside
// its pages: the script is not written to (nothing past its buffer), the
// record is still marked closed and saved.
TEST_F(BootScriptTest, ARecordWithoutRoomForTheClosingEntryIsNotWrittenTo) {
  struct Case {
    uint16_t pages;
    uint32_t length;
  };
  // The first case misses by one byte, 4094 + 3 = 4097. The second would wrap to 2 in 32-bit
  // arithmetic and pass, so the sum must be 64 bits wide. The third has no pages at all, although
  // its script address is set.
  for (const Case &c : {Case{1, 4094}, Case{1, 0xFFFFFFFF}, Case{0, 0}}) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages, length " + std::to_string(c.length));
    // The real buffer is one page whatever the record claims, so a closing entry or total length
    // written by mistake shows up in it.
    uint8_t *script = Script(1);
    const Bytes before(script, script + 4096);
    BootScriptCurrentState = nullptr;
    BootScriptState record = Written(Address(script), c.length, c.pages);
    BootScriptCurrentState = &record;
    // Called directly, without start-up: closing depends on nothing but the current record.
    CloseBootScript();
    EXPECT_EQ(Bytes(script, script + 4096), before);
    // The record lives on the stack, so the global must not keep its address after this round.
    BootScriptCurrentState = nullptr;
  }
}

TEST_F(BootScriptTest, ReadyToLockAlreadyInstalledClosesTheRecordDuringStartup) {
  // Installed before start-up, so the handler runs while the watch is being registered. It can
  // close the record only because start-up makes the record current before registering.
  sim::InstallDxeSmmReadyToLock(sim);
  Startup();
  BootScriptState *record = Record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Closed, 1);
  // The single run that registration itself triggers does the work; no later signal is needed.
  EXPECT_EQ(Watches()[0].notifyRuns, 1u);
  // No script yet: the buffer's store is refused by the client itself.
  EXPECT_EQ(comm.calls.size(), 3u);
  const sim::VaultEntry *base = comm.Entry(BootScriptBaseEntryGuid);
  ASSERT_NE(base, nullptr);
  // The address entry is stored even though no script exists, and holds ScriptBase as 0.
  EXPECT_EQ(base->bytes, Bytes(8, 0));
}

TEST_F(BootScriptTest, ARecordClosedByAnotherModuleIsLeftAlone) {
  Startup();
  uint8_t *script = Script(1);
  BootScriptState closed = Written(Address(script), 100, 1);
  closed.Closed = 1;
  *Record() = closed;
  // The watch fires, but Closed is already 1, so the handler returns before it writes to the
  // script or sends a message.
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_TRUE(comm.calls.empty());
  EXPECT_EQ(script[100], 0x40 + 100);
  // Bytes 5 to 8 still hold the pattern 0x45 to 0x48, so no total length was written.
  EXPECT_EQ(Read32(script + 5), Read32(Bytes{0x45, 0x46, 0x47, 0x48}.data()));
}

TEST_F(BootScriptTest, WithoutTheVaultTheScriptIsStillClosed) {
  // Taken away before start-up, so none of the later vault requests can find the communication
  // protocol.
  ASSERT_EQ(sim.UninstallProtocol(comm.handle, EFI_SMM_COMMUNICATION_PROTOCOL_GUID, comm.Protocol()), EFI_SUCCESS);
  Startup();
  uint8_t *script = Script(1);
  *Record() = Written(Address(script), 100, 1);
  sim::InstallDxeSmmReadyToLock(sim);
  // Closing works on the script buffer alone and comes before the vault requests, so it succeeds
  // without them.
  EXPECT_EQ(Record()->Closed, 1);
  EXPECT_EQ(script[100], 0xFF);
  EXPECT_EQ(Read32(script + 5), 103u);
  // Each of the four requests looked for the protocol, found none, and went no further.
  EXPECT_EQ(sim.CountCalls("LocateProtocol", sim::GuidText(EFI_SMM_COMMUNICATION_PROTOCOL_GUID)), 4u);
  EXPECT_TRUE(comm.calls.empty());
}

TEST_F(BootScriptTest, VaultRefusalsAreNotActedOn) {
  for (const char *plan : {"SmmVault.Store", "SmmVault.SetAttributes"}) {
    // Makes stores and attribute requests fail from the first one onwards, so a retry would not
    // help and would show as an extra call.
    sim.FailService(plan, sim::FaultPlan::From(1, EFI_OUT_OF_RESOURCES));
  }
  Startup();
  uint8_t *script = Script(1);
  *Record() = Written(Address(script), 100, 1);
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_EQ(Record()->Closed, 1);
  EXPECT_EQ(comm.calls.size(), 4u);  // each once, none retried
  EXPECT_TRUE(comm.entries.empty());
  // Closed was set before the stores were tried, so a refused save counts as done and a second
  // signal sends nothing.
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_EQ(comm.calls.size(), 4u);
}

// --- SMM ------------------------------------------------------------------------------------

class InSmm : public BootScriptTest {
 protected:
  void SetUp() override {
    // The tokens have to be set up before a test starts the module in SMM, where start-up reads
    // both of them.
    BootScriptTest::SetUp();
    Platform(Where::InSmm);
  }
  // Raises the ready-to-lock signal inside SMM, which is separate from the DXE signal that the
  // boot-services watch waits for.
  void Signal() { sim::InstallSmmReadyToLock(*smm); }
  std::vector<sim::SmmNotifyInfo> NotifiesFor(const EFI_GUID &protocol) const {
    std::vector<sim::SmmNotifyInfo> found;
    for (const sim::SmmNotifyInfo &n : smm->Notifies()) {
      if (sim::SameGuid(n.protocol, protocol)) found.push_back(n);
    }
    return found;
  }
};

TEST_F(InSmm, StartupTakesThePublishedRecordAndCreatesTheSmmCopy) {
  // The script address is made up. That is fine here because neither start-up nor shut-down reads
  // the script.
  BootScriptState *record = PeerRecord(Written(0x1000, 7, 1));
  Startup();
  // The SMM copy exists by now, but the published record stays current until SMM ready-to-lock.
  EXPECT_EQ(BootScriptCurrentState, record);
  EXPECT_EQ(BootScriptSmst, smm->SystemTable());
  ASSERT_EQ(smm->LiveAllocations().size(), 1u);
  const sim::SmramAllocation copy = smm->LiveAllocations()[0];
  EXPECT_EQ(copy.size, 24u);
  EXPECT_EQ(copy.type, EfiRuntimeServicesData);
  EXPECT_EQ(Token(BootScriptSmmStateToken), Address(copy.address));
  EXPECT_EQ(BootScriptSmmCopy, copy.address);
  // The copy must start zeroed: a ScriptBase of 0 is what later marks it as empty and ready to be
  // filled.
  EXPECT_EQ(BytesOf(*BootScriptSmmCopy), Bytes(24, 0));
  // Nothing from the boot-services side: no page, no event.
  EXPECT_EQ(sim.CountCalls("AllocatePages"), 0u);
  EXPECT_TRUE(sim.Events().empty());
  EXPECT_EQ(Token(BootScriptStateToken), Address(record));
  std::vector<sim::SmmNotifyInfo> notifies = smm->Notifies();
  // The two end-of-boot-time notifications are registered while the copy is being created; the
  // ready-to-lock one follows for a new or an existing copy.
  ASSERT_EQ(notifies.size(), 3u);
  EXPECT_TRUE(sim::SameGuid(notifies[0].protocol, SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID));
  EXPECT_TRUE(sim::SameGuid(notifies[1].protocol, SMM_LEGACY_BOOT_PROTOCOL_GUID));
  EXPECT_TRUE(sim::SameGuid(notifies[2].protocol, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID));
  EXPECT_EQ(notifies[0].function, OnSmmBootTimeEnd);
  EXPECT_EQ(notifies[1].function, OnSmmBootTimeEnd);
  EXPECT_EQ(notifies[2].function, OnSmmReadyToLock);

  sim.ClearCalls();
  Shutdown();
  // A notification is cancelled by registering again with a null function and the same
  // registration key, once for each of the three.
  EXPECT_EQ(sim.CountCalls("SmmRegisterProtocolNotify", "cancel"), 3u) << sim.CallLogText();
  for (const sim::SmmNotifyInfo &n : smm->Notifies()) EXPECT_FALSE(n.live);
  EXPECT_EQ(sim.CountCalls("SmmFreePool"), 1u);
  EXPECT_TRUE(smm->LiveAllocations().empty());
  EXPECT_EQ(Token(BootScriptSmmStateToken), 0u);
  // The boot-services record is not this image's.
  EXPECT_EQ(sim.CountCalls("FreePages"), 0u);
  EXPECT_EQ(Token(BootScriptStateToken), Address(record));
  // Cancelled: the signals find nobody.
  Signal();
  // Shut-down has freed the copy, so a handler still registered would work on freed SMRAM. The
  // absence of vault messages shows that none ran.
  sim::EndSmmBootTime(*smm);
  EXPECT_TRUE(comm.calls.empty());
}

TEST_F(InSmm, ACopyPublishedByAnotherSmmModuleIsUsedAndNotFreed) {
  PeerRecord(Written(0, 0, 0));
  // Stands for a copy owned by another SMM module. It comes from the test's own pool, so the SMRAM
  // list stays empty unless this module allocates.
  auto *peerCopy = static_cast<BootScriptState *>(sim.TestAllocatePool(24));
  *peerCopy = BootScriptState{};
  db.Put64(BootScriptTokenSpace, BootScriptSmmStateToken, Address(peerCopy));
  Startup();
  EXPECT_EQ(BootScriptSmmCopy, peerCopy);
  EXPECT_TRUE(smm->LiveAllocations().empty());
  // Only SMM ready-to-lock is watched; the end of boot time is the creator's.
  ASSERT_EQ(smm->Notifies().size(), 1u);
  EXPECT_TRUE(sim::SameGuid(smm->Notifies()[0].protocol, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID));
  sim.ClearCalls();
  Shutdown();
  // One cancel and nothing else: the two end-of-boot-time keys are null and skipped, and a copy
  // this module did not create is neither freed nor unpublished.
  EXPECT_EQ(sim.CallNames(), std::vector<std::string>{"SmmRegisterProtocolNotify"}) << sim.CallLogText();
  EXPECT_EQ(Token(BootScriptSmmStateToken), Address(peerCopy));
}

TEST_F(InSmm, NoSmramForTheCopyRegistersNothing) {
  PeerRecord(Written(0, 0, 0));
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  Startup();
  EXPECT_EQ(sim.CountCalls("SmmAllocatePool"), 1u);
  EXPECT_EQ(Token(BootScriptSmmStateToken), 0u);
  EXPECT_EQ(BootScriptSmmCopy, nullptr);
  // A failed allocation returns before any registration, including the one for ready-to-lock, so
  // no handler can run without a copy.
  EXPECT_TRUE(smm->Notifies().empty());
  sim.ClearCalls();
  Shutdown();
  // The SMM table was obtained, but with null registration keys and no created copy shut-down has
  // nothing to undo.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(InSmm, WithoutTheSmmTableOnlyTheRecordIsTaken) {
  BootScriptState *record = PeerRecord(Written(0, 0, 0));
  sim.FailService("SmmBase2.GetSmstLocation", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  Startup();
  // The record is read from the token before the SMM table is requested, so this failure does not
  // lose it.
  EXPECT_EQ(BootScriptCurrentState, record);
  EXPECT_EQ(BootScriptSmst, nullptr);
  EXPECT_EQ(sim.CountCalls("SmmAllocatePool"), 0u);
  EXPECT_EQ(sim.CountCalls("AllocatePages"), 0u);
  sim.ClearCalls();
  Shutdown();
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

// SMM ready-to-lock: closes what DXE SMM ready-to-lock did not, fills the
// empty copy from the record, and switches to it, once.
struct SwitchCase {
  const char *name;
  bool dxeSignalInstalled;  // DXE SMM ready-to-lock in the boot database
  bool closedBefore;        // the record was closed by then
  bool copyFilledByPeer;    // the copy already holds a script
  bool noRecord;            // token 0x30000 is 0
};

class Switch : public InSmm, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switch, ToTheSmmCopyAtSmmReadyToLock) {
  const SwitchCase &c = GetParam();
  uint8_t *script = Script(1);
  BootScriptState written = Written(Address(script), 100, 1);
  written.Closed = c.closedBefore ? 1 : 0;
  // Without a record the token stays 0, and start-up turns that into a null current record.
  BootScriptState *record = c.noRecord ? nullptr : PeerRecord(written);
  // In SMM no event watches this signal. It matters later, when the SMM handler looks the protocol
  // up before it closes the script.
  if (c.dxeSignalInstalled) sim::InstallDxeSmmReadyToLock(sim);
  Startup();
  BootScriptState *copy = BootScriptSmmCopy;
  ASSERT_NE(copy, nullptr);
  // A non-zero ScriptBase is what marks a copy as filled, and IsSmmCopy stays 0 here, so
  // overwriting it from the record would show.
  BootScriptState peerContents = Written(0x7000, 5, 3);
  // Must follow Startup(), which creates the copy and clears it.
  if (c.copyFilledByPeer) *copy = peerContents;

  Signal();
  EXPECT_EQ(BootScriptCurrentState, copy);
  // Closing needs all three: a record to close, the DXE signal present, and Closed not yet set. It
  // then sends the usual four vault messages.
  const bool closesNow = !c.noRecord && c.dxeSignalInstalled && !c.closedBefore;
  EXPECT_EQ(comm.calls.size(), closesNow ? 4u : 0u) << sim.CallLogText();
  if (record != nullptr) {
    EXPECT_EQ(record->Closed, closesNow || c.closedBefore ? 1 : 0);
    EXPECT_EQ(script[100], closesNow ? 0xFF : 0x40 + 100);
  }
  // Left all zero when there is no record, since the empty copy becomes current unchanged.
  BootScriptState expected{};
  if (c.copyFilledByPeer) {
    expected = peerContents;
  } else if (record != nullptr) {
    // Read after the signal, so it includes a Closed flag set just now: the record is closed first
    // and copied afterwards.
    expected = *record;
    expected.IsSmmCopy = 1;
  }
  EXPECT_EQ(BytesOf(*copy), BytesOf(expected));
  // The mark belongs to the copy alone; the shared record must not be changed by it.
  if (record != nullptr) EXPECT_EQ(record->IsSmmCopy, 0);

  // A second signal: already switched, nothing happens.
  const Bytes before = BytesOf(*copy);
  const size_t calls = comm.calls.size();
  Signal();
  // With the copy already current the handler returns at once. In the case without a record this
  // matters most: otherwise the empty copy would itself be closed and stored, changing its bytes
  // and sending messages.
  EXPECT_EQ(BytesOf(*copy), before);
  EXPECT_EQ(comm.calls.size(), calls);
  EXPECT_EQ(BootScriptCurrentState, copy);
}

// When the DXE signal is missing, the record is copied as it is, with Closed still 0, and the
// switch takes place all the same.
INSTANTIATE_TEST_SUITE_P(BootScript, Switch,
                         ::testing::Values(SwitchCase{"ClosesAndCopies", true, false, false, false},
                                           SwitchCase{"CopiesAClosedRecord", true, true, false, false},
                                           SwitchCase{"DxeSignalNotThereYet", false, false, false, false},
                                           SwitchCase{"KeepsACopyAlreadyFilled", true, true, true, false},
                                           // No boot-services record at all: the empty copy becomes current.
                                           SwitchCase{"NoRecordToCopy", true, false, false, true}),
                         [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

// The end of boot time, by either protocol, after SMM ready-to-lock.
class BootTimeEnd : public InSmm, public ::testing::WithParamInterface<sim::SmmBootTimeEnd> {};

TEST_P(BootTimeEnd, SavesTheBootTimeScriptAndTheRecordOnce) {
  uint8_t *script = Script(1);
  PeerRecord(Written(Address(script), 100, 1));
  // Installed before the SMM signal, because the SMM handler does not close or store the script
  // without it.
  sim::InstallDxeSmmReadyToLock(sim);
  Startup();
  Signal();  // closes and saves, then switches to the copy
  ASSERT_EQ(comm.calls.size(), 4u);
  // Remembers the closed script, which is also what the vault holds at this point.
  const Bytes closed(script, script + 4096);
  // Later writes into the live buffer must not reach the boot-time entry.
  std::memset(script, 0x00, 4096);

  sim::EndSmmBootTime(*smm, GetParam());
  BootScriptState *copy = BootScriptSmmCopy;
  // 100 bytes of script plus the 3-byte closing entry.
  EXPECT_EQ(copy->BootTimeLength, 103u);
  EXPECT_EQ(copy->BootTimeSaved, 1);
  EXPECT_EQ(copy->SavingState, 0);  // the live record holds 0 afterwards
  EXPECT_EQ(copy->ScriptLength, 100u);
  // The saved buffer went back in place first.
  EXPECT_EQ(Bytes(script, script + 4096), closed);

  std::vector<sim::VaultMessage> sent = comm.SentMessages();
  std::vector<sim::VaultMessage> answers = comm.AnsweredMessages();
  // Four messages from ready-to-lock and four from the end of boot time: a restore, two stores and
  // one attribute request.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[4].command, 3u);
  EXPECT_TRUE(sim::SameGuid(sent[4].guid, BootScriptBufferEntryGuid));
  // No address and no size are given, so the data goes back to where it was stored from, as the
  // buffer check above shows.
  EXPECT_EQ(sent[4].buffer, 0u);
  EXPECT_EQ(sent[4].length, 0u);
  EXPECT_EQ(answers[4].returnStatus, EFI_SUCCESS);
  EXPECT_EQ(answers[4].length, 4096u);
  EXPECT_EQ(sent[5].command, 1u);
  EXPECT_TRUE(sim::SameGuid(sent[5].guid, BootScriptBootTimeEntryGuid));
  EXPECT_EQ(sent[5].buffer, Address(script));
  // Just the script and its closing entry are stored this time, not the whole 4096-byte page.
  EXPECT_EQ(sent[5].length, 103u);
  EXPECT_EQ(sent[6].command, 1u);
  EXPECT_TRUE(sim::SameGuid(sent[6].guid, BootScriptStateEntryGuid));
  // The handler works on the current record, which has been the SMM copy since the switch.
  EXPECT_EQ(sent[6].buffer, Address(copy));
  EXPECT_EQ(sent[6].length, 24u);
  EXPECT_EQ(sent[7].command, 4u);
  EXPECT_TRUE(sim::SameGuid(sent[7].guid, BootScriptStateEntryGuid));
  EXPECT_EQ(sent[7].buffer, 1u);

  const sim::VaultEntry *bootTime = comm.Entry(BootScriptBootTimeEntryGuid);
  ASSERT_NE(bootTime, nullptr);
  // These are the bytes from before the buffer was wiped, so the restore must come ahead of this
  // store.
  EXPECT_EQ(bootTime->bytes, Bytes(closed.begin(), closed.begin() + 103));
  EXPECT_EQ(bootTime->bytes[100], 0xFF);
  EXPECT_EQ(bootTime->attributes, 0u);
  const sim::VaultEntry *state = comm.Entry(BootScriptStateEntryGuid);
  ASSERT_NE(state, nullptr);
  BootScriptState saved = Written(Address(script), 100, 1);
  saved.IsSmmCopy = 1;
  saved.BootTimeSaved = 1;
  saved.BootTimeLength = 103;
  saved.Closed = 1;
  // The stored record differs from the live one here: SavingState is set just before the store and
  // cleared after it, so the 1 survives in the vault alone.
  saved.SavingState = 1;
  EXPECT_EQ(state->bytes, BytesOf(saved));
  EXPECT_EQ(state->attributes, 1u);

  // The other protocol, or the same again, finds BootTimeSaved.
  sim::EndSmmBootTime(*smm, sim::SmmBootTimeEnd::ExitBootServices);
  sim::EndSmmBootTime(*smm, sim::SmmBootTimeEnd::LegacyBoot);
  // Both protocols share one handler and one BootTimeSaved flag, so whichever comes first does the
  // saving and later signals do nothing.
  EXPECT_EQ(comm.calls.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(BootScript, BootTimeEnd,
                         ::testing::Values(sim::SmmBootTimeEnd::ExitBootServices, sim::SmmBootTimeEnd::LegacyBoot),
                         [](const ::testing::TestParamInfo<sim::SmmBootTimeEnd> &info) {
                           return std::string(info.param == sim::SmmBootTimeEnd::ExitBootServices ? "ExitBootServices"
                                                                                                  : "LegacyBoot");
                         });

TEST_F(InSmm, BootTimeEndWithASilentVaultStillMarksTheRecord) {
  uint8_t *script = Script(1);
  PeerRecord(Written(Address(script), 100, 1));
  sim::InstallDxeSmmReadyToLock(sim);
  Startup();
  Signal();
  ASSERT_EQ(comm.calls.size(), 4u);
  // Switched off after ready-to-lock, so the first four requests were answered and the next four
  // are not.
  comm.vaultAnswers = false;
  sim::EndSmmBootTime(*smm);
  EXPECT_EQ(BootScriptSmmCopy->BootTimeSaved, 1);
  EXPECT_EQ(BootScriptSmmCopy->SavingState, 0);
  ASSERT_EQ(comm.calls.size(), 8u);    // restore, two stores, one attribute request
  // The script buffer and its address; the boot-time script and the record were sent but not kept.
  EXPECT_EQ(comm.entries.size(), 2u);  // those of ready-to-lock only
  std::vector<sim::VaultMessage> answers = comm.AnsweredMessages();
  // A status of all ones shows that the vault wrote no answer into the message.
  for (size_t i = 4; i < answers.size(); i++) EXPECT_EQ(answers[i].returnStatus, ~uint64_t{0}) << "message " << i;
  // Not saved, yet not tried again.
  sim::EndSmmBootTime(*smm, sim::SmmBootTimeEnd::LegacyBoot);
  // BootTimeSaved is set whatever the vault answers, which rules out a second attempt.
  EXPECT_EQ(comm.calls.size(), 8u);
}

TEST_F(InSmm, BootTimeEndBeforeTheSwitchSavesTheBootServicesRecord) {
  uint8_t *script = Script(1);
  BootScriptState *record = PeerRecord(Written(Address(script), 40, 1));
  Startup();
  // SMM ready-to-lock has not been signalled, so the current record is still the one shared by the
  // boot-services modules.
  sim::EndSmmBootTime(*smm);
  EXPECT_EQ(record->BootTimeSaved, 1);
  // 40 bytes plus 3, counted even though the script was not closed in this test.
  EXPECT_EQ(record->BootTimeLength, 43u);
  // The flag goes into the record that was current, and the copy stays as start-up left it.
  EXPECT_EQ(BootScriptSmmCopy->BootTimeSaved, 0);
  // Nothing was stored at ready-to-lock, so the restore finds nothing.
  EXPECT_EQ(comm.AnsweredMessages()[0].returnStatus, EFI_NOT_FOUND);
  const sim::VaultEntry *bootTime = comm.Entry(BootScriptBootTimeEntryGuid);
  ASSERT_NE(bootTime, nullptr);
  // Nothing closed the script, so bytes 40 to 42 are still the buffer's pattern, 0x68 to 0x6A, and
  // not a closing entry.
  EXPECT_EQ(bootTime->bytes, Bytes(script, script + 43));
}

}  // namespace
