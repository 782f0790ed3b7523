// The host side of the KCS state machine against the simulated BMC: the
// write phase, the read phase and the error exit byte by byte, every
// error state, and the bounds on every wait, counted in Stall calls and
// status reads on the virtual clock (never in wall time).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipmichannel/Kcs.h"
#include "platform/ChannelSettings.h"
#include "sim/KcsBmc.h"
#include "sim/Testing.h"

namespace {

using sim::KcsBytes;
using sim::KcsFault;

// The Stall calls of a wait that times out: a byte's, and the BMC's work.
constexpr unsigned ByteStalls = KcsByteTimeoutMicroseconds / KcsPollIntervalMicroseconds;
constexpr unsigned ResponseStalls = KcsResponseTimeoutMicroseconds / KcsPollIntervalMicroseconds;
constexpr uint64_t Microsecond = 1000000;  // picoseconds

const KcsBytes GetDeviceId = {0x18, 0x01};
const KcsBytes DeviceIdResponse = {0x1C, 0x01, 0x00, 0x20, 0x01, 0x01, 0x00, 0x02, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};

class KcsTransferTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }

  KcsTransferResult Transfer(const KcsBytes &request) {
    response.assign(KcsResponseCapacity, 0xEE);
    KcsTransferResult result = KcsTransfer(KcsIoBase, request.data(), request.size(), response.data());
    response.resize(result.ResponseLength);
    return result;
  }
  size_t Stalls() const { return sim.CountCalls("Stall"); }
  // The host's writes in order: "C61" for the command register, "D18" for data.
  std::vector<std::string> HostWrites() const {
    std::vector<std::string> writes;
    for (const simhw::Access &access : simhw::Log()) {
      if (!access.write || access.space != simhw::Space::Port) continue;
      char text[8];
      snprintf(text, sizeof(text), "%c%02X", access.address == KcsIoBase + 1u ? 'C' : 'D', (unsigned)access.value);
      writes.push_back(text);
    }
    return writes;
  }
  bool Overran() const { return bmc.LogText().find("overrun") != std::string::npos; }
  KcsState BmcState() const { return KcsStateOf(bmc.PeekStatus()); }

  sim::KcsBmcModel bmc{KcsIoBase};
  KcsBytes response;
};

TEST_F(KcsTransferTest, WritesTheRequestAndReadsTheResponseByteByByte) {
  KcsTransferResult result = Transfer(GetDeviceId);
  ASSERT_EQ(result.Result, KcsOk) << bmc.LogText();
  EXPECT_EQ(response, DeviceIdResponse);
  ASSERT_EQ(bmc.exchanges.size(), 1u);
  EXPECT_EQ(bmc.exchanges[0].request, GetDeviceId);
  EXPECT_EQ(bmc.exchanges[0].responseBytesRead, DeviceIdResponse.size());
  // WRITE_START, the bytes but the last, WRITE_END, the last byte; then one
  // READ per response byte (the last one answered by IDLE and the dummy).
  std::vector<std::string> expected = {"C61", "D18", "C62", "D01"};
  expected.insert(expected.end(), DeviceIdResponse.size(), "D68");
  EXPECT_EQ(HostWrites(), expected);
  EXPECT_FALSE(Overran()) << bmc.LogText();
  EXPECT_EQ(BmcState(), KcsStateIdle);
  EXPECT_EQ(bmc.PeekStatus() & KcsStatusObf, 0) << "the closing dummy byte was read";
  EXPECT_FALSE(result.ErrorCodeRead);
  // 50 us of BMC time: a few polls, far from the bound.
  EXPECT_GT(Stalls(), 0u);
  EXPECT_LT(Stalls(), 10u);
}

