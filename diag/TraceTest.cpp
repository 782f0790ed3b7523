// SyS-T string messages on the Trace Hub: the exact channel stores of each
// message shape, the checksummed path, the writer's units, the channel window
// arithmetic, and what happens without a hub, with a hub that goes away and
// without pool for the handle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "diag/DiagTesting.h"
#include "diag/SysT.h"
#include "diag/Trace.h"
#include "text/Memory.h"

namespace {

using diagtest::Channel;
using diagtest::Data;
using diagtest::Flag;
using diagtest::Le;
using diagtest::OriginHigh;
using diagtest::OriginLow;
using diagtest::Stamped;
using sim::WindowStore;

class TraceTest : public diagtest::DiagTest {};

struct MessageCase {
  const char *name;
  UINT32 severity;
  std::string text;
  UINT16 length;  // 0: inline
  std::vector<WindowStore> expected;
};

std::vector<WindowStore> Message(uint32_t header, std::vector<WindowStore> body) {
  std::vector<WindowStore> all = {Stamped(header), Data(8, OriginLow), Data(8, OriginHigh)};
  all.insert(all.end(), body.begin(), body.end());
  all.push_back(Flag());
  return all;
}

std::vector<MessageCase> MessageCases() {
  const std::string hello = "Hello, world!";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  const std::string twentyThree = "abcdefghijklmnopqrstuvw";
  return {
      // By pointer: the length word, then 8-, 4- and 1-byte units.
      {"13 bytes by pointer", 2, hello, 13,
       Message(0x01FF0222,
               {Data(2, 13), Data(8, Le(hello, 0, 8)), Data(4, Le(hello, 8, 4)), Data(1, Le(hello, 12, 1))})},
      {"15 bytes by pointer takes every unit width", 2, "0123456789ABCDE", 15,
       Message(0x01FF0222,
               {Data(2, 15), Data(8, 0x3736353433323130), Data(4, 0x42413938), Data(2, 0x4443), Data(1, 0x45)})},
      {"16 bytes by pointer", 2, "0123456789ABCDEF", 16,
       Message(0x01FF0222, {Data(2, 16), Data(8, 0x3736353433323130), Data(8, 0x4645444342413938)})},
      // Inline: no length bit and no length word, always 24 bytes.
      {"abc inline", 2, "abc", 0, Message(0x01FF0022, {Data(8, 0x636261), Data(8, 0), Data(8, 0)})},
      {"23 bytes inline keep their terminator", 2, twentyThree, 0,
       Message(0x01FF0022,
               {Data(8, Le(twentyThree, 0, 8)), Data(8, Le(twentyThree, 8, 8)), Data(8, Le(twentyThree, 16, 7))})},
      {"30 bytes inline are cut to 24 without a terminator", 2, alphabet, 0,
       Message(0x01FF0022, {Data(8, Le(alphabet, 0, 8)), Data(8, Le(alphabet, 8, 8)), Data(8, Le(alphabet, 16, 8))})},
      // Only the low three bits of the severity travel.
      {"severity 9 is sent as 1", 9, "x", 1, Message(0x01FF0212, {Data(2, 1), Data(1, 'x')})},
      {"severity 7", 7, "x", 1, Message(0x01FF0272, {Data(2, 1), Data(1, 'x')})},
  };
}

TEST_F(TraceTest, EachMessageShapeGivesItsExactChannelStores) {
  for (const MessageCase &c : MessageCases()) {
    hub.stores.clear();
    // The text alone in a heap block of exactly the bytes the message may
    // read (the text by pointer, the text and its terminator inline), so a
    // read past them shows.
    size_t size = c.length != 0 ? c.length : c.text.size() + 1;
    std::unique_ptr<CHAR8[]> text(new CHAR8[size]);
    std::memcpy(text.get(), c.text.c_str(), size);
    EXPECT_EQ(TraceWriteString(c.severity, text.get(), c.length), EFI_SUCCESS) << c.name;
    EXPECT_EQ(hub.stores, c.expected) << c.name;
  }
}

TEST_F(TraceTest, SetUpHappensOnceOnTheFirstMessage) {
  TraceWriteString(2, "one", 0);
  TraceWriteString(2, "two", 0);
  TraceWriteString(2, "three", 0);
  // One handle of runtime pool, allocated at the first message and kept.
  EXPECT_EQ(sim.CountCalls("AllocatePool"), 1u);
  ASSERT_NE(TraceDriverHandle, nullptr);
  const sim::Allocation *handle = sim.FindAllocation(TraceDriverHandle);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->type, EfiRuntimeServicesData);
  EXPECT_EQ(handle->size, sizeof(TraceHandle));
  EXPECT_EQ(TraceDriverHandle->Flags, TraceHandleFromPool);
  EXPECT_EQ(TraceDriverHandle->Tag, 0x00FF0000u);
  EXPECT_EQ(TraceDriverHandle->Master, 72u);
  EXPECT_EQ(TraceDriverHandle->Channel, 14u);
  EXPECT_TRUE(GuidEqual(&TraceDriverHandle->Origin, &TraceOriginGuid));
  EXPECT_EQ(TraceDriverState.Version, 0x00010400u);
  EXPECT_EQ(TraceDriverState.Reserved, 0xFFFFFFFFu);
  // The set-up probe, then one probe before each of the 3 x 7 stores.
  EXPECT_EQ(hub.reads, 1u + 21u);
  EXPECT_EQ(hub.stores.size(), 21u);
}

