#include "services/FirmwareVersion.h"

#include "flash/FlashMap.h"
#include "text/Format.h"
#include "text/Memory.h"
#include "text/Strings.h"

namespace {

// Offsets in the region.
constexpr UINT64 BuildDateAt = 6;
constexpr UINT64 BuildTimeAt = 10;
constexpr UINT64 BiosVersionAt = 14;
constexpr UINT64 BoardIdAt = 39;
constexpr UINT64 CoreVersionAt = 65;
constexpr UINT64 ChainAt = 347;

constexpr CHAR8 VersionExtraMarker[] = "$VEREX";
constexpr CHAR8 ProductExtraMarker[] = "$PRODEX";
constexpr CHAR8 CcbVersionMarker[] = "$CCBVEX";
constexpr CHAR8 ReleaseDateMarker[] = "$RDATE";
constexpr UINT64 ReleaseDateItemSize = 6 + 3;  // the marker and its BCD date

constexpr UINT8 DaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

UINT8 Bcd(UINT8 Byte) { return (UINT8)((Byte >> 4) * 10 + (Byte & 0x0F)); }

BOOLEAN IsLeapYear(UINT16 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// The region as the flash map gives it; every read below stays inside Size.
struct Region {
  const UINT8 *Base;
  UINT64 Size;

  // Whether Length bytes at At lie inside.
  BOOLEAN Holds(UINT64 At, UINT64 Length) const { return At <= Size && Length <= Size - At; }
  // The text at At, when its terminator lies inside; else NULL.
  const CHAR8 *TextAt(UINT64 At) const {
    if (At >= Size) return nullptr;
    const CHAR8 *Text = (const CHAR8 *)(Base + At);
    return AsciiLengthMax(Text, Size - At) < Size - At ? Text : nullptr;
  }
  BOOLEAN BeginsWith(UINT64 At, const CHAR8 *Marker, UINTN Length) const {
    return Holds(At, Length) && AsciiCompareN((const CHAR8 *)(Base + At), Marker, Length) == 0;
  }
  // Steps At over the tagged item that begins there; FALSE when the item
  // does not end inside the region.
  BOOLEAN StepOver(UINT64 *At) const {
    const CHAR8 *Item = TextAt(*At);
    if (Item == nullptr) return FALSE;
    *At += AsciiSize(Item);
    return TRUE;
  }
};

// The text of a tagged item of the chain, or NULL.
const CHAR8 *ChainText(const Region &R, INT32 Kind) {
  UINT64 At = ChainAt;
  if (Kind == FirmwareVersionExtra) {
    if (!R.BeginsWith(At, VersionExtraMarker, 6)) return nullptr;
    return R.TextAt(At + 6);
  }
  if (R.BeginsWith(At, VersionExtraMarker, 6) && !R.StepOver(&At)) return nullptr;
  if (Kind == FirmwareProductExtra) {
    if (!R.BeginsWith(At, ProductExtraMarker, 7)) return nullptr;
    return R.TextAt(At + 7);
  }
  if (R.BeginsWith(At, ProductExtraMarker, 7) && !R.StepOver(&At)) return nullptr;
  if (!R.BeginsWith(At, CcbVersionMarker, 7)) return nullptr;
  return R.TextAt(At + 7);
}

// The date (Kind 0 or 8) or time (Kind 1) as text into Text (32 characters);
// FALSE when it is not there or not valid.
BOOLEAN DateTimeText(const Region &R, INT32 Kind, CHAR8 *Text, UINTN TextSize) {
  EFI_TIME Time;
  MemZero(&Time, sizeof(Time));
  if (Kind == FirmwareReleaseDate) {
    // The first "$RDATE" from the chain on whose date lies inside too.
    UINT64 At = ChainAt;
    while (R.Holds(At, ReleaseDateItemSize) && MemCompare(R.Base + At, ReleaseDateMarker, 6) != 0) At++;
    if (!R.Holds(At, ReleaseDateItemSize)) return FALSE;
    BcdDate(R.Base + At + 6, &Time);
  } else {
    if (!R.Holds(BuildDateAt, 3) || !R.Holds(BuildTimeAt, 3)) return FALSE;
    BcdDate(R.Base + BuildDateAt, &Time);
    Time.Hour = Bcd(R.Base[BuildTimeAt]);
    Time.Minute = Bcd(R.Base[BuildTimeAt + 1]);
    Time.Second = Bcd(R.Base[BuildTimeAt + 2]);
  }
  if (!IsValidDateTime(&Time)) return FALSE;
  if (Kind == FirmwareBuildTime) {
    AsciiFormat(Text, TextSize, "%02d:%02d:%02d", (INT32)Time.Hour, (INT32)Time.Minute, (INT32)Time.Second);
  } else {
    AsciiFormat(Text, TextSize, "%02d/%02d/%04d", (INT32)Time.Month, (INT32)Time.Day, (INT32)Time.Year);
  }
  return TRUE;
}

}  // namespace

EFI_STATUS BcdDate(const UINT8 *Bytes, EFI_TIME *Time) {
  if (Bytes == nullptr || Time == nullptr) return EFI_INVALID_PARAMETER;
  Time->Year = (UINT16)(2000 + Bcd(Bytes[0]));
  Time->Month = Bcd(Bytes[1]);
  Time->Day = Bcd(Bytes[2]);
  return EFI_SUCCESS;
}

BOOLEAN IsValidDay(const EFI_TIME *Time) {
  if (Time == nullptr || Time->Month < 1 || Time->Month > 12 || Time->Day < 1) return FALSE;
  if (Time->Day > DaysInMonth[Time->Month - 1]) return FALSE;
  if (Time->Month == 2 && Time->Day > 28 && !IsLeapYear(Time->Year)) return FALSE;
  return TRUE;
}

BOOLEAN IsValidDateTime(const EFI_TIME *Time) {
  if (Time == nullptr || Time->Year < 1900 || Time->Year - 1900 > 8099) return FALSE;
  if (Time->Month < 1 || Time->Month > 12 || !IsValidDay(Time)) return FALSE;
  return Time->Hour <= 23 && Time->Minute <= 59 && Time->Second <= 59;
}

EFI_STATUS GetFirmwareVersionText(INT32 Kind, UINTN *Size, CHAR16 *Buffer) {
  if (Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Kind < FirmwareBuildDate || Kind > FirmwareReleaseDate) return EFI_INVALID_PARAMETER;
  Region R = {nullptr, 0};
  UINT64 Address = 0;
  if (EFI_ERROR(FlashMapGetRegion(&FirmwareVersionRegionType, 1, &Address, &R.Size)) || Address == 0) {
    return EFI_NOT_FOUND;
  }
  R.Base = (const UINT8 *)(UINTN)Address;

  CHAR8 DateTime[32];
  const CHAR8 *Text = nullptr;
  switch (Kind) {
    case FirmwareBuildDate:
    case FirmwareBuildTime:
    case FirmwareReleaseDate:
      if (DateTimeText(R, Kind, DateTime, sizeof(DateTime))) Text = DateTime;
      break;
    case FirmwareBiosVersion:
      Text = R.TextAt(BiosVersionAt);
      break;
    case FirmwareBoardId:
      Text = R.TextAt(BoardIdAt);
      break;
    case FirmwareCoreVersion:
      Text = R.TextAt(CoreVersionAt);
      break;
    default:
      Text = ChainText(R, Kind);
      break;
  }
  if (Text == nullptr) return EFI_NOT_FOUND;

  UINTN Needed = AsciiSize(Text);
  UINTN Capacity = *Size;
  *Size = Needed;
  if (Needed > Capacity) return EFI_BUFFER_TOO_SMALL;
  for (UINTN Index = 0; Index < Needed; Index++) Buffer[Index] = (CHAR16)(INT16)(INT8)Text[Index];
  return EFI_SUCCESS;
}