TEST_F(KcsTransferTest, AByteTheBmcLeftInTheOutputBufferIsDroppedFirst) {
  // In READ state before its response is out, so a stale byte would be
  // taken for the response's first.
  bmc.readStateBeforeResponse = true;
  bmc.LeaveOutput(0x5A);
  ASSERT_EQ(Transfer(GetDeviceId).Result, KcsOk) << bmc.LogText();
  EXPECT_EQ(response, DeviceIdResponse);
}

TEST_F(KcsTransferTest, ASingleByteRequestGoesAfterWriteEnd) {
  ASSERT_EQ(Transfer({0x18}).Result, KcsOk) << bmc.LogText();
  std::vector<std::string> writes = HostWrites();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 3),
            (std::vector<std::string>{"C61", "C62", "D18"}));
  EXPECT_EQ(bmc.exchanges.at(0).request, KcsBytes{0x18});
  EXPECT_EQ(response, (KcsBytes{0x1C, 0x00, 0xC7}));
}

// BMCs that work, however they pace themselves.
struct PacingCase {
  const char *name;
  uint64_t takeDelay;
  uint64_t responseDelay;
  bool readStateBeforeResponse;
};
void PrintTo(const PacingCase &c, std::ostream *out) { *out << c.name; }

class KcsPacing : public KcsTransferTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(KcsPacing, EveryWaitHoldsUntilTheBmcMoves) {
  const PacingCase &c = GetParam();
  bmc.takeDelay = c.takeDelay;
  bmc.responseDelay = c.responseDelay;
  bmc.readStateBeforeResponse = c.readStateBeforeResponse;
  ASSERT_EQ(Transfer(GetDeviceId).Result, KcsOk) << bmc.LogText();
  EXPECT_EQ(response, DeviceIdResponse);
  EXPECT_FALSE(Overran()) << bmc.LogText();
  EXPECT_LE(Stalls(), ResponseStalls + 16 * ByteStalls);
}

INSTANTIATE_TEST_SUITE_P(
    Bmcs, KcsPacing,
    ::testing::Values(
        PacingCase{"at_once", 0, 0, false}, PacingCase{"slow_bytes", 30 * Microsecond, 50 * Microsecond, false},
        PacingCase{"read_state_first", 0, 200 * Microsecond, true},
        // Just inside the bounds: each byte taken 10 us
        // before its timeout, the response 100 us before its.
        PacingCase{"slow_bytes_at_the_bound", (KcsByteTimeoutMicroseconds - 10) * Microsecond, 50 * Microsecond, false},
        PacingCase{"slow_response", 0, (KcsResponseTimeoutMicroseconds - 100) * Microsecond, false},
        PacingCase{"slow_response_read_state_first", 0, (KcsResponseTimeoutMicroseconds - 100) * Microsecond, true}),
    [](const ::testing::TestParamInfo<PacingCase> &info) { return std::string(info.param.name); });

// A BMC that goes wrong: what the transfer answers, the status code its
// error exit read, where the interface ends, and the Stall calls it took.
struct FaultCase {
  const char *name;
  sim::KcsFaultPlan plan;
  std::optional<size_t> errorInReadAfter;
  std::optional<size_t> responseBytes;  // everyResponse of this many bytes
  uint64_t responseDelay;
  KcsResult result;
  std::optional<uint8_t> errorCode;  // nullopt: no error exit completed
  std::optional<KcsState> endState;  // nullopt: not checked
  unsigned stalls;                   // exactly, since the BMC's time is virtual
  unsigned hostWritesAtMost;
};
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