TEST_F(TraceTest, EveryStoreFollowsItsOwnProbe) {
  TraceWriteString(2, "abc", 0);
  std::vector<simhw::Access> accesses;
  for (const simhw::Access &a : simhw::Log()) {
    if (a.space == simhw::Space::Mmio) accesses.push_back(a);
  }
  ASSERT_EQ(accesses.size(), 1u + 2u * 7u);
  EXPECT_FALSE(accesses[0].write);
  for (size_t i = 1; i < accesses.size(); i += 2) {
    EXPECT_FALSE(accesses[i].write) << i;
    EXPECT_EQ(accesses[i].address, 0xFE200000u) << i;
    EXPECT_EQ(accesses[i].width, 4) << i;
    EXPECT_TRUE(accesses[i + 1].write) << i;
  }
}

// --- The checksummed path ---------------------------------------------------------

class ChecksumTest : public TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    TraceStateInit(&state, TracePlatformInit, nullptr);
    ASSERT_EQ(TraceHandleInit(&state, &handle, hookData, FALSE), &handle);
    handle.Tag = SysTTagModuleAndGuid | SysTHeaderChecksum;
    GuidCopy(&handle.Origin, &TraceOriginGuid);
  }
  const UINT32 hookData[2] = {72, 14};
  TraceState state;
  TraceHandle handle;
};

std::string Bytes32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string GuidBytes(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), 16); }

TEST_F(ChecksumTest, TextByPointerEndsWithTheCrcOfEveryByteSent) {
  const std::string text = "Hello, world!";
  TraceBuildString(&handle, 1, 2, 13, text.c_str());
  const uint32_t header = 0x01FF0622;
  // Header, origin, length word and text, in the order and byte order sent.
  const uint32_t crc =
      diagtest::BitwiseCrc32(Bytes32(header) + GuidBytes(TraceOriginGuid) + std::string("\x0D\x00", 2) + text);
  const std::vector<WindowStore> expected = {
      Stamped(header),         Data(8, OriginLow), Data(8, OriginHigh), Data(2, 13),     Data(8, Le(text, 0, 8)),
      Data(4, Le(text, 8, 4)), Data(1, '!'),       Data(4, crc),        diagtest::Flag()};
  EXPECT_EQ(hub.stores, expected);
}

TEST_F(ChecksumTest, InlineTextChecksumsAllTwentyFourBytes) {
  TraceBuildString(&handle, 1, 3, 0, "abc");
  const uint32_t header = 0x01FF0432;
  const uint32_t crc =
      diagtest::BitwiseCrc32(Bytes32(header) + GuidBytes(TraceOriginGuid) + std::string("abc") + std::string(21, '\0'));
  ASSERT_EQ(hub.stores.size(), 8u);
  EXPECT_EQ(hub.stores[0], Stamped(header));
  EXPECT_EQ(hub.stores[6], Data(4, crc));
  EXPECT_EQ(hub.stores[7], diagtest::Flag());
}

