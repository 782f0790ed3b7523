// Timer calibration and the SMBus I/O base, on the simulator's clocked ACPI
// timer, its TSC and PCI Express window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/host/PciExpressWindow.h"
#include "hw/host/PmTimer.h"
#include "hw/host/SimHardware.h"
#include "platform/Settings.h"
#include "services/Timing.h"
#include "sim/Testing.h"

namespace {

using simhw::Access;
using simhw::Space;

constexpr UINT16 TimerPort = PmIoBase + 8;

// A timer whose readings the test writes down: Start first, then each value
// in turn; the last one repeats.
class ScriptedTimer : public simhw::Device {
 public:
  // The list must hold at least one value, because Read falls back on the element at size() - 1.
  explicit ScriptedTimer(std::vector<uint32_t> readings) : readings_(std::move(readings)) {}
  // Address and width are ignored. next_ goes on counting after the list is used up, so reads()
  // gives the number of calls and not a position in the list.
  uint64_t Read(uint64_t, uint8_t) override {
    uint32_t value = readings_[next_ < readings_.size() ? next_ : readings_.size() - 1];
    next_++;
    return value;
  }
  void Write(uint64_t, uint8_t, uint64_t) override {}
  size_t reads() const { return next_; }

 private:
  std::vector<uint32_t> readings_;
  size_t next_ = 0;
};

class TimingTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
  size_t PortReads() const {
    size_t count = 0;
    for (const Access &a : simhw::Log()) count += a.space == Space::Port && !a.write ? 1 : 0;
    return count;
  }
};

// The loop ends at the first reading at least 3580 ticks after Start, counted
// in 24 bits; the first test comes before any spin-wait.
TEST_F(TimingTest, WaitEndsAtTheFirstReading3580TicksOn) {
  struct Case {
    const char *name;
    std::vector<uint32_t> readings;  // Start, then the loop's readings
    size_t loopReadings;             // readings until the loop ended
  };
  const Case cases[] = {
      {"3579 ticks go on, 3580 end", {0, 3579, 3579, 3580}, 3},
      {"the first reading already far enough: no spin-wait", {100, 100 + 4000}, 1},
      {"Start just below the wrap: not before", {0xFFFF00, 0xFFFFF0, 0x000000, 0x000CFB, 0x000CFC}, 4},
      {"a reading after the wrap 3579 ticks on keeps it waiting", {0xFFFF00, 0x000CFB, 0x000CFB, 0x000D00}, 3},
      {"a value that returns after 1 reading is a moving timer", {0x4242, 0x4243, 0x4242, 0x4242 + 3580}, 3},
      {"a counter that went backwards keeps it waiting", {5000, 4999, 5000 + 3580}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    simhw::Reset();
    ScriptedTimer timer(c.readings);
    simhw::MapPorts(TimerPort, 4, &timer);
    simhw::SetTimestamp(1000000, 2400);
    EXPECT_EQ(MeasureTscFrequency(), 2400u * 1000);
    EXPECT_EQ(timer.reads(), 1 + c.loopReadings);
    EXPECT_EQ(simhw::PauseCount(), c.loopReadings - 1);
    EXPECT_EQ(simhw::ReadTimestampCount(), 2u);
    for (const Access &a : simhw::Log()) {
      EXPECT_EQ(a, (Access{Space::Port, false, TimerPort, 4, a.value})) << "only 32-bit reads of the timer port";
    }
  }
}

// The TSC counts N over the wait: N x 1000 Hz, the low 64 bits of the product.
TEST_F(TimingTest, TscDifferenceTimesAThousand) {
  // The fourth product is 81985529216486895000, too large for 64 bits; taking off 4 x 2^64 leaves
  // 0x71C71C71C71C6D98. The last row shows that 0 also comes out when the timer advances but the
  // TSC does not.
  const uint64_t cases[][2] = {
      {1, 1000}, {2400000, 2400000000ULL}, {3579545, 3579545000ULL}, {0x123456789ABCDEFULL, 0x71C71C71C71C6D98ULL},
      {0, 0},
  };
  for (const auto &c : cases) {
    simhw::Reset();
    ScriptedTimer timer({0, 3580});
    simhw::MapPorts(TimerPort, 4, &timer);
    simhw::SetTimestamp(0xFFFFFFFFFFFF0000ULL, c[0]);  // wraps on the way for large N
    EXPECT_EQ(MeasureTscFrequency(), c[1]) << "N = " << c[0];
  }
}

// The clocked timer: a 2.5 GHz TSC over 3580 ticks (1.00013 ms).
TEST_F(TimingTest, MeasuresTheTscAgainstTheClockedTimer) {
  // Starting 256 ticks below the 24-bit wrap makes the wait cross it: the final reading is
  // 0x000CFC.
  simhw::PmTimer timer(0xFFFF00);
  timer.MapAt(TimerPort);
  // Readings much shorter than a tick (279 ns), so every count is seen.
  simhw::SetInstructionTimes({/*portAccess=*/50000, /*mmioAccess=*/0, /*pause=*/10000, /*readTimestamp=*/10000});
  simhw::SetTimestampFrequency(2500000000ULL);
  UINT64 hz = MeasureTscFrequency();
  // 3580 ticks last slightly longer than the 1 ms that the factor 1000 assumes, so the result lies
  // about 318,000 Hz above 2.5 GHz. The tolerance is 500,000 Hz, or 200 ns of the wait, while one
  // pass takes 60 ns.
  EXPECT_NEAR((double)hz, 2500000000.0 * 3580 / 3579.545, 2500000000.0 * 0.0002);
  const std::vector<Access> &log = simhw::Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].value, 0xFFFF00u);
  EXPECT_EQ(log[log.size() - 1].value, (0xFFFF00u + 3580) & 0xFFFFFF) << "ends at the reading 3580 ticks on";
  EXPECT_EQ(log[log.size() - 2].value, (0xFFFF00u + 3579) & 0xFFFFFF) << "not at the one before";
}

