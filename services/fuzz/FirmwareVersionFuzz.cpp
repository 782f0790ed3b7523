// Fuzzes GetFirmwareVersionText over an outside version region. The region is
// the last thing in a simulated flash whose memory ends with it, so
// AddressSanitizer reports any read past the region's end; the caller's buffer
// is exactly as large as its capacity says, so a write past it shows too.
//
// Input: byte 0 bit 0 = the region's hash is checked (else its attribute
// bit 0 is set), bits 1-7 all set = no hash protocol is installed, so the
// region cannot be looked up; bytes 1-2 = a buffer capacity in characters (mod 600); the
// rest is the region, of exactly that size.
//
// Every kind from -1 to 9 is asked with that capacity and with 0, 1 and 11.
// Invariants, from the harness's own reading of the region (dates and times
// at 6 and 10, texts at 14, 39 and 65, the chain at 347, the release date
// searched from 347 with its date inside the region, every item ending
// inside it):
// - the status is what that reading says;
// - EFI_SUCCESS: Size is the text's length + 1 and the buffer holds the text
//   widened with sign extension and its terminator, nothing after it;
// - EFI_BUFFER_TOO_SMALL: Size is the need, above the capacity, and the
//   buffer is untouched; other failures leave Size and the buffer untouched;
// - a NULL Size or Buffer is refused (EFI_INVALID_PARAMETER);
// - nothing is left allocated and the firmware sees no misuse.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "services/FirmwareVersion.h"
#include "sim/DriverImage.h"
#include "sim/FlashMap.h"
#include "sim/FuzzHarness.h"
#include "sim/Hash.h"

namespace {

using fuzz::Check;

using sim::Bytes;

int Bcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int year, int month, int day) {
  static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  return !(month == 2 && day > 28 && !LeapYear(year));
}

std::string Two(int n) {
  return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10);
}

struct Reading {
  const uint8_t *region;
  size_t size;

  // The 0-terminated text at `at`, when its 0 lies inside.
  std::optional<std::string> TextAt(size_t at) const {
    for (size_t i = at; i < size; i++) {
      if (region[i] == 0) return std::string(reinterpret_cast<const char *>(region + at), i - at);
    }
    return std::nullopt;
  }
  bool Begins(size_t at, const char *marker) const {
    size_t n = std::strlen(marker);
    return at <= size && n <= size - at && std::memcmp(region + at, marker, n) == 0;
  }

