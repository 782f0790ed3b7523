// CHAR8 and CHAR16 string operations: plain length, size and comparison, and
// bounded operations that measure within a capacity or report a status.
// Capacities (MaxSize, DestinationMax) count characters, not bytes.
#pragma once

#include "uefi/Base.h"

// Longest string, in characters, that the bounded operations and the format
// engine accept. A limit of 0 would switch the test off.
inline constexpr UINT32 AsciiStringLimit = 1000000;
inline constexpr UINT32 Ucs2StringLimit = 1000000;

UINTN AsciiLength(const CHAR8 *String);
UINTN AsciiSize(const CHAR8 *String);
UINTN AsciiLengthMax(const CHAR8 *String, UINTN MaxSize);
INTN AsciiCompare(const CHAR8 *First, const CHAR8 *Second);
INTN AsciiCompareN(const CHAR8 *First, const CHAR8 *Second, UINTN Count);
CHAR8 *AsciiCopyN(CHAR8 *Destination, const CHAR8 *Source, UINTN Count);
EFI_STATUS AsciiCopyBounded(CHAR8 *Destination, UINTN DestinationMax, const CHAR8 *Source);
EFI_STATUS AsciiAppendBounded(CHAR8 *Destination, UINTN DestinationMax, const CHAR8 *Source);

UINTN Ucs2LengthMax(const CHAR16 *String, UINTN MaxSize);
UINTN Ucs2Size(const CHAR16 *String);
EFI_STATUS Ucs2AppendBounded(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source);