TEST_F(ChecksumTest, WithoutTheGuidBitThereIsNoOrigin) {
  handle.Tag = SysTHeaderChecksum;  // module 0, no GUID bit
  TraceBuildString(&handle, 1, 2, 1, "x");
  const uint32_t sent = 0x01000622;
  const uint32_t crc = diagtest::BitwiseCrc32(Bytes32(sent) + std::string("\x01\x00", 2) + "x");
  const std::vector<WindowStore> expected = {Stamped(sent), Data(2, 1), Data(1, 'x'), Data(4, crc), diagtest::Flag()};
  EXPECT_EQ(hub.stores, expected);
}

// --- The writer's units -------------------------------------------------------------

TEST_F(ChecksumTest, WriterUnitsByCodeAndCount) {
  handle.Tag = 0;  // no checksum
  MessageRecord record;
  MemZero(&record, sizeof(record));
  record.Header = 0x11223344;
  for (UINT8 i = 0; i < 16; i++) reinterpret_cast<UINT8 *>(&record.Origin)[i] = static_cast<UINT8>(0xA0 + i);
  const char text[] = "0123456789ABCDEFGHIJ";
  record.Text.Pointer = text;

  struct Case {
    const char *name;
    std::vector<FieldDescriptor> fields;
    std::vector<WindowStore> body;
  };
  const Case cases[] = {
      {"bytes", {{1, 0x04, 3}}, {Data(1, 0xA0), Data(1, 0xA1), Data(1, 0xA2)}},
      {"words", {{2, 0x04, 2}}, {Data(2, 0xA1A0), Data(2, 0xA3A2)}},
      {"dwords", {{4, 0x04, 1}}, {Data(4, 0xA3A2A1A0)}},
      {"unknown codes are skipped", {{3, 0x04, 1}, {0, 0x04, 1}, {1, 0x05, 1}}, {Data(1, 0xA1)}},
      {"count 0 writes nothing", {{8, 0x04, 0}}, {}},
      {"pointer 0 bytes", {{FieldByPointer, 0x30, 0}}, {}},
      {"pointer 7 bytes", {{FieldByPointer, 0x30, 7}}, {Data(4, 0x33323130), Data(2, 0x3534), Data(1, '6')}},
      {"pointer 20 bytes",
       {{FieldByPointer, 0x30, 20}},
       {Data(8, 0x3736353433323130), Data(8, 0x4645444342413938), Data(4, 0x4A494847)}},
  };
  for (const Case &c : cases) {
    hub.stores.clear();
    std::vector<FieldDescriptor> fields = c.fields;
    fields.push_back({FieldEnd, 0, 0});
    TraceWriteMessage(&handle, fields.data(), &record);
    std::vector<WindowStore> expected = {Stamped(0x11223344)};
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    expected.push_back(diagtest::Flag());
    EXPECT_EQ(hub.stores, expected) << c.name;
  }
}

TEST_F(ChecksumTest, NullHandleDropsTheMessageBeforeAnythingIsBuilt) {
  TraceBuildString(&NullTraceHandle, 1, 2, 3, "abc");
  EXPECT_TRUE(hub.stores.empty());
  EXPECT_EQ(TraceHandleInit(&state, nullptr, hookData, TRUE), &NullTraceHandle);
}

// --- The channel window ---------------------------------------------------------------

TEST_F(TraceTest, ChannelAddressArithmeticIn32Bits) {
  struct Case {
    UINT16 master, channel;
    UINT32 address;
  };
  const Case cases[] = {
      {72, 14, 0xFE270380},    // the driver's channel
      {16, 0, 0xFE200000},     // the first master of the window
      {255, 255, 0xFE3E1FC0},  // the set-up probe's channel
      {15, 1, 0xFE1FE040},     // below the first master: wraps in 32 bits
      {0, 0, 0xFE1E0000},
  };
  for (const Case &c : cases) {
    UINT32 address = 0;
    EXPECT_EQ(TraceChannelAddress(c.master, c.channel, &address), EFI_SUCCESS);
    EXPECT_EQ(address, c.address) << c.master << "/" << c.channel;
  }
  hub.present = false;
  UINT32 address = 0x12345678;
  EXPECT_EQ(TraceChannelAddress(72, 14, &address), EFI_DEVICE_ERROR);
  EXPECT_EQ(address, 0x12345678u);
}

// --- Failures ----------------------------------------------------------------------------

