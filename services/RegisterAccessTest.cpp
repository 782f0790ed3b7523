// Port and memory-mapped register operations and the PCI Express window,
// observed on the host hardware's access log.
#include <gtest/gtest.h>

#include <algorithm>

#include "hw/host/SimHardware.h"
#include "platform/Settings.h"
#include "services/RegisterAccess.h"

namespace {

using simhw::Access;
using simhw::Space;

class RegisterAccessTest : public ::testing::Test {
 protected:
  // Offsets in the two register files follow the mapped bases: mmio byte 0x10 answers address
  // 0xFED00010, and ports byte 8 answers port 0x1808.
  void SetUp() override {
    simhw::Reset();
    simhw::MapMmio(0xFED00000, 0x1000, &mmio);
    simhw::MapPorts(0x1800, 0x100, &ports);
  }
  void TearDown() override { simhw::Reset(); }
  simhw::RegisterFile mmio{0x1000};
  simhw::RegisterFile ports{0x100};
};

TEST_F(RegisterAccessTest, EachOperationIsOneAccessOfItsWidth) {
  // Stored lowest byte first, 34 12 CD AB reads as 0x1234 through a 16-bit load and as 0xABCD1234
  // through a 32-bit load of the same address.
  mmio.bytes()[0x10] = 0x34;
  mmio.bytes()[0x11] = 0x12;
  mmio.bytes()[0x12] = 0xCD;
  mmio.bytes()[0x13] = 0xAB;
  // Only two of the four bytes are set, so the 32-bit port read gives 0x00005678.
  ports.bytes()[8] = 0x78;
  ports.bytes()[9] = 0x56;

  EXPECT_EQ(MmioLoad16(0xFED00010), 0x1234);
  EXPECT_EQ(MmioLoad32(0xFED00010), 0xABCD1234u);
  EXPECT_EQ(MmioStore32(0xFED00020, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ(PortIn32(0x1808), 0x5678u);
  EXPECT_EQ(PortOut16(0x1810, 0xBEEF), 0xBEEF);
  EXPECT_EQ(PortOut8(0x1812, 0x41), 0x41);

  // Each entry holds the space, whether it was a write, the address, the width in bytes and the
  // value. The whole log is compared, so an access that is split, repeated, added or out of order
  // fails the test.
  const std::vector<Access> expected = {
      {Space::Mmio, false, 0xFED00010, 2, 0x1234},    {Space::Mmio, false, 0xFED00010, 4, 0xABCD1234},
      {Space::Mmio, true, 0xFED00020, 4, 0xDEADBEEF}, {Space::Port, false, 0x1808, 4, 0x5678},
      {Space::Port, true, 0x1810, 2, 0xBEEF},         {Space::Port, true, 0x1812, 1, 0x41},
  };
  EXPECT_EQ(simhw::Log(), expected);
  // The low byte 0xEF of 0xDEADBEEF lands at the lowest address and the high byte 0xDE three bytes
  // above it.
  EXPECT_EQ(mmio.bytes()[0x20], 0xEF);
  EXPECT_EQ(mmio.bytes()[0x23], 0xDE);
}

TEST_F(RegisterAccessTest, StoresOfEveryWidthAreOneAccessAndTouchOnlyTheirBytes) {
  struct Case {
    UINT8 width;
    UINT64 value;
  };
  const Case cases[] = {{1, 0xA5}, {2, 0xBEEF}, {4, 0xDEADBEEF}, {8, 0x0123456789ABCDEF}};
  for (const Case &c : cases) {
    // None of the stored values contains a 0x5A byte, so a store that spilled past its width would
    // show up in the neighbouring bytes checked below.
    std::fill(mmio.bytes().begin(), mmio.bytes().end(), 0x5A);
    // The log is compared whole for each width, so entries of the previous round must go first.
    simhw::ClearLog();
    const UINT64 address = 0xFED00100;
    UINT64 answered = 0;
    switch (c.width) {
      case 1:
        // Each value fits its width, so the cast loses nothing and the answer can be compared with
        // the full 64-bit c.value.
        answered = MmioStore8(address, (UINT8)c.value);
        break;
      case 2:
        answered = MmioStore16(address, (UINT16)c.value);
        break;
      case 4:
        answered = MmioStore32(address, (UINT32)c.value);
        break;
      case 8:
        answered = MmioStore64(address, c.value);
        break;
    }
    EXPECT_EQ(answered, c.value) << "width " << int(c.width);
    const std::vector<Access> expected = {{Space::Mmio, true, address, c.width, c.value}};
    EXPECT_EQ(simhw::Log(), expected) << "width " << int(c.width);
    // Little-endian bytes of the value, and the neighbours on both sides untouched.
    EXPECT_EQ(mmio.bytes()[0xFF], 0x5A);
    // For width 4, i = 0 expects 0xEF and i = 3 expects 0xDE; for width 8, i = 7 expects 0x01.
    for (UINT8 i = 0; i < c.width; i++) EXPECT_EQ(mmio.bytes()[0x100 + i], (UINT8)(c.value >> (8 * i)));
    EXPECT_EQ(mmio.bytes()[0x100 + c.width], 0x5A) << "width " << int(c.width);
  }
}

TEST_F(RegisterAccessTest, ModifyReadsOnceAndWritesTheMaskedValueOnce) {
  struct Case {
    UINT32 old, andMask, orMask, written;
  };
  const Case cases[] = {
      {0xFFFFFFFF, 0xFFFF00FF, 0x00001200, 0xFFFF12FF},
      {0x00000000, 0xFFFFFFFF, 0x80000001, 0x80000001},
      {0x12345678, 0x00000000, 0x00000000, 0x00000000},
      // The OR is applied after the AND: bits both clear and set end up set.
      {0x0000000F, 0xFFFFFFF0, 0x00000003, 0x00000003},
  };
  for (const Case &c : cases) {
    simhw::ClearLog();
    // Puts the old value in place through a store of its own; the log is cleared afterwards so
    // that only the accesses of MmioModify32 remain.
    MmioStore32(0xFED00040, c.old);
    simhw::ClearLog();
    EXPECT_EQ(MmioModify32(0xFED00040, c.andMask, c.orMask), c.written);
    // The read must show the old value and come before the write; both are 4 bytes wide at the
    // same address.
    const std::vector<Access> expected = {{Space::Mmio, false, 0xFED00040, 4, c.old},
                                          {Space::Mmio, true, 0xFED00040, 4, c.written}};
    EXPECT_EQ(simhw::Log(), expected);
  }
}

// Pure address arithmetic without a register access, so no fixture and no mapped hardware are
// needed.
TEST(PciExpressWindowTest, FunctionAddressArithmetic) {
  struct Case {
    UINT32 bus, device, function;
    UINT64 offset;
  };
  // Example for 255:31.7: 0x0FF00000 + 0xF8000 + 0x7000 = 0x0FFFF000, the last 4 KiB block of a
  // 256 MiB window.
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, 31, 5, 31u * (1u << 15) + 5u * (1u << 12)},
      {0, 31, 4, 0xFC000},
      {1, 0, 0, 0x100000},
      {255, 31, 7, 0x0FFFF000},
      // Unmasked: a function number above 7 spills into the device field.
      {0, 0, 8, 0x8000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PciExpressFunctionAddress(c.bus, c.device, c.function), PciExpressBaseAddress + c.offset)
        << c.bus << ":" << c.device << "." << c.function;
  }
}

TEST(PciExpressWindowTest, TermsAreComputedIn32Bits) {
  // Bus 4096 shifted by 20 overflows 32 bits and wraps to 0; the base is
  // added in 64 bits afterwards.
  EXPECT_EQ(PciExpressFunctionAddress(4096, 0, 0), PciExpressBaseAddress);
  // 4095 is 0xFFF, the largest bus number whose shift by 20 still fits in 32 bits.
  EXPECT_EQ(PciExpressFunctionAddress(4095, 0, 0), PciExpressBaseAddress + 0xFFF00000ull);
}

TEST_F(RegisterAccessTest, PciExpressReadIsOneLoadInTheWindow) {
  simhw::RegisterFile config(0x1000, 0x00);
  config.bytes()[0x20] = 0x01;
  config.bytes()[0x21] = 0x60;
  // Device 31, function 3: 0xF8000 + 0x3000 = 0xFB000, so the read below uses offset 0xFB020.
  const UINT32 function = 31u << 15 | 3u << 12;
  simhw::MapMmio(PciExpressBaseAddress + function, 0x1000, &config);
  simhw::ClearLog();
  // Bytes 01 60 followed by two zero bytes read as 0x00006001.
  EXPECT_EQ(PciExpressRead32(function + 0x20), 0x6001u);
  const std::vector<Access> expected = {{Space::Mmio, false, PciExpressBaseAddress + function + 0x20, 4, 0x6001}};
  EXPECT_EQ(simhw::Log(), expected);
}

}  // namespace
