// The launcher's one machine-readable result line.
//
// The line is built as ASCII "key=value" fields separated by ';' and written
// to the console between two markers, followed by a CRC-32 of the fields, so
// that the harness can find it in the firmware's console output and tell a
// damaged line from a good one. Only letters, digits and ":;=,-_" appear
// between the markers; the harness drops line breaks and terminal escape
// sequences that the firmware's console may insert.
#pragma once

#include "uefi/SystemTable.h"

struct ResultText {
  CHAR8 Data[65536];  // both string lists read back take most of it
  UINTN Length;
  BOOLEAN Overflow;  // some field did not fit; the line reports it
};

void ResultPutText(ResultText *Result, const CHAR8 *Text);
void ResultPutChar(ResultText *Result, CHAR8 Character);
// Upper-case hexadecimal with exactly Digits digits (1 to 16).
void ResultPutHex(ResultText *Result, UINT64 Value, UINTN Digits);
void ResultPutDecimal(ResultText *Result, UINT64 Value);
// Two hexadecimal digits per byte, no separators.
void ResultPutBytes(ResultText *Result, const VOID *Bytes, UINTN Length);
// Starts a new field: ';' (except for the first field), Key and '='.
void ResultPutKey(ResultText *Result, const CHAR8 *Key);

// Writes the whole line through ConOut: marker, fields, ";crc=XXXXXXXX",
// end marker. The CRC is the firmware's CalculateCrc32 of the field bytes.
void ResultEmit(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *StartMarker, const CHAR8 *EndMarker);
