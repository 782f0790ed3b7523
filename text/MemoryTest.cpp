// Memory primitives against reference results, and the processor primitives
// through the simulated hardware.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "hw/host/SimHardware.h"
#include "text/Cpu.h"
#include "text/Memory.h"

namespace {

// A page that faults on any access: a primitive that must not touch memory
// is handed pointers into it.
class UnreadablePage {
 public:
  UnreadablePage() {
    // PROT_NONE makes the processor fault on any load or store here, so a primitive that touches
    // the page ends the test program instead of returning a wrong answer.
    page_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page_, MAP_FAILED);
  }
  ~UnreadablePage() { munmap(page_, 4096); }
  // Only computes an address and reads nothing. The offset is not checked, so callers keep offset
  // plus length within 4096; otherwise an access could land outside the page and go unnoticed.
  UINT8 *At(size_t offset) const { return static_cast<UINT8 *>(page_) + offset; }

 private:
  void *page_;
};

// The step 7 is odd, so byte values repeat only after 256 positions and wrap on the way: index 37
// gives 260, stored as 4. In the short buffers used here each byte is therefore distinct, and a
// byte taken from the wrong place shows. Below index 64 the value 0xEE does not occur, so it can
// mark untouched bytes.
std::vector<UINT8> Pattern(size_t size) {
  std::vector<UINT8> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<UINT8>(i * 7 + 1);
  return bytes;
}

// Every length up to four words plus a tail, from and to every offset in the
// first 13 bytes of one buffer: forward and backward copies, overlaps in both
// directions, word/tail splits and unaligned words.
TEST(MemCopy, EqualsCopyThroughTemporaryBuffer) {
  for (size_t length = 0; length <= 33; length++) {
    for (size_t from = 0; from <= 12; from++) {
      for (size_t to = 0; to <= 12; to++) {
        // The furthest byte touched is at 12 + 33 - 1 = 44, so the rest of the 64 bytes must stay
        // as they were; comparing the whole vectors checks that too.
        std::vector<UINT8> actual = Pattern(64);
        std::vector<UINT8> expected = actual;
        // The source range is taken out before anything is written, so overlap cannot disturb the
        // reference result.
        std::vector<UINT8> temporary(expected.begin() + from, expected.begin() + from + length);
        std::copy(temporary.begin(), temporary.end(), expected.begin() + to);

        VOID *result = MemCopy(actual.data() + to, actual.data() + from, length);
        ASSERT_EQ(result, actual.data() + to);
        ASSERT_EQ(actual, expected) << "length " << length << " from " << from << " to " << to;
      }
    }
  }
}

TEST(MemCopy, BetweenSeparateBuffersAtOddAddresses) {
  std::vector<UINT8> source = Pattern(40);
  std::vector<UINT8> destination(40, 0xEE);
  // 29 bytes are three words and a tail of five, and the two offsets differ, so source and
  // destination are misaligned by different amounts.
  MemCopy(destination.data() + 3, source.data() + 1, 29);
  for (size_t i = 0; i < 40; i++) {
    // Destination byte i comes from source byte i - 3 + 1, so index 3 holds source[1] and index
    // 31, the last one written, holds source[29].
    UINT8 expected = (i >= 3 && i < 32) ? source[i - 2] : 0xEE;
    EXPECT_EQ(destination[i], expected) << i;
  }
}

TEST(MemCopy, TouchesNothingForLengthZeroOrSamePointers) {
  UnreadablePage page;
  // The pointers differ here, so only the length check can end the call early. In the next line
  // the length is not zero, so only the pointer comparison can; 8 + 4000 stays inside the page.
  EXPECT_EQ(MemCopy(page.At(0), page.At(100), 0), page.At(0));
  EXPECT_EQ(MemCopy(page.At(8), page.At(8), 4000), page.At(8));
}