TEST_F(TraceTest, AbsentHubAtTheFirstMessageMeansNoStoreEver) {
  hub.present = false;
  TraceWriteString(2, "first", 0);
  // A hub that shows up later changes nothing: the routines were chosen.
  hub.present = true;
  TraceWriteString(2, "second", 5);
  TraceWriteString(2, "third", 0);
  EXPECT_TRUE(hub.stores.empty());
  // Only the set-up probe: the replaced routines don't probe.
  EXPECT_EQ(hub.reads, 1u);
  // The handle exists all the same.
  EXPECT_NE(TraceDriverHandle, &NullTraceHandle);
}

TEST_F(TraceTest, HubThatGoesAwayDropsEachWriteAndTheMessageGoesOn) {
  const std::string line = "TraceHub : POSTCODE=<41>\r\n";
  const std::vector<WindowStore> full = {
      Stamped(0x01FF0222),     Data(8, OriginLow),       Data(8, OriginHigh), Data(2, 26), Data(8, Le(line, 0, 8)),
      Data(8, Le(line, 8, 8)), Data(8, Le(line, 16, 8)), Data(2, 0x0A0D),     Flag()};
  struct Case {
    const char *name;
    unsigned presentReads, absentReads;  // after the set-up probe
    std::vector<bool> kept;              // which of the nine writes arrive
  };
  const Case cases[] = {
      {"gone after three writes", 3, 0, {1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {"gone before the first write", 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"away for two writes", 1, 2, {1, 0, 0, 1, 1, 1, 1, 1, 1}},
      {"away for the flag only", 8, 1, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
  };
  for (const Case &c : cases) {
    sim::AttachServiceTables(sim);  // a fresh driver state
    hub.stores.clear();
    hub.reads = 0;
    // The set-up probe, then the writes' own probes.
    hub.GoneAfter(1 + c.presentReads, c.absentReads);
    TraceWriteString(2, line.c_str(), 26);
    std::vector<WindowStore> expected;
    for (size_t i = 0; i < full.size(); i++) {
      if (c.kept[i]) expected.push_back(full[i]);
    }
    EXPECT_EQ(hub.stores, expected) << c.name;
    // Every one of the nine writes probed, dropped or not.
    EXPECT_EQ(hub.reads, 10u) << c.name;
    if (TraceDriverHandle != nullptr) sim.MarkTestOwned(TraceDriverHandle);
  }
}

// The 8- and 32-bit data writes probe the window as the others do: a probe
// that fails drops that write alone.
TEST_F(TraceTest, HubAwayForAByteOrADwordWriteDropsOnlyThatWrite) {
  const std::string hello = "Hello, world!";
  const std::vector<WindowStore> full = {
      Stamped(0x01FF0222),      Data(8, OriginLow),       Data(8, OriginHigh),       Data(2, 13),
      Data(8, Le(hello, 0, 8)), Data(4, Le(hello, 8, 4)), Data(1, Le(hello, 12, 1)), Flag()};
  struct Case {
    const char *name;
    unsigned presentReads;  // after the set-up probe, then one absent read
    size_t dropped;         // the write that is lost
  };
  const Case cases[] = {{"the 32-bit write", 5, 5}, {"the 8-bit write", 6, 6}};
  for (const Case &c : cases) {
    sim::AttachServiceTables(sim);  // a fresh driver state
    hub.stores.clear();
    hub.reads = 0;
    hub.GoneAfter(1 + c.presentReads, 1);
    TraceWriteString(2, hello.c_str(), static_cast<UINT16>(hello.size()));
    std::vector<WindowStore> expected = full;
    expected.erase(expected.begin() + static_cast<long>(c.dropped));
    EXPECT_EQ(hub.stores, expected) << c.name;
    EXPECT_EQ(hub.reads, 1u + full.size()) << c.name;
    if (TraceDriverHandle != nullptr) sim.MarkTestOwned(TraceDriverHandle);
  }
}

TEST_F(TraceTest, HandleAllocationFailingDropsEveryMessageForGood) {
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  TraceWriteString(2, "first", 0);
  EXPECT_EQ(TraceDriverHandle, &NullTraceHandle);
  TraceWriteString(2, "second", 0);
  TraceWriteString(2, "third", 6);
  EXPECT_TRUE(hub.stores.empty());
  // No second attempt, although the pool would answer now.
  EXPECT_EQ(sim.CountCalls("AllocatePool"), 1u);
  EXPECT_EQ(sim.AllocationAttempts(), 1u);
}

}  // namespace
