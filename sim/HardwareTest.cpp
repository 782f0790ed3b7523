// The clocked hardware models: the ACPI power-management timer and the TSC on
// the virtual clock, Stall moving that clock, and the PCI Express window.
#include <gtest/gtest.h>

#include "hw/Hw.h"
#include "hw/host/PciExpressWindow.h"
#include "hw/host/PmTimer.h"
#include "sim/Simulator.h"

namespace {

constexpr uint64_t Microsecond = 1000000;  // picoseconds

TEST(PmTimerModel, CountsAt3579545HzWithTheStall) {
  sim::Simulator sim;
  simhw::PmTimer timer(0x100);
  timer.MapAt(0x608);
  EXPECT_EQ(HwPortRead32(0x608), 0x100u);
  uint64_t before = simhw::ClockPicoseconds();
  sim.BootServices()->Stall(1000);
  EXPECT_EQ(simhw::ClockPicoseconds() - before, 1000 * Microsecond);
  // 1 ms is 3579.545 ticks, plus the first read's microsecond (3.58 ticks).
  EXPECT_EQ(HwPortRead32(0x608), 0x100u + 3583);
  sim.BootServices()->Stall(1000000);
  EXPECT_EQ(timer.Count(), (0x100u + 3579545 + 3583 + 3) & 0xFFFFFF);
  EXPECT_EQ(timer.Reads(), 2u);
}

TEST(PmTimerModel, WrapsAtItsWidth) {
  simhw::Reset();
  struct Case {
    unsigned width;
    uint32_t start;
    uint64_t microseconds;
    uint32_t expected;
  };
  const Case cases[] = {
      {24, 0xFFFF00, 1000, (0xFFFF00 + 3579) & 0xFFFFFF},
      {24, 0xFFFFFF, 1, 2},
      {32, 0xFFFFFF00u, 1000, (uint32_t)(0xFFFFFF00u + 3579)},
      {32, 0x00FFFFFF, 1, 0x01000002},
  };
  for (const Case &c : cases) {
    simhw::PmTimer timer(c.start, c.width);
    simhw::AdvanceClock(c.microseconds * Microsecond);
    EXPECT_EQ(timer.Count(), c.expected) << c.width << " bits from " << c.start;
  }
}

TEST(PmTimerModel, StuckAndAllOnesVariantsNeverAdvance) {
  simhw::Reset();
  simhw::PmTimer stuck(0x1234, 24, simhw::PmTimer::Behaviour::Stuck);
  simhw::PmTimer dead(0, 24, simhw::PmTimer::Behaviour::AllOnes);
  stuck.MapAt(0x1808);
  dead.MapAt(0x608);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(HwPortRead32(0x1808), 0x1234u);
    EXPECT_EQ(HwPortRead32(0x608), 0xFFFFFFFFu);
    simhw::AdvanceClock(1000 * Microsecond);
  }
  // An absent timer is an unmapped port: all ones too.
  EXPECT_EQ(HwPortRead32(0x408), 0xFFFFFFFFu);
}

TEST(VirtualClock, InstructionsTakeTheirTimeAndTheTscRunsWithTheClock) {
  simhw::Reset();
  simhw::SetInstructionTimes({/*portAccess=*/700000, /*mmioAccess=*/0, /*pause=*/50000, /*readTimestamp=*/0});
  simhw::SetTimestamp(1000, 0);
  simhw::SetTimestampFrequency(2000000000);  // 2 GHz: 2 ticks a nanosecond
  EXPECT_EQ(HwReadTimestamp(), 1000u);
  HwPortRead32(0x80);
  HwPause();
  EXPECT_EQ(simhw::ClockPicoseconds(), 750000u);
  EXPECT_EQ(HwReadTimestamp(), 1000u + 1500);
  simhw::AdvanceClock(1000 * Microsecond);
  EXPECT_EQ(simhw::PeekTimestamp(), 1000u + 1500 + 2000000);
  // The step still adds per read, on top of the clock.
  simhw::SetTimestamp(0, 10);
  EXPECT_EQ(HwReadTimestamp(), 0u);
  EXPECT_EQ(HwReadTimestamp(), 10u);
  EXPECT_EQ(simhw::ReadTimestampCount(), 2u);
}

TEST(PciExpressWindowModel, FunctionsByBusDeviceFunctionAbsentOnesReadAllOnes) {
  simhw::Reset();
  simhw::PciExpressWindow window;
  window.MapAt(0xE0000000);
  window.AddFunction(0, 31, 4);
  window.SetRegister32(0, 31, 4, 0x20, 0x0000EFA1);
  window.AddFunction(3, 0, 0)[0] = 0x86;
  EXPECT_EQ(HwMmioRead32(0xE0000000 + 0xFC020), 0x0000EFA1u);
  EXPECT_EQ(HwMmioRead16(0xE0000000 + 0xFC020), 0xEFA1u);
  EXPECT_EQ(HwMmioRead8(0xE0000000 + 0x300000), 0x86u);
  // 0:31.5 and 0:31.3 were not added.
  EXPECT_EQ(HwMmioRead32(0xE0000000 + 0xFD010), 0xFFFFFFFFu);
  EXPECT_EQ(HwMmioRead16(0xE0000000 + 0xFB020), 0xFFFFu);
  HwMmioWrite32(0xE0000000 + 0xFD010, 0);
  EXPECT_EQ(HwMmioRead32(0xE0000000 + 0xFD010), 0xFFFFFFFFu) << "writes to an absent function vanish";
  HwMmioWrite32(0xE0000000 + 0xFC040, 0x11);
  EXPECT_EQ(HwMmioRead32(0xE0000000 + 0xFC040), 0x11u);
  EXPECT_FALSE(window.Present(0, 31, 5));
}

}  // namespace