  std::optional<std::string> Text(int kind) const {
    if (kind == 0 || kind == 1) {
      if (size < 13) return std::nullopt;
      int year = 2000 + Bcd(region[6]), month = Bcd(region[7]), day = Bcd(region[8]);
      int hour = Bcd(region[10]), minute = Bcd(region[11]), second = Bcd(region[12]);
      if (!ValidDate(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
      if (kind == 1) return Two(hour) + ":" + Two(minute) + ":" + Two(second);
      return Two(month) + "/" + Two(day) + "/" + std::to_string(year);
    }
    if (kind == 2) return TextAt(14);
    if (kind == 3) return TextAt(39);
    if (kind == 4) return TextAt(65);
    if (kind == 8) {
      for (size_t at = 347; at + 9 <= size; at++) {
        if (std::memcmp(region + at, "$RDATE", 6) != 0) continue;
        int year = 2000 + Bcd(region[at + 6]), month = Bcd(region[at + 7]), day = Bcd(region[at + 8]);
        if (!ValidDate(year, month, day)) return std::nullopt;
        return Two(month) + "/" + Two(day) + "/" + std::to_string(year);
      }
      return std::nullopt;
    }
    size_t at = 347;
    if (kind == 5) return Begins(at, "$VEREX") ? TextAt(at + 6) : std::nullopt;
    if (Begins(at, "$VEREX")) {
      std::optional<std::string> item = TextAt(at);
      if (!item) return std::nullopt;
      at += item->size() + 1;
    }
    if (kind == 6) return Begins(at, "$PRODEX") ? TextAt(at + 7) : std::nullopt;
    if (Begins(at, "$PRODEX")) {
      std::optional<std::string> item = TextAt(at);
      if (!item) return std::nullopt;
      at += item->size() + 1;
    }
    return Begins(at, "$CCBVEX") ? TextAt(at + 7) : std::nullopt;
  }
};

constexpr CHAR16 Untouched = 0x7E7E;
constexpr UINTN MaxCapacity = 600;  // above every capacity asked for

// MaxCapacity untouched characters: the buffer is filled from it and
// compared with it in one call each (a loop per character in this file would
// carry libFuzzer's comparison hooks on every one).
const CHAR16 *UntouchedFill() {
  static CHAR16 fill[MaxCapacity];
  static const bool made = (std::fill_n(fill, MaxCapacity, Untouched), true);
  (void)made;
  return fill;
}

// Whether count characters at buffer are untouched.
bool IsUntouched(const CHAR16 *buffer, UINTN count) {
  return count == 0 || std::memcmp(buffer, UntouchedFill(), count * sizeof(CHAR16)) == 0;
}

// Asks for kind with a buffer of capacity characters; text is the reading's
// answer for kind (ignored for a bad kind).
void Ask(INT32 kind, const std::optional<std::string> &text, UINTN capacity) {
  std::unique_ptr<CHAR16[]> buffer(new CHAR16[capacity == 0 ? 1 : capacity]);
  if (capacity != 0) std::memcpy(buffer.get(), UntouchedFill(), capacity * sizeof(CHAR16));
  UINTN size = capacity;
  EFI_STATUS status = GetFirmwareVersionText(kind, &size, buffer.get());

  const bool untouched = IsUntouched(buffer.get(), capacity);
  if (kind < 0 || kind > 8) {
    Check(status == EFI_INVALID_PARAMETER && size == capacity && untouched, "a bad kind is refused");
    return;
  }
  if (!text) {
    Check(status == EFI_NOT_FOUND, "EFI_NOT_FOUND where the reading finds nothing");
    Check(size == capacity && untouched, "EFI_NOT_FOUND changes nothing");
    return;
  }
  Check(size == text->size() + 1, "Size is the need");
  if (text->size() + 1 > capacity) {
    Check(status == EFI_BUFFER_TOO_SMALL && untouched, "a small buffer is not written");
    return;
  }
  Check(status == EFI_SUCCESS, "EFI_SUCCESS where the text fits");
  for (size_t i = 0; i < text->size(); i++) {
    Check(buffer[i] == static_cast<CHAR16>(static_cast<int16_t>(static_cast<int8_t>((*text)[i]))),
          "the text widened with sign extension");
  }
  Check(buffer[text->size()] == 0, "the terminator");
  Check(IsUntouched(buffer.get() + text->size() + 1, capacity - text->size() - 1), "nothing after the terminator");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool checked = data[0] & 1;
  const bool hashProtocol = (data[0] & 0xFE) != 0xFE;
  const UINTN capacity = (data[1] | data[2] << 8) % MaxCapacity;
  Bytes region(data + 3, data + size);

  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  sim::FlashMapBuilder b;
  b.Region(FirmwareVersionRegionType, 0, region, checked ? 0 : FlashMapNoHashCheck);
  sim::PublishedFlashMap map = sim::PublishFlashMap(sim, b);
  if (hashProtocol) {
    sim::HashModel &hash = sim::InstallHashProtocol(sim);
    hash.readable = [&map](const UINT8 *message, UINT64 length) { return map.InFlash(message, length); };
  }

  const Reading reading{map.flash, map.flashSize};
  for (INT32 kind = -1; kind <= 9; kind++) {
    const std::optional<std::string> text = hashProtocol && kind >= 0 && kind <= 8 ? reading.Text(kind) : std::nullopt;
    for (UINTN c : {capacity, UINTN{0}, UINTN{1}, UINTN{11}}) Ask(kind, text, c);
  }
  UINTN size0 = capacity;
  CHAR16 one = Untouched;
  Check(GetFirmwareVersionText(data[1] % 9, nullptr, &one) == EFI_INVALID_PARAMETER && one == Untouched,
        "a NULL Size is refused");
  Check(GetFirmwareVersionText(data[1] % 9, &size0, nullptr) == EFI_INVALID_PARAMETER && size0 == capacity,
        "a NULL Buffer is refused");
  Check(sim.DriverLeaks().empty(), "nothing left allocated");
  Check(sim.Misuse().empty(), "no firmware misuse");
  return 0;
}
