// The reporter's KCS client against the simulated BMC behind KCS
// (sim/KcsBmc.h): a whole exchange with each phase timed, the response as
// the BMC sent it, and every way an exchange ends early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/host/SimHardware.h"
#include "sim/KcsBmc.h"
#include "sim/Testing.h"
#include "vmtest/reporter/KcsProbe.h"

namespace {

using sim::KcsBytes;
using sim::KcsFault;

constexpr uint64_t Microsecond = 1000000;               // picoseconds
constexpr uint64_t TicksPerMicrosecond = 1000;          // the TSC at 1 GHz on the virtual clock
constexpr uint64_t Limit = 1000 * TicksPerMicrosecond;  // 1 ms a wait

const KcsBytes GetDeviceId = {0x18, 0x01};
const KcsBytes PlatformEvent = {0x10, 0x02, 0x01, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF};

class KcsProbeTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    simhw::SetTimestamp(0, 0);
    simhw::SetTimestampFrequency(1000000000);
  }
  KcsProbeExchange Run(const KcsBytes &request) {
    KcsProbeExchange exchange;
    KcsProbeRun(request.data(), request.size(), Limit, &exchange);
    return exchange;
  }
  static KcsBytes Response(const KcsProbeExchange &exchange) {
    return KcsBytes(exchange.Response, exchange.Response + exchange.ResponseSize);
  }
  sim::KcsBmcModel bmc{KcsProbeBase};
};

TEST_F(KcsProbeTest, WholeExchangeReadsTheResponseAndTimesTheBmcsWork) {
  bmc.responseDelay = 50 * Microsecond;
  bmc.takeDelay = 2 * Microsecond;
  bmc.readStateBeforeResponse = true;  // as QEMU's device shows a response on its way
  KcsProbeExchange exchange = Run(PlatformEvent);
  ASSERT_EQ(exchange.End, KcsProbeDone);
  ASSERT_EQ(bmc.exchanges.size(), 1u);
  EXPECT_EQ(bmc.exchanges[0].request, PlatformEvent) << "every byte, WRITE_END before the last";
  EXPECT_EQ(Response(exchange), bmc.exchanges[0].response);
  EXPECT_EQ(Response(exchange), (KcsBytes{0x14, 0x02, 0x00}));
  EXPECT_EQ(exchange.Phase, KcsPhaseIdle);
  EXPECT_EQ(exchange.FirstStatus & 0xC3, 0);
  EXPECT_EQ(exchange.LastStatus & 0xC3, 0) << "idle with both buffers empty afterwards";
  // The BMC's 50 us lie in its phase, each taken byte's 2 us in the others.
  EXPECT_GE(exchange.MaxTicks[KcsPhaseLastByte], 50 * TicksPerMicrosecond);
  EXPECT_LT(exchange.MaxTicks[KcsPhaseLastByte], 60 * TicksPerMicrosecond);
  for (KcsProbePhase phase : {KcsPhaseWriteStart, KcsPhaseWriteByte, KcsPhaseWriteEnd}) {
    EXPECT_GE(exchange.MaxTicks[phase], 2 * TicksPerMicrosecond) << phase;
    EXPECT_LT(exchange.MaxTicks[phase], 10 * TicksPerMicrosecond) << phase;
  }
  EXPECT_GE(exchange.TotalTicks, exchange.MaxTicks[KcsPhaseLastByte] + 10 * 2 * TicksPerMicrosecond);
  ASSERT_EQ(bmc.sel.size(), 1u) << "the event reached the log";
}

TEST_F(KcsProbeTest, CompletionCodeIsReadBackAsTheBmcAnswers) {
  bmc.completionCodes[{0x04, 0x02}] = 0xC1;
  KcsProbeExchange exchange = Run(PlatformEvent);
  ASSERT_EQ(exchange.End, KcsProbeDone);
  EXPECT_EQ(Response(exchange), (KcsBytes{0x14, 0x02, 0xC1}));
  exchange = Run(GetDeviceId);
  ASSERT_EQ(exchange.End, KcsProbeDone) << "the next exchange starts clean";
  EXPECT_EQ(Response(exchange), bmc.exchanges.back().response);
}

struct EarlyEnd {
  const char *name;
  sim::KcsFaultPlan plan;
  KcsProbeEnd end;
  KcsProbePhase phase;
};

TEST_F(KcsProbeTest, EveryWaitEndsAtItsLimitAndEveryBadStateIsNamed) {
  const EarlyEnd cases[] = {
      {"no device: the status port reads 0xFF", {KcsFault::Absent, 0}, KcsProbeNoDevice, KcsPhaseWriteStart},
      {"IBF stuck from WRITE_START on", {KcsFault::StuckIbf, 1}, KcsProbeTimeout, KcsPhaseWriteStart},
      {"IBF stuck on the third byte", {KcsFault::StuckIbf, 4}, KcsProbeTimeout, KcsPhaseWriteByte},
      {"IBF stuck on WRITE_END", {KcsFault::StuckIbf, 11}, KcsProbeTimeout, KcsPhaseWriteEnd},
      {"IBF stuck on the last byte", {KcsFault::StuckIbf, 12}, KcsProbeTimeout, KcsPhaseLastByte},
      {"IBF stuck on the first READ", {KcsFault::StuckIbf, 13}, KcsProbeTimeout, KcsPhaseReadByte},
      {"ERROR state on a byte", {KcsFault::ErrorState, 3}, KcsProbeStateError, KcsPhaseWriteByte},
      {"ERROR state on the last byte", {KcsFault::ErrorState, 12}, KcsProbeStateError, KcsPhaseLastByte},
      {"frozen in WRITE after the request", {KcsFault::FrozenState, 12, 2}, KcsProbeStateError, KcsPhaseLastByte},
  };
  // Host writes of the 10-byte request: 1 WRITE_START, 2-10 the first nine
  // bytes, 11 WRITE_END, 12 the last byte, 13 the first READ.
  for (const EarlyEnd &c : cases) {
    SCOPED_TRACE(c.name);
    sim::KcsBmcModel model{KcsProbeBase};
    model.SetFault(c.plan);
    uint64_t Start = simhw::ClockPicoseconds();
    KcsProbeExchange exchange = Run(PlatformEvent);
    EXPECT_EQ(int(exchange.End), int(c.end));
    EXPECT_EQ(int(exchange.Phase), int(c.phase));
    if (c.end == KcsProbeTimeout) {
      uint64_t Waited = (simhw::ClockPicoseconds() - Start) / Microsecond;
      EXPECT_GE(Waited, Limit / TicksPerMicrosecond);
      EXPECT_LT(Waited, 2 * Limit / TicksPerMicrosecond) << "one wait's limit, not more";
      EXPECT_NE(exchange.LastStatus & 0x02, 0) << "IBF still set";
    }
    if (c.end == KcsProbeNoDevice) EXPECT_EQ(model.hostWrites, 0u) << "nothing written without a device";
  }
}

TEST_F(KcsProbeTest, ResponseLongerThanTheCapacityEndsTheExchange) {
  bmc.everyResponse = KcsBytes(KcsProbeMessageCapacity + 1, 0x5A);
  bmc.requestCapacity = 64;
  KcsProbeExchange exchange = Run(GetDeviceId);
  EXPECT_EQ(exchange.End, KcsProbeOverflow);
  EXPECT_EQ(exchange.ResponseSize, KcsProbeMessageCapacity);
}

}  // namespace