TEST(MemFillAndZero, WriteExactlyTheirRange) {
  for (size_t length = 0; length <= 33; length++) {
    for (size_t offset = 0; offset <= 8; offset++) {
      // The longest range ends at 8 + 33 = 41, which leaves at least seven guard bytes of 0x5A
      // behind it in the 48.
      std::vector<UINT8> filled(48, 0x5A);
      std::vector<UINT8> zeroed(48, 0x5A);
      ASSERT_EQ(MemFill(filled.data() + offset, length, 0xC3), filled.data() + offset);
      ASSERT_EQ(MemZero(zeroed.data() + offset, length), zeroed.data() + offset);
      for (size_t i = 0; i < 48; i++) {
        bool inside = i >= offset && i < offset + length;
        ASSERT_EQ(filled[i], inside ? 0xC3 : 0x5A) << "length " << length << " offset " << offset << " at " << i;
        ASSERT_EQ(zeroed[i], inside ? 0x00 : 0x5A) << "length " << length << " offset " << offset << " at " << i;
      }
    }
  }
  UnreadablePage page;
  // With length 0 both the word count and the tail count are 0, so the pointer must come back
  // without a single store.
  EXPECT_EQ(MemFill(page.At(0), 0, 1), page.At(0));
  EXPECT_EQ(MemZero(page.At(0), 0), page.At(0));
}

TEST(MemFillWide, StoresEachCopyAtAnyAlignment) {
  UINT8 buffer[32];
  std::memset(buffer, 0xEE, sizeof(buffer));
  // The count is in 16-bit units: three units fill bytes 1 to 6, low byte first. The expected
  // array also covers bytes 0 and 7, which must keep 0xEE.
  MemFill16(buffer + 1, 3, 0x1234);
  const UINT8 expected16[] = {0xEE, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xEE};
  EXPECT_EQ(0, std::memcmp(buffer, expected16, sizeof(expected16)));

  std::memset(buffer, 0xEE, sizeof(buffer));
  // Two units fill bytes 3 to 18, and byte 19 is the guard behind them.
  MemFill64(buffer + 3, 2, 0x0102030405060708ULL);
  const UINT8 expected64[] = {0xEE, 0xEE, 0xEE, 8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 0xEE};
  EXPECT_EQ(0, std::memcmp(buffer, expected64, sizeof(expected64)));
}

struct CompareCase {
  std::vector<UINT8> first;
  std::vector<UINT8> second;
  // Kept apart from the vector sizes so that a case can place a difference beyond the compared
  // range.
  UINTN length;
  INTN expected;
};

// The whole words go through the processor's string instructions, which
// AddressSanitizer does not instrument: a word past the end of a heap buffer
// must still be reported, for each primitive and each side of a copy.
struct OverrunCase {
  const char *name;
  // Buffer is the 16-byte heap block that gets overrun. Other has 64 bytes, room for all 24, so a
  // report can only concern Buffer.
  void (*run)(UINT8 *Buffer, UINT8 *Other);
};

// 24 bytes are exactly three words with no tail. The first two fill the 16-byte block and the
// third starts right at its end, hence "0 bytes to the right" in the expected text. That text is
// an AddressSanitizer report, so the test depends on a build with it.
TEST(MemoryDeathTest, AWordPastAHeapBufferIsReported) {
  const OverrunCase cases[] = {
      {"MemZero", [](UINT8 *b, UINT8 *) { MemZero(b, 24); }},
      {"MemFill", [](UINT8 *b, UINT8 *) { MemFill(b, 24, 0x5A); }},
      {"MemCopy reading", [](UINT8 *b, UINT8 *o) { MemCopy(o, b, 24); }},
      {"MemCopy writing", [](UINT8 *b, UINT8 *o) { MemCopy(b, o, 24); }},
  };
  for (const OverrunCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          std::vector<UINT8> *buffer = new std::vector<UINT8>(16);
          std::vector<UINT8> other(64);
          c.run(buffer->data(), other.data());
        },
        "0 bytes to the right of 16-byte region");
  }
}

TEST(MemCompare, AnswersTheFirstDifferenceAsUnsignedBytes) {
  // The exact difference is expected, not just its sign. In the 19-byte case two equal words are
  // passed, a third would end at 24, and the byte loop finds index 18: 0 - 9 = -9. In the 6-byte
  // case no word is loaded at all, so the difference at index 6 stays unseen.
  const CompareCase cases[] = {
      {{0x01}, {0xFF}, 1, -254},
      {{0xFF}, {0x01}, 1, 254},
      {{0x00}, {0xFF}, 1, -255},
      {{0x80}, {0x7F}, 1, 1},
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      // Only the first difference counts, not the larger later one.
      {{1, 0xFF}, {2, 0x00}, 2, -1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 10}, 9, -1},
      // A difference beyond Length is not seen.
      {{1, 2, 3}, {1, 2, 4}, 2, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 9, 8}, 6, 0},
      // Within an eight-byte word the lowest address decides, not the word's
      // value: a later byte of the word differing the other way is not seen.
      {{0, 0, 1, 0, 0, 0, 0, 0xFF}, {0, 0, 2, 0, 0, 0, 0, 0x00}, 8, -1},
      {{0, 0, 3, 0, 0, 0, 0, 0x00}, {0, 0, 1, 0, 0, 0, 0, 0xFF}, 8, 2},
      // Equal words passed, the difference in a later word or in the tail.
      {{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 0xF0, 8},
       {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 0x10, 0},
       16,
       0xE0},
      {{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 0},
       {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 9},
       19,
       -9},
  };
  for (const CompareCase &c : cases) {
    EXPECT_EQ(MemCompare(c.first.data(), c.second.data(), c.length), c.expected)
        << "first byte " << int(c.first[0]) << " length " << c.length;
  }
}

