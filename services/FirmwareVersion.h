// The firmware version region: a small region of the flash, written when the
// firmware is built, holding the build date and time in BCD, three version
// texts at fixed places and a chain of marker-tagged texts. It is found
// through the flash device map (FirmwareVersionRegionType, instance 1), and
// nothing outside the size the map gives it is ever read.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID FirmwareVersionRegionType = {
    0x32415DFC, 0xD106, 0x48C7, {0x9E, 0xB5, 0x80, 0x6C, 0x11, 0x4D, 0xD1, 0x07}};

// What GetFirmwareVersionText hands out.
inline constexpr INT32 FirmwareBuildDate = 0;     // "MM/DD/YYYY", with a valid build time
inline constexpr INT32 FirmwareBuildTime = 1;     // "HH:MM:SS", with a valid build date
inline constexpr INT32 FirmwareBiosVersion = 2;   // the text at offset 14
inline constexpr INT32 FirmwareBoardId = 3;       // the text at offset 39
inline constexpr INT32 FirmwareCoreVersion = 4;   // the text at offset 65
inline constexpr INT32 FirmwareVersionExtra = 5;  // the "$VEREX" item, first in the chain at 347
inline constexpr INT32 FirmwareProductExtra = 6;  // the "$PRODEX" item
inline constexpr INT32 FirmwareCcbVersion = 7;    // the "$CCBVEX" item
inline constexpr INT32 FirmwareReleaseDate = 8;   // "MM/DD/YYYY" after the first "$RDATE" from 347 on

// The text of one kind as CHAR16, each stored byte widened with sign
// extension (0xE9 becomes 0xFFE9). *Size holds Buffer's capacity in
// characters, terminator included; on EFI_SUCCESS and EFI_BUFFER_TOO_SMALL
// it holds what the text needs. EFI_INVALID_PARAMETER: Size or Buffer NULL,
// Kind outside 0..8. EFI_NOT_FOUND (nothing changed): no region, a missing
// item or marker, an invalid date or time, or an item that does not end
// inside the region.
EFI_STATUS GetFirmwareVersionText(INT32 Kind, UINTN *Size, CHAR16 *Buffer);

// Year = 2000 + BCD(Bytes[0]), Month, Day = BCD(Bytes[1]), BCD(Bytes[2]); a
// BCD byte is high nibble x 10 + low nibble (0x1A gives 20). Other fields of
// Time are left alone. EFI_INVALID_PARAMETER when either pointer is NULL.
EFI_STATUS BcdDate(const UINT8 *Bytes, EFI_TIME *Time);
// Year 1900..9999, Month 1..12, a valid day, Hour <= 23, Minute and Second <= 59.
BOOLEAN IsValidDateTime(const EFI_TIME *Time);
// Month 1..12 and Day 1 to the month's length; February 29 only in leap years.
BOOLEAN IsValidDay(const EFI_TIME *Time);
