// The Trace Hub window, the POST-code port and the CMOS models on the host
// hardware's bus.
#include <gtest/gtest.h>

#include "hw/Hw.h"
#include "sim/DiagnosticDevices.h"
#include "sim/Testing.h"

namespace {

// Each test puts one simulated device on the bus, drives it through the Hw access functions that
// driver code uses, then checks what the device recorded. The models keep their state in public
// fields, so a test can compare both the values read and the ordered log of writes. Every expected
// count covers the whole test body, so adding an access changes it.
class DiagnosticDevicesTest : public sim::SimulatorTest {};

TEST_F(DiagnosticDevicesTest, TraceHubRecordsStoresAndAnswersProbesBySchedule) {
  sim::TraceHubModel hub;
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0u);  // present, reading 0 as on q35
  hub.presentValue = 0x12345678;
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0x12345678u);
  // One more read answers, the next two read all ones, and then the device is back.
  hub.GoneAfter(1, 2);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0x12345678u);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0xFFFFFFFFu);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0xFFFFFFFFu);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0x12345678u);
  hub.GoneAfter(0);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0xFFFFFFFFu);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0xFFFFFFFFu);
  // The all-ones reads count too: two before the first GoneAfter, four after it and two after the
  // second.
  EXPECT_EQ(hub.reads, 8u);

  HwMmioWrite64(0xFE270380, 0x0102030405060708);
  HwMmioWrite8(0xFE3E1FFF, 0xAB);  // the last byte of master 255's last channel
  const std::vector<sim::WindowStore> expected = {{0xFE270380, 8, 0x0102030405060708, 0}, {0xFE3E1FFF, 1, 0xAB, 0}};
  EXPECT_EQ(hub.stores, expected);
}

TEST_F(DiagnosticDevicesTest, AbsentTraceHubReadsAllOnes) {
  sim::TraceHubModel hub(false);
  EXPECT_EQ(HwMmioRead32(0xFE200000), 0xFFFFFFFFu);
  EXPECT_EQ(HwMmioRead64(0xFE200000), ~0ULL);
  // The 64-bit read counts once, not as two 32-bit halves.
  EXPECT_EQ(hub.reads, 2u);
}

TEST_F(DiagnosticDevicesTest, PostCodePortKeepsEachWriteWithItsWidth) {
  sim::PostCodePortModel port;
  HwPortWrite16(0x80, 0x1234);
  HwPortWrite8(0x80, 0x41);
  ASSERT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(port.writes[0].width, 2);
  EXPECT_EQ(port.writes[0].value, 0x1234u);
  EXPECT_EQ(port.writes[1].width, 1);
  EXPECT_EQ(port.writes[1].value, 0x41u);
  EXPECT_EQ(HwPortRead8(0x80), 0x41);
}

TEST_F(DiagnosticDevicesTest, CmosSelectsThroughTheIndexAndSeesTheInterruptFlag) {
  sim::CmosModel cmos;
  HwPortWrite8(0x70, 0x73);
  HwDisableInterrupts();
  HwPortWrite8(0x71, 0x41);
  HwEnableInterrupts();
  // The byte written is 0x90: bit 7 sets the mask and the low seven bits select 0x10.
  HwPortWrite8(0x70, 0x80 | 0x10);  // NMI masked, register 0x10
  HwPortWrite8(0x71, 0x99);
  EXPECT_EQ(cmos.bytes[0x73], 0x41);
  EXPECT_EQ(cmos.bytes[0x10], 0x99);
  EXPECT_TRUE(cmos.nmiMasked);
  HwPortWrite8(0x70, 0x73);
  EXPECT_EQ(HwPortRead8(0x71), 0x41);
  // Three index writes and two data writes; the read of 0x71 adds none.
  ASSERT_EQ(cmos.writes.size(), 5u);
  EXPECT_FALSE(cmos.writes[0].data);
  EXPECT_TRUE(cmos.writes[0].interruptsEnabled);
  EXPECT_TRUE(cmos.writes[1].data);
  EXPECT_FALSE(cmos.writes[1].interruptsEnabled);
  EXPECT_TRUE(cmos.writes[3].interruptsEnabled);
}

TEST_F(DiagnosticDevicesTest, AccessesAreStampedWithTheFirmwareCallsSoFar) {
  sim::PostCodePortModel port;
  HwPortWrite8(0x80, 1);
  // Only the two Stall calls raise the stamp from 0 to 2; the port write before them does not.
  sim.BootServices()->Stall(1);
  sim.BootServices()->Stall(1);
  HwPortWrite8(0x80, 2);
  ASSERT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(port.writes[0].callsBefore, 0u);
  EXPECT_EQ(port.writes[1].callsBefore, 2u);
}

}  // namespace