// What is no timer is found within a few readings: a reading with a bit
// above the timer's 24 set, or a first value that holds over three spacings
// of 256 spin-waits. A timer that moved once and then stopped still ends the
// wait at the bound. Scripted readings: Start, then the loop's; the last
// repeats.
TEST_F(TimingTest, NoTimerIsFoundWithinAFewReadings) {
  constexpr size_t Spins = TimerStuckSpins;
  struct Case {
    const char *name;
    std::vector<uint32_t> readings;
    bool measured;
    size_t reads;  // Start included
    size_t pauses;
    unsigned tscReads;
  };
  const Case cases[] = {
      {"all ones at the first reading: no wait at all", {0xFFFFFFFF, 0, 3580}, false, 1, 0, 0},
      {"bit 24 set at the first reading", {0x01000000, 0x01000001}, false, 1, 0, 0},
      {"bits above 24 in a later reading", {0x100, 0x101, 0xFF000101}, false, 3, 1, 1},
      {"24 ones is a count like any other", {0xFFFFFF, 0x000000, 0x000DFB}, true, 3, 1, 2},
      {"stuck from the first reading", {0x777}, false, 5, 3 * Spins, 1},
      {"stuck until the last spaced reading moves",
       {0x777, 0x777, 0x777, 0x777, 0x778, 0x777 + 3580},
       true,
       6,
       3 * Spins + 1,
       2},
      {"a spaced reading that moved ends the spacings", {9, 9, 10, 10, 10, 10, 10, 9 + 3580}, true, 8, Spins + 5, 2},
      {"moved once, then stopped: the bound", {0, 1}, false, 1 + CalibrationReadLimit, CalibrationReadLimit - 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    simhw::Reset();
    ScriptedTimer timer(c.readings);
    simhw::MapPorts(TimerPort, 4, &timer);
    simhw::SetTimestamp(1000000, 2400);
    EXPECT_EQ(MeasureTscFrequency(), c.measured ? 2400u * 1000 : 0u);
    EXPECT_EQ(timer.reads(), c.reads);
    EXPECT_EQ(simhw::PauseCount(), c.pauses);
    EXPECT_EQ(simhw::ReadTimestampCount(), c.tscReads);
  }
}

// The timer model's dead timers, and no timer at all at the port.
TEST_F(TimingTest, DeadTimerModelsEndTheWaitWithinAFewReadings) {
  struct Case {
    const char *name;
    simhw::PmTimer::Behaviour behaviour;
    bool mapped;
    size_t reads;
    size_t pauses;
  };
  const Case cases[] = {
      {"stuck", simhw::PmTimer::Behaviour::Stuck, true, 5, 3 * TimerStuckSpins},
      {"reading all ones", simhw::PmTimer::Behaviour::AllOnes, true, 1, 0},
      {"absent (nothing at the port)", simhw::PmTimer::Behaviour::Counting, false, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    simhw::Reset();
    simhw::PmTimer timer(0x4242, 24, c.behaviour);
    if (c.mapped) timer.MapAt(TimerPort);
    simhw::SetTimestampFrequency(2000000000ULL);
    EXPECT_EQ(MeasureTscFrequency(), 0u);
    EXPECT_EQ(PortReads(), c.reads);
    EXPECT_EQ(simhw::PauseCount(), c.pauses);
  }
}

// A working timer read as fast as anything can read it is never taken for a
// stuck one, at phases across its 279.4 ns tick: 1 ns for each reading and
// spin-wait (QEMU's icount, one instruction each), and spin-waits of 0.37 ns,
// just above what 768 of them need to span a tick. Loop passes of 2 ns, so
// the bound stays out of reach too.
TEST_F(TimingTest, WorkingTimerReadFastIsNeverTakenForStuck) {
  struct Case {
    const char *name;
    uint64_t readPs;
    uint64_t pausePs;
  };
  const Case cases[] = {{"1 ns readings and spin-waits", 1000, 1000}, {"0.37 ns spin-waits", 1630, 370}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (uint64_t phase = 0; phase < 279365; phase += 39909) {  // 7 phases of one tick
      SCOPED_TRACE(phase);
      simhw::Reset();
      simhw::PmTimer timer(0x00FFFFF0);
      timer.MapAt(TimerPort);
      simhw::SetInstructionTimes({/*portAccess=*/c.readPs, /*mmioAccess=*/0, /*pause=*/c.pausePs, /*readTimestamp=*/0});
      simhw::SetTimestampFrequency(1000000000ULL);
      simhw::AdvanceClock(phase);
      // The wait spans 3579 to 3580 ticks, by where in its tick Start was read,
      // and ends up to a loop pass (2 ns, 2 kHz here) late.
      const double hz = (double)MeasureTscFrequency();
      EXPECT_GE(hz, 1000000000.0 * 3579 / 3579.545 - 5000);
      EXPECT_LE(hz, 1000000000.0 * 3580 / 3579.545 + 5000);
      EXPECT_LT(PortReads(), CalibrationReadLimit / 2);
    }
  }
}

// --- The start-up step --------------------------------------------------------

class TscStartupTest : public TimingTest {
 protected:
  void SetUp() override {
    TimingTest::SetUp();
    timer.MapAt(TimerPort);
    simhw::SetTimestampFrequency(3000000000ULL);
  }
  // Divides before multiplying by 1000, as the measurement counts whole TSC ticks first: 3000381
  // ticks in the wait give 3000381000 Hz.
  UINT64 ExpectedHz() const { return 3000000000ULL * 3580 / 3579545 * 1000; }
  simhw::PmTimer timer{0x123456};
};

TEST_F(TscStartupTest, InstalledTableIsUsedAndNothingIsMeasured) {
  // At an odd address: the table is read at any alignment.
  UINT8 *bytes = (UINT8 *)sim.TestAllocatePool(16);
  // Not a multiple of 1000, so it cannot be mistaken for a measured value.
  const UINT64 published = 1234567890123ULL;
  std::memcpy(bytes + 1, &published, 8);
  sim.InstallConfigurationTable(TscFrequencyTableGuid, bytes + 1);
  // Drops the test's own install from the call log, so the count of 0 below covers the step alone.
  sim.ClearCalls();
  const uint64_t allocations = sim.AllocationAttempts();

  EXPECT_EQ(TscFrequencyStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(TscFrequency, published);
  EXPECT_TRUE(simhw::Log().empty()) << "no timer access";
  EXPECT_EQ(simhw::ReadTimestampCount(), 0u) << "no TSC access";
  EXPECT_EQ(sim.AllocationAttempts(), allocations) << "no allocation";
  EXPECT_EQ(sim.CountCalls("InstallConfigurationTable"), 0u) << "no new table";
  EXPECT_EQ(sim.FindConfigurationTable(TscFrequencyTableGuid), bytes + 1);
}

TEST_F(TscStartupTest, MeasuresAndPublishesAnEightByteBlock) {
  EXPECT_EQ(TscFrequencyStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_NEAR((double)TscFrequency, (double)ExpectedHz(), 3e9 * 0.002);
  const UINT64 *table = (const UINT64 *)sim.FindConfigurationTable(TscFrequencyTableGuid);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(*table, TscFrequency);
  const sim::Allocation *block = sim.FindAllocation(table);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 8u);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_FALSE(block->pages);
  EXPECT_EQ(sim.CountCalls("InstallConfigurationTable", "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687"), 1u)
      << sim.CallLogText();
}

TEST_F(TscStartupTest, EntryWithoutATableCountsAsNone) {
  sim.AppendConfigurationTableEntry(TscFrequencyTableGuid, nullptr);
  EXPECT_EQ(TscFrequencyStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_NE(TscFrequency, 0u);
  // With a null pointer in the entry the step goes on to measure and publish; the lookup must then
  // find the new block and not the null entry.
  const UINT64 *table = (const UINT64 *)sim.FindConfigurationTable(TscFrequencyTableGuid);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(*table, TscFrequency);
}

TEST_F(TscStartupTest, WithoutABlockOrATableTheMeasuredValueIsStillKept) {
  struct Case {
    const char *name;
    const char *service;
  };
  // The first row makes PoolAlloc fail after the measurement, so no install is tried. The second
  // lets the block be allocated and needs it given back through PoolFree.
  const Case cases[] = {{"no 8-byte block", sim::AllocationFault}, {"table refused", "InstallConfigurationTable"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one simulator; without the reset, the frequency kept by the first case
    // could pass for the second's.
    sim::ResetDriverState();
    sim::AttachServiceTables(sim);
    sim.FailService(c.service, sim::FaultPlan::Once(1));
    EXPECT_EQ(TscFrequencyStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
    EXPECT_NEAR((double)TscFrequency, (double)ExpectedHz(), 3e9 * 0.002);
    EXPECT_EQ(sim.FindConfigurationTable(TscFrequencyTableGuid), nullptr);
    EXPECT_TRUE(sim::DriverLeakedNothing(sim)) << "a block the firmware did not take is freed";
    sim.ClearFaults();
  }
}

TEST_F(TscStartupTest, DeadTimerPublishesNothing) {
  // Unmaps the fixture's running timer, so that the stuck one answers at the port.
  simhw::Reset();
  simhw::PmTimer stuck(0x777, 24, simhw::PmTimer::Behaviour::Stuck);
  stuck.MapAt(TimerPort);
  const uint64_t allocations = sim.AllocationAttempts();
  EXPECT_EQ(TscFrequencyStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(TscFrequency, 0u);
  EXPECT_EQ(sim.AllocationAttempts(), allocations);
  EXPECT_EQ(sim.FindConfigurationTable(TscFrequencyTableGuid), nullptr);
  EXPECT_EQ(sim.CountCalls("InstallConfigurationTable"), 0u);
}

// A whole load on the simulator's platform: its timer and its 2 GHz TSC.
TEST_F(TimingTest, LoadPublishesThePlatformsTscFrequency) {
  // This test maps no timer of its own, so the wait runs on the simulator's.
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  const UINT64 *table = (const UINT64 *)sim.FindConfigurationTable(TscFrequencyTableGuid);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(*table, TscFrequency);
  EXPECT_NEAR((double)TscFrequency, (double)sim::Simulator::TscFrequencyHz, sim::Simulator::TscFrequencyHz * 0.002);
  EXPECT_GT(sim.PmTimer().Reads(), 900u) << "about a thousand 1 us readings in the 1 ms wait";
}

// --- SMBus I/O base -------------------------------------------------------------

TEST_F(TimingTest, SmbusBaseFromTheControllersRegister) {
  struct Case {
    const char *name;
    bool present;
    uint32_t reg;
    UINT16 base;
  };
  // The value 1 passes the test against 0 and 0xFFFF, but the mask 0xFFE0 leaves 0 of it. 0xEFA1
  // becomes 0xEFA0, and 0xFFFF0401 is cut to 0x0401 before the mask makes it 0x0400.
  const Case cases[] = {
      {"0: disabled", true, 0x00000000, 0},
      {"0xFFFF", true, 0x0000FFFF, 0},
      {"1: accepted, nothing left of it", true, 0x00000001, 0},
      {"aligned base with the I/O indicator", true, 0x0000EFA1, 0xEFA0},
      {"bits 1 to 4 cleared too", true, 0x0000601F, 0x6000},
      {"only the low 16 bits count", true, 0xFFFF0401, 0x0400},
      {"high bits set, low 16 bits 0", true, 0x12340000, 0},
      {"absent controller reads all ones", false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SmbusBaseStartup leaves SmbusIoBase alone when it rejects a reading, so without the reset a
    // rejected row would still see the base of the row before.
    sim::ResetDriverState();
    simhw::Reset();
    simhw::PciExpressWindow window;
    window.MapAt(PciExpressBaseAddress);
    if (c.present) {
      window.AddFunction(0, 31, 4);
      window.SetRegister32(0, 31, 4, 0x20, c.reg);
    }
    EXPECT_EQ(SmbusBaseStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(SmbusIoBase, c.base);
    ASSERT_EQ(simhw::Log().size(), 1u);
    // 0xFC020 is device 31 << 15 (0xF8000) plus function 4 << 12 (0x4000) plus register 0x20. The
    // read is 32 bits wide although only the low half is used.
    EXPECT_EQ(simhw::Log()[0],
              (Access{Space::Mmio, false, PciExpressBaseAddress + 0xFC020, 4, c.present ? c.reg : 0xFFFFFFFFu}));
  }
}

}  // namespace
