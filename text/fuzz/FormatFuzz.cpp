// Fuzzes the format engine with an outside format (CHAR8 or CHAR16) and an
// outside capacity. The arguments come from fixed pools: the harness scans
// the format for the kind of argument each directive consumes and passes a
// valid value of that kind, so only the format and the capacity are input.
//
// Input: byte 0 bit 0 = CHAR16 format; bytes 1-2 = capacity (little-endian,
// modulo 1024); the rest is the format (pairs of bytes for CHAR16).
//
// Invariants, for CHAR8 and CHAR16 output:
// - nothing is written outside [0, written] of the buffer, the terminator is
//   at `written`, and a capacity of 0 writes nothing;
// - written = min(count-only answer, capacity - 1);
// - the text is a prefix of the text written into a buffer that fits;
// - CHAR8 and CHAR16 output agree (CHAR8 holds the low bytes);
// - counting with a buffer writes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/Format.h"

namespace {

enum class Kind { Int, Long, Pointer, Status, Width };

// Valid strings of both widths, GUIDs and times at once: each object has at
// least 16 readable bytes, a 0 byte for CHAR8 and a 0 unit for CHAR16.
alignas(8) const UINT8 Objects[][40] = {
    {'h', 'i', 0, 0, 0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0},
    {'x', 0, 'y', 0, 0, 0, 12, 31, 23, 59, 58, 0, 0xFF, 0xFF, 0xFF, 0xFF},
    {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {'L', 'o', 'n', 'g', 'e', 'r', ' ', 't', 'e', 'x', 't', ',', ' ', 'm', 'o', 'r', 'e', ' ', 't', 'h',
     'a', 'n', ' ', 't', 'h', 'e', ' ', 's', 'c', 'r', 'a', 't', 'c', 'h', ' ', 'a', 'r', 'e', 0,   0},
};

const UINT64 Numbers[] = {0,
                          1,
                          (UINT64)-1,
                          42,
                          255,
                          (UINT64)-42,
                          0x80000000,
                          0x7FFFFFFF,
                          1234567,
                          0xFFFFFFFF00000000ULL,
                          1ULL << 63,
                          999,
                          0x123456789ABCDEF0,
                          1000000000000ULL};
const UINT64 Statuses[] = {0,
                           5,
                           6,
                           EFI_ERROR_BIT,
                           EFI_ERROR_BIT | 1,
                           EFI_ERROR_BIT | 29,
                           EFI_ERROR_BIT | 33,
                           EFI_ERROR_BIT | 34,
                           0xFFFFFFFFFFFFFFFFULL};
const UINT64 Widths[] = {0, 1, 2, 5, 17, 37, 38, 100, 5000};

constexpr size_t MaxSlots = 64;

UINT16 Unit(const std::vector<UINT16> &format, size_t index) { return index < format.size() ? format[index] : 0; }

// The kinds of argument slots the format consumes, in order. Sets *large
// when a width or precision in the format has more than six digits, where
// counts may exceed what a buffer can hold or even wrap.
std::vector<Kind> ScanArguments(const std::vector<UINT16> &format, bool *large) {
  std::vector<Kind> kinds;
  for (size_t i = 0; Unit(format, i) != 0; i++) {
    if (Unit(format, i) != '%') continue;
    bool isLong = false;
    size_t digits = 0;
    for (i++;; i++) {
      UINT16 c = Unit(format, i);
      if (c >= '0' && c <= '9') {
        if (++digits > 6) *large = true;
        continue;
      }
      digits = 0;
      if (c == '-' || c == '+' || c == ' ' || c == ',' || c == '.') continue;
      if (c == 'l' || c == 'L') {
        isLong = true;
        continue;
      }
      if (c == '*') {
        kinds.push_back(Kind::Width);
        continue;
      }
      if (c == 0) return kinds;
      if (c == 'd' || c == 'u' || c == 'x' || c == 'X' || c == 'c') {
        kinds.push_back(isLong && c != 'c' ? Kind::Long : Kind::Int);
      } else if (c == 'a' || c == 's' || c == 'S' || c == 'g' || c == 't' || c == 'p') {
        kinds.push_back(Kind::Pointer);
      } else if (c == 'r') {
        kinds.push_back(Kind::Status);
      }
      break;
    }
  }
  return kinds;
}

// Every slot is 64 bits in both ABIs, so the values travel as UINT64 and
// the engine reads each one with the type of its directive.
struct Slots {
  UINT64 value[MaxSlots] = {};
};

Slots ChooseArguments(const std::vector<Kind> &kinds) {
  Slots slots;
  for (size_t i = 0; i < kinds.size() && i < MaxSlots; i++) {
    switch (kinds[i]) {
      case Kind::Int:
      case Kind::Long:
        slots.value[i] = Numbers[i % (sizeof(Numbers) / sizeof(Numbers[0]))];
        break;
      case Kind::Status:
        slots.value[i] = Statuses[i % (sizeof(Statuses) / sizeof(Statuses[0]))];
        break;
      case Kind::Width:
        slots.value[i] = Widths[i % (sizeof(Widths) / sizeof(Widths[0]))];
        break;
      case Kind::Pointer: {
        size_t pick = i % (sizeof(Objects) / sizeof(Objects[0]) + 1);
        slots.value[i] = pick == 0 ? 0 : (UINT64)(uintptr_t)Objects[pick - 1];
        break;
      }
    }
  }
  return slots;
}

UINTN Run(VOID *buffer, UINTN size, UINTN flags, const VOID *format, const Slots &s) {
  const UINT64 *v = s.value;
  return FormatWithFlags(buffer, size, flags, format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                         v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23],
                         v[24], v[25], v[26], v[27], v[28], v[29], v[30], v[31], v[32], v[33], v[34], v[35], v[36],
                         v[37], v[38], v[39], v[40], v[41], v[42], v[43], v[44], v[45], v[46], v[47], v[48], v[49],
                         v[50], v[51], v[52], v[53], v[54], v[55], v[56], v[57], v[58], v[59], v[60], v[61], v[62],
                         v[63]);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t Guard = 16;
constexpr UINT8 Canary = 0xA5;
constexpr UINTN PrefixCheckLimit = 1 << 16;

// The largest buffer WriteAndCheck uses: CHAR16 units up to the prefix
// check's limit, and the guard.
constexpr size_t LargestBuffer = (PrefixCheckLimit + 1 + Guard) * 2;

// True when `length` bytes at `bytes` all hold the canary. One memcmp
// against a block of canaries rather than a loop of byte compares: the
// harness's own loops carry libFuzzer's comparison hooks, and a buffer can
// be 128 KiB long.
bool Untouched(const UINT8 *bytes, size_t length) {
  static const std::vector<UINT8> canaries(LargestBuffer, Canary);
  return length == 0 || std::memcmp(bytes, canaries.data(), length) == 0;
}

// Writes with the given capacity and checks the buffer; returns the text.
std::vector<UINT16> WriteAndCheck(const VOID *format, UINTN flags, UINTN capacity, UINTN counted, bool exact,
                                  const Slots &slots) {
  const size_t width = (flags & FormatOutputUcs2) ? 2 : 1;
  std::vector<UINT8> buffer((capacity + Guard) * width, Canary);
  UINTN written = Run(buffer.data(), capacity, flags, format, slots);
  std::vector<UINT16> text;
  if (capacity == 0) {
    Check(written == 0);
  } else {
    Check(written <= capacity - 1);
    if (exact) Check(written == (counted < capacity - 1 ? counted : capacity - 1));
    if (width == 2) {
      text.resize(written);
      if (written != 0) std::memcpy(text.data(), buffer.data(), written * 2);
    } else {
      text.assign(buffer.begin(), buffer.begin() + written);
    }
    for (size_t b = 0; b < width; b++) Check(buffer[written * width + b] == 0);
  }
  size_t firstUntouched = capacity == 0 ? 0 : (written + 1) * width;
  Check(Untouched(buffer.data() + firstUntouched, buffer.size() - firstUntouched));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool wideFormat = (data[0] & 1) != 0;
  const UINTN capacity = (data[1] | (data[2] << 8)) % 1024;
  std::vector<UINT16> units;
  std::vector<UINT8> narrow;
  for (size_t i = 3; i < size; i += wideFormat ? 2 : 1) {
    if (wideFormat) {
      units.push_back((UINT16)(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0)));
    } else {
      units.push_back(data[i]);
      narrow.push_back(data[i]);
    }
  }
  std::vector<UINT16> wide = units;
  wide.push_back(0);
  narrow.push_back(0);
  const VOID *format = wideFormat ? (const VOID *)wide.data() : (const VOID *)narrow.data();
  const UINTN input = wideFormat ? FormatInputUcs2 : 0;

  bool large = false;
  const std::vector<Kind> kinds = ScanArguments(units, &large);
  if (kinds.size() > MaxSlots) return 0;
  const Slots slots = ChooseArguments(kinds);
  const bool exact = !large;

  const UINTN counted = Run(nullptr, 0, input | FormatCountOnly, format, slots);
  const UINTN counted16 = Run(nullptr, 0, input | FormatCountOnly | FormatOutputUcs2, format, slots);
  Check(counted == counted16);

  std::vector<UINT16> text8 = WriteAndCheck(format, input, capacity, counted, exact, slots);
  std::vector<UINT16> text16 = WriteAndCheck(format, input | FormatOutputUcs2, capacity, counted, exact, slots);
  Check(text8.size() == text16.size());
  for (size_t i = 0; i < text8.size(); i++) Check(text8[i] == (text16[i] & 0xFF));

  if (exact && counted < PrefixCheckLimit) {
    std::vector<UINT16> full = WriteAndCheck(format, input | FormatOutputUcs2, counted + 1, counted, true, slots);
    Check(full.size() == counted);
    Check(std::equal(text16.begin(), text16.end(), full.begin()));
  }

  // Counting with a buffer: nothing is written; a capacity of 1 ends the
  // format at once, 0 means no buffer.
  std::vector<UINT8> untouched(capacity + Guard, Canary);
  UINTN countedWithBuffer = Run(untouched.data(), capacity, input | FormatCountOnly, format, slots);
  Check(Untouched(untouched.data(), untouched.size()));
  if (capacity == 1) Check(countedWithBuffer == 0);
  if (capacity != 1 && exact) Check(countedWithBuffer == counted);
  return 0;
}
