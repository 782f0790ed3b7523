// Fuzzes AsciiCopyBounded, AsciiAppendBounded and Ucs2AppendBounded with
// outside contents, capacities and overlaps. Destination and source lie in
// one arena at outside byte offsets (odd ones too for CHAR16), with guard
// zones before and after it; the arena ends in terminators, so no source
// can lead a read outside it.
//
// Input: byte 0 = operation (mod 3) and bits 2-3 = NULL destination/source;
// byte 1 = destination offset; byte 2 = DestinationMax; byte 3 = source
// offset (all in bytes, reduced to fit the arena); the rest fills the arena.
//
// Invariants:
// - the status is one of the five the operations answer;
// - nothing outside [Destination, Destination + DestinationMax characters)
//   changes, and on an error nothing changes at all;
// - after success the destination holds the old text (for append) followed
//   by the source text as it was before the call, then a terminator, and
//   the destination and source ranges did not overlap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/Strings.h"

namespace {

constexpr size_t ArenaBytes = 192;
constexpr size_t GuardBytes = 32;
constexpr UINT8 GuardValue = 0xA5;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A character of `width` bytes at any address.
UINT16 Read(const UINT8 *at, size_t width) {
  UINT16 value = 0;
  std::memcpy(&value, at, width);
  return value;
}

std::vector<UINT16> TextAt(const UINT8 *at, size_t width, size_t maxChars) {
  std::vector<UINT16> text;
  while (text.size() < maxChars && Read(at + text.size() * width, width) != 0) {
    text.push_back(Read(at + text.size() * width, width));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const unsigned operation = (data[0] & 3) % 3;  // 0 copy, 1 append, 2 CHAR16 append
  const bool nullDestination = (data[0] & 4) != 0;
  const bool nullSource = (data[0] & 8) != 0;
  const size_t width = operation == 2 ? 2 : 1;
  const size_t arenaChars = ArenaBytes / width;

  std::vector<UINT8> memory(GuardBytes + ArenaBytes + GuardBytes, GuardValue);
  UINT8 *arena = memory.data() + GuardBytes;
  for (size_t i = 0; i < ArenaBytes; i++) arena[i] = 4 + i < size ? data[4 + i] : 0;
  // Every source ends inside the arena, also a CHAR16 one at an odd offset.
  std::memset(arena + ArenaBytes - 2 * width, 0, 2 * width);

  // The destination's capacity lies inside the arena.
  const size_t destinationOffset = data[1] % (ArenaBytes - width);
  const size_t room = (ArenaBytes - destinationOffset) / width;
  const UINTN destinationMax = data[2] % (room + 1);
  const size_t sourceOffset = data[3] % (ArenaBytes - width + 1);
  UINT8 *destination = nullDestination ? nullptr : arena + destinationOffset;
  const UINT8 *source = nullSource ? nullptr : arena + sourceOffset;

  const std::vector<UINT8> before = memory;
  // A destination unterminated within its capacity is never read past it.
  std::vector<UINT16> oldText, sourceText;
  if (destination != nullptr) oldText = TextAt(destination, width, destinationMax);
  if (source != nullptr) sourceText = TextAt(source, width, arenaChars);

  EFI_STATUS status;
  if (operation == 0) {
    status = AsciiCopyBounded((CHAR8 *)destination, destinationMax, (const CHAR8 *)source);
  } else if (operation == 1) {
    status = AsciiAppendBounded((CHAR8 *)destination, destinationMax, (const CHAR8 *)source);
  } else {
    status = Ucs2AppendBounded((CHAR16 *)destination, destinationMax, (const CHAR16 *)source);
  }
  Check(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER || status == EFI_BAD_BUFFER_SIZE ||
        status == EFI_BUFFER_TOO_SMALL || status == EFI_ACCESS_DENIED);

  if (status != EFI_SUCCESS) {
    Check(memory == before);
    return 0;
  }
  Check(destination != nullptr && source != nullptr && destinationMax != 0);
  const size_t capacityBytes = destinationMax * width;
  for (size_t i = 0; i < memory.size(); i++) {
    const UINT8 *at = memory.data() + i;
    if (at >= destination && at < destination + capacityBytes) continue;
    Check(memory[i] == before[i]);
  }
  std::vector<UINT16> expected = operation == 0 ? std::vector<UINT16>() : oldText;
  expected.insert(expected.end(), sourceText.begin(), sourceText.end());
  Check(expected.size() < destinationMax);
  Check(TextAt(destination, width, destinationMax) == expected);
  Check(Read(destination + expected.size() * width, width) == 0);
  // The ranges compared were disjoint.
  const UINT8 *sourceEnd = source + (sourceText.size() + 1) * width;
  Check(sourceEnd <= destination || source >= destination + capacityBytes);
  return 0;
}
