/*
 * Measures, compares, copies and appends zero-terminated CHAR8 and CHAR16 strings. The bounded
 * copy and appends check their arguments, measure the source within the room left, refuse
 * overlapping ranges, and only then write, so a call that returns an error leaves the destination
 * as it was. They rest on the length functions, which stop at the capacity and thereby also reveal
 * a missing terminator. The unbounded functions need a terminated string.
 */
#include "text/Strings.h"

#include "text/Memory.h"

namespace {

// CHAR16 strings inside device path nodes and variables may lie at odd
// addresses, so their units are read and written as unaligned 16-bit values.
inline CHAR16 ReadChar16(const CHAR16 *Address) {
  CHAR16 Value;
  __builtin_memcpy_inline(&Value, Address, 2);
  return Value;
}

inline void WriteChar16(CHAR16 *Address, CHAR16 Value) { __builtin_memcpy_inline(Address, &Value, 2); }

// Half-open byte ranges [start, start + size). Equal starts always overlap.
BOOLEAN RangesOverlap(const VOID *Destination, UINTN DestinationBytes, const VOID *Source, UINTN SourceBytes) {
  UINTN To = (UINTN)Destination;
  UINTN From = (UINTN)Source;
  // Comparing the distance between the starts with a size avoids computing an end address, which
  // could wrap. With Destination at 100 and 8 bytes, a source at 107 overlaps (7 < 8) and one at
  // 108 does not.
  if (From > To) return From - To < DestinationBytes;
  return To - From < SourceBytes;
}

}  // namespace

UINTN AsciiLength(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) Length++;
  return Length;
}

UINTN AsciiSize(const CHAR8 *String) { return AsciiLength(String) + 1; }

// A result equal to MaxSize means no terminator was found within the capacity; the bounded
// functions rely on this.
UINTN AsciiLengthMax(const CHAR8 *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) return 0;
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) Length++;
  return Length;
}

// Characters compare as signed 8-bit values: 0x80 sorts below 'A'.
INTN AsciiCompare(const CHAR8 *First, const CHAR8 *Second) {
  while (*First != 0 && *First == *Second) {
    First++;
    Second++;
  }
  // Equal strings stop at their shared terminator and give 0; "a" against "ab" gives 0 - 98 = -98.
  return (INTN)(INT8)*First - (INTN)(INT8)*Second;
}

INTN AsciiCompareN(const CHAR8 *First, const CHAR8 *Second, UINTN Count) {
  // Must come first: Count - 1 would wrap for 0.
  if (Count == 0) return 0;
  // Equal characters, the first not 0, are the second's not 0 either.
  const UINTN Last = Count - 1;
  UINTN Index = 0;
  while (Index < Last && First[Index] != 0 && First[Index] == Second[Index]) Index++;
  return (INTN)(INT8)First[Index] - (INTN)(INT8)Second[Index];
}

// Pads with zeros up to Count, but adds no terminator when Source has Count or more characters:
// "hi" with Count 2 stores just 'h' and 'i'.
CHAR8 *AsciiCopyN(CHAR8 *Destination, const CHAR8 *Source, UINTN Count) {
  UINTN Index = 0;
  for (; Index < Count && Source[Index] != 0; Index++) Destination[Index] = Source[Index];
  for (; Index < Count; Index++) Destination[Index] = 0;
  return Destination;
}

EFI_STATUS AsciiCopyBounded(CHAR8 *Destination, UINTN DestinationMax, const CHAR8 *Source) {
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  if (AsciiStringLimit != 0 && DestinationMax > AsciiStringLimit) return EFI_INVALID_PARAMETER;
  if (DestinationMax == 0) return EFI_INVALID_PARAMETER;
  UINTN SourceLength = AsciiLengthMax(Source, DestinationMax);
  // With a capacity of 4, "abc" measures 3 and fits, while "abcd" measures 4 and leaves no place
  // for the terminator.
  if (SourceLength >= DestinationMax) return EFI_BUFFER_TOO_SMALL;
  if (RangesOverlap(Destination, DestinationMax, Source, SourceLength + 1)) return EFI_ACCESS_DENIED;
  MemCopy(Destination, Source, SourceLength);
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS AsciiAppendBounded(CHAR8 *Destination, UINTN DestinationMax, const CHAR8 *Source) {
  // A null Destination measures as 0, so this may precede the null check.
  UINTN DestinationLength = AsciiLengthMax(Destination, DestinationMax);
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  if (AsciiStringLimit != 0 && DestinationMax > AsciiStringLimit) return EFI_INVALID_PARAMETER;
  if (DestinationMax == 0) return EFI_INVALID_PARAMETER;
  if (DestinationLength == DestinationMax) return EFI_BAD_BUFFER_SIZE;
  // At least 1, since it includes the old terminator's place: capacity 8 holding "abc" leaves 5,
  // so up to 4 characters can be added.
  UINTN Remaining = DestinationMax - DestinationLength;
  UINTN SourceLength = AsciiLengthMax(Source, Remaining);
  if (SourceLength >= Remaining) return EFI_BUFFER_TOO_SMALL;
  if (RangesOverlap(Destination, DestinationMax, Source, SourceLength + 1)) return EFI_ACCESS_DENIED;
  CHAR8 *Tail = Destination + DestinationLength;
  MemCopy(Tail, Source, SourceLength);
  Tail[SourceLength] = 0;
  return EFI_SUCCESS;
}

UINTN Ucs2LengthMax(const CHAR16 *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) return 0;
  UINTN Length = 0;
  while (Length < MaxSize && ReadChar16(String + Length) != 0) Length++;
  return Length;
}

UINTN Ucs2Size(const CHAR16 *String) {
  UINTN Length = 0;
  while (ReadChar16(String + Length) != 0) Length++;
  return (Length + 1) * 2;
}

EFI_STATUS Ucs2AppendBounded(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source) {
  UINTN DestinationLength = Ucs2LengthMax(Destination, DestinationMax);
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  if (Ucs2StringLimit != 0 && DestinationMax > Ucs2StringLimit) return EFI_INVALID_PARAMETER;
  if (DestinationMax == 0) return EFI_INVALID_PARAMETER;
  if (DestinationLength == DestinationMax) return EFI_BAD_BUFFER_SIZE;
  UINTN Remaining = DestinationMax - DestinationLength;
  UINTN SourceLength = Ucs2LengthMax(Source, Remaining);
  if (SourceLength >= Remaining) return EFI_BUFFER_TOO_SMALL;
  // RangesOverlap takes bytes, hence the doubling; the limit test above keeps it from wrapping.
  if (RangesOverlap(Destination, DestinationMax * 2, Source, (SourceLength + 1) * 2)) return EFI_ACCESS_DENIED;
  CHAR16 *Tail = Destination + DestinationLength;
  for (UINTN Index = 0; Index < SourceLength; Index++) WriteChar16(Tail + Index, ReadChar16(Source + Index));
  WriteChar16(Tail + SourceLength, 0);
  return EFI_SUCCESS;
}