class KcsFaults : public KcsTransferTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KcsFaults, EndsBoundedWithTheFaultNamed) {
  const FaultCase &c = GetParam();
  bmc.SetFault(c.plan);
  bmc.errorInReadAfter = c.errorInReadAfter;
  if (c.responseBytes) {
    KcsBytes garbled(*c.responseBytes, 0x1C);
    bmc.everyResponse = garbled;
  }
  bmc.responseDelay = c.responseDelay;
  KcsTransferResult result = Transfer(GetDeviceId);
  EXPECT_EQ(result.Result, c.result) << bmc.LogText();
  EXPECT_EQ(result.ResponseLength, 0u);
  EXPECT_EQ(result.ErrorCodeRead, c.errorCode.has_value()) << bmc.LogText();
  if (c.errorCode && result.ErrorCodeRead) EXPECT_EQ(result.ErrorCode, *c.errorCode);
  if (c.endState) EXPECT_EQ(BmcState(), *c.endState) << bmc.LogText();
  EXPECT_EQ(Stalls(), c.stalls);
  EXPECT_LE(bmc.hostWrites, c.hostWritesAtMost) << bmc.LogText();
  EXPECT_FALSE(Overran()) << bmc.LogText();
  // Each wait reads the status once more than it stalls, and there are at
  // most two waits per byte written, whatever the BMC does.
  EXPECT_LE(bmc.statusReads, Stalls() + 2 * bmc.hostWrites + 2);
  EXPECT_EQ(KcsWaitedMicroseconds(), Stalls() * KcsPollIntervalMicroseconds);
}

using sim::KcsFaultPlan;
constexpr uint64_t Usual = 50 * Microsecond;