TEST(MemCompare, ReadsNothingForLengthZeroOrSamePointers) {
  UnreadablePage page;
  // Different pointers with length 0, then equal pointers with a length that is not 0: each line
  // exercises one of the two early returns.
  EXPECT_EQ(MemCompare(page.At(0), page.At(64), 0), 0);
  EXPECT_EQ(MemCompare(page.At(16), page.At(16), 4000), 0);
}

struct DivideCase {
  UINT64 dividend;
  UINT32 divisor;
  UINT64 quotient;
  UINT32 remainder;
};

TEST(Arithmetic, DivideU64ByU32) {
  // The third case has a quotient wider than 32 bits: 0xFFFFFFFF times 0x100000001 is exactly the
  // largest 64-bit value, so nothing remains.
  const DivideCase cases[] = {
      {0xFFFFFFFFFFFFFFFFULL, 16, 0x0FFFFFFFFFFFFFFFULL, 15},
      {0xFFFFFFFFFFFFFFFFULL, 10, 1844674407370955161ULL, 5},
      {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFU, 0x100000001ULL, 0},
      {0x123456789ULL, 0x10000U, 0x12345ULL, 0x6789},
      {9, 10, 0, 9},
      {0, 7, 0, 0},
  };
  for (const DivideCase &c : cases) {
    // Preset to a value that no case expects, so a remainder that was never stored fails the
    // check.
    UINT32 remainder = 0xDEADBEEF;
    EXPECT_EQ(DivideU64ByU32(c.dividend, c.divisor, &remainder), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(remainder, c.remainder) << c.dividend << " % " << c.divisor;
    EXPECT_EQ(DivideU64ByU32(c.dividend, c.divisor, nullptr), c.quotient);
  }
  // The first product wraps: twice 2^64 - 1 keeps only the low 64 bits, 2^64 - 2. The second, 2^32
  // times 2^31, is 2^63 and still fits.
  EXPECT_EQ(MultiplyU64ByU32(0xFFFFFFFFFFFFFFFFULL, 2), 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(MultiplyU64ByU32(0x100000000ULL, 0x80000000U), 0x8000000000000000ULL);
}

TEST(UnalignedAccess, LoadsAndStoresLittleEndianAtEveryOffset) {
  std::vector<UINT8> bytes = Pattern(24);
  for (size_t offset = 0; offset < 8; offset++) {
    UINT64 expected = 0;
    // Built from the highest byte down with shifts, so the reference does not rely on the loads
    // under test. The narrower loads must equal its low part: at offset 0 the bytes 1 and 8 give
    // 0x0801.
    for (int i = 7; i >= 0; i--) expected = (expected << 8) | bytes[offset + i];
    EXPECT_EQ(LoadUint16(bytes.data() + offset), static_cast<UINT16>(expected)) << offset;
    EXPECT_EQ(LoadUint32(bytes.data() + offset), static_cast<UINT32>(expected)) << offset;
    EXPECT_EQ(LoadUint64(bytes.data() + offset), expected) << offset;

    std::vector<UINT8> target(24, 0xEE);
    EXPECT_EQ(StoreUint64(target.data() + offset, 0x1122334455667788ULL), 0x1122334455667788ULL);
    for (size_t i = 0; i < 24; i++) {
      // The lowest address gets the low byte: 0x88, then 0x77, down to 0x11 in the eighth. Bytes
      // around the store keep 0xEE.
      UINT8 want = (i >= offset && i < offset + 8) ? static_cast<UINT8>(0x88 - 0x11 * (i - offset)) : 0xEE;
      EXPECT_EQ(target[i], want) << "store at " << offset << ", byte " << i;
    }
  }
}

TEST(Guids, EqualityLooksAtAllSixteenBytes) {
  // The fixed alignment of the array makes offsets 1 and 21 certain to be misaligned. The GUIDs
  // take bytes 1 to 16 and 21 to 36 and do not overlap.
  alignas(8) UINT8 storage[40];
  // GuidEqual compares two eight-byte halves; these are the first and last byte of each half.
  for (size_t differing : {0, 7, 8, 15}) {
    UINT8 *first = storage + 1;
    UINT8 *second = storage + 21;
    // Both are rewritten in each round, because the previous one left a flipped bit in the second.
    for (int i = 0; i < 16; i++) first[i] = second[i] = static_cast<UINT8>(0x30 + i);
    EXPECT_TRUE(GuidEqual(reinterpret_cast<EFI_GUID *>(first), reinterpret_cast<EFI_GUID *>(second)));
    second[differing] ^= 0x01;
    EXPECT_FALSE(GuidEqual(reinterpret_cast<EFI_GUID *>(first), reinterpret_cast<EFI_GUID *>(second)))
        << "differing byte " << differing;
  }
}

TEST(Guids, CopyBetweenUnalignedAddresses) {
  std::vector<UINT8> source = Pattern(20);
  std::vector<UINT8> target(24, 0xEE);
  auto *destination = reinterpret_cast<EFI_GUID *>(target.data() + 3);
  EXPECT_EQ(GuidCopy(destination, reinterpret_cast<const EFI_GUID *>(source.data() + 1)), destination);
  for (size_t i = 0; i < 24; i++) {
    EXPECT_EQ(target[i], (i >= 3 && i < 19) ? source[i - 2] : 0xEE) << i;
  }
}

// The simulated processor state lives outside the fixture and outlasts a test. Resetting it on
// both sides lets tests expect absolute counts and leaves nothing behind for later ones.
class Processor : public ::testing::Test {
 protected:
  void SetUp() override { simhw::Reset(); }
  void TearDown() override { simhw::Reset(); }
};

TEST_F(Processor, FlagsFollowTheInterruptEnableFlag) {
  simhw::SetInterruptsEnabled(true);
  // 0x200 is bit 9 of the x86 flags register, the interrupt enable flag.
  EXPECT_NE(CpuReadFlags() & 0x200, 0);
  CpuInterruptsOff();
  EXPECT_FALSE(simhw::InterruptsEnabled());
  EXPECT_EQ(CpuReadFlags() & 0x200, 0);
  CpuInterruptsOn();
  EXPECT_TRUE(simhw::InterruptsEnabled());
  EXPECT_NE(CpuReadFlags() & 0x200, 0);
  // The setup through SetInterruptsEnabled is not counted, only the calls to CpuInterruptsOff and
  // CpuInterruptsOn.
  EXPECT_EQ(simhw::InterruptsOffCount(), 1u);
  EXPECT_EQ(simhw::InterruptsOnCount(), 1u);
}

TEST_F(Processor, TimestampAndSpinWait) {
  // The second argument is the step: the first read returns the start value, and the next one is
  // 25 higher.
  simhw::SetTimestamp(0x1234567890ULL, 25);
  EXPECT_EQ(CpuReadTimestamp(), 0x1234567890ULL);
  EXPECT_EQ(CpuReadTimestamp(), 0x1234567890ULL + 25);
  CpuSpinWait();
  CpuSpinWait();
  EXPECT_EQ(simhw::PauseCount(), 2u);
}

TEST_F(Processor, IdentifyStoresOnlyRequestedRegisters) {
  simhw::SetCpuid(0x11, 0x22, 0x33, 0x44);
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The return value is the requested leaf itself, 7 here and 0 below, not a register.
  EXPECT_EQ(CpuIdentify(7, &eax, &ebx, &ecx, &edx), 7u);
  EXPECT_EQ(eax, 0x11u);
  EXPECT_EQ(ebx, 0x22u);
  EXPECT_EQ(ecx, 0x33u);
  EXPECT_EQ(edx, 0x44u);
  UINT32 only = 0;
  // Null marks a register the caller does not want; the one remaining pointer must still receive
  // its own register, ecx.
  EXPECT_EQ(CpuIdentify(0, nullptr, nullptr, &only, nullptr), 0u);
  EXPECT_EQ(only, 0x33u);
}

}  // namespace