INSTANTIATE_TEST_SUITE_P(
    Bmcs, KcsFaults,
    ::testing::Values(
        // No device: the status register reads 0xFF, nothing is written.
        FaultCase{"absent", {KcsFault::Absent, 0}, {}, {}, Usual, KcsNoDevice, {}, {}, 0, 0},
        // The device goes away after WRITE_START.
        FaultCase{"gone_mid_write", {KcsFault::Absent, 2}, {}, {}, Usual, KcsNoDevice, {}, {}, 0, 2},
        // WRITE_START is never taken: one byte's time, then nothing more.
        FaultCase{"ibf_stuck_at_start", {KcsFault::StuckIbf, 1}, {}, {}, Usual, KcsTimeout, {}, {}, ByteStalls, 1},
        // WRITE_END is never taken.
        FaultCase{"ibf_stuck_at_write_end", {KcsFault::StuckIbf, 3}, {}, {}, Usual, KcsTimeout, {}, {}, ByteStalls, 3},
        // The last request byte is never taken: the BMC's work never ends.
        FaultCase{
            "ibf_stuck_at_last_byte", {KcsFault::StuckIbf, 4}, {}, {}, Usual, KcsTimeout, {}, {}, ResponseStalls, 4},
        // The response never comes.
        FaultCase{"no_response",
                  {},
                  {},
                  {},
                  2 * KcsResponseTimeoutMicroseconds *Microsecond,
                  KcsTimeout,
                  {},
                  {},
                  ResponseStalls,
                  4},
        // The BMC takes the bytes and stays in WRITE: the read phase finds
        // WRITE, both error exits find WRITE where READ belongs.
        FaultCase{"frozen_in_write",
                  {KcsFault::FrozenState, 4, KcsStateWrite},
                  {},
                  {},
                  Usual,
                  KcsHung,
                  {},
                  {},
                  0,
                  4 + 2 * KcsErrorExitAttempts},
        // Frozen in READ with the output buffer empty: the wait for the
        // response times out.
        FaultCase{"frozen_in_read",
                  {KcsFault::FrozenState, 4, KcsStateRead},
                  {},
                  {},
                  Usual,
                  KcsTimeout,
                  {},
                  {},
                  ResponseStalls,
                  4},
        // Frozen in IDLE right after WRITE_START: the write phase finds IDLE.
        FaultCase{"frozen_in_idle",
                  {KcsFault::FrozenState, 1, KcsStateIdle},
                  {},
                  {},
                  Usual,
                  KcsHung,
                  {},
                  {},
                  0,
                  1 + 2 * KcsErrorExitAttempts},
        // ERROR state in the write phase, the BMC's own status code read back.
        FaultCase{"error_in_write",
                  {KcsFault::ErrorState, 2, 0, 0x06},
                  {},
                  {},
                  Usual,
                  KcsStateFault,
                  0x06,
                  KcsStateIdle,
                  0,
                  2 + 3},
        // ERROR state at WRITE_END.
        FaultCase{"error_at_write_end",
                  {KcsFault::ErrorState, 3, 0, 0x02},
                  {},
                  {},
                  Usual,
                  KcsStateFault,
                  0x02,
                  KcsStateIdle,
                  0,
                  3 + 3},
        // ERROR state in the read phase, after two response bytes.
        FaultCase{"error_in_read", {}, 2, {}, Usual, KcsStateFault, 0xFF, KcsStateIdle, 5, 4 + 2 + 3},
        // A response longer than the buffer: cut off by the error exit,
        // which finds the transfer aborted by its command.
        FaultCase{"overlong",
                  {},
                  {},
                  KcsResponseCapacity + 1,
                  Usual,
                  KcsOverlong,
                  KcsCodeAborted,
                  KcsStateIdle,
                  5,
                  4 + KcsResponseCapacity + 3}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(KcsTransferTest, AnAbortIgnoredTakesBothAttemptsAndNoMore) {
  bmc.SetFault({KcsFault::IgnoreAbort, 0});
  bmc.errorInReadAfter = 1;
  EXPECT_EQ(Transfer(GetDeviceId).Result, KcsHung) << bmc.LogText();
  size_t aborts = 0;
  for (const std::string &line : bmc.log) aborts += line == "GET_STATUS";
  EXPECT_EQ(aborts, KcsErrorExitAttempts);
}

TEST_F(KcsTransferTest, AResponseCutShortByTheBmcIsWhatItSent) {
  bmc.endReadAfter = 2;
  ASSERT_EQ(Transfer(GetDeviceId).Result, KcsOk) << bmc.LogText();
  EXPECT_EQ(response, (KcsBytes{0x1C, 0x01}));
  EXPECT_EQ(BmcState(), KcsStateIdle);
}

TEST_F(KcsTransferTest, AfterAnErrorExitTheNextTransferWorks) {
  bmc.SetFault({KcsFault::ErrorState, 2, 0, 0x06});
  ASSERT_EQ(Transfer(GetDeviceId).Result, KcsStateFault) << bmc.LogText();
  ASSERT_EQ(Transfer(GetDeviceId).Result, KcsOk) << bmc.LogText();
  EXPECT_EQ(response, DeviceIdResponse);
}

TEST_F(KcsTransferTest, TheBootBudgetEndsAllWaiting) {
  bmc.SetFault({KcsFault::StuckIbf, 1});
  unsigned transfers = 0;
  KcsResult last = KcsOk;
  // Each transfer waits one byte's time; the budget stops them all.
  while (transfers < 100 && (last = Transfer(GetDeviceId).Result) == KcsTimeout) transfers++;
  EXPECT_EQ(last, KcsBudgetSpent);
  EXPECT_EQ(transfers, KcsBootBudgetMicroseconds / KcsByteTimeoutMicroseconds);
  EXPECT_LE(KcsWaitedMicroseconds(), KcsBootBudgetMicroseconds);
  EXPECT_EQ(Stalls() * KcsPollIntervalMicroseconds, KcsWaitedMicroseconds());
  size_t stallsBefore = Stalls();
  EXPECT_EQ(Transfer(GetDeviceId).Result, KcsBudgetSpent);
  EXPECT_EQ(Stalls(), stallsBefore);
}

TEST_F(KcsTransferTest, PresenceIsOneReadOfTheStatusRegister) {
  EXPECT_TRUE(KcsPresent(KcsIoBase));
  bmc.SetFault({KcsFault::Absent, 0});
  EXPECT_FALSE(KcsPresent(KcsIoBase));
  EXPECT_EQ(simhw::Log().size(), 2u);
  EXPECT_EQ(Stalls(), 0u);
}

}  // namespace
