/*
 * Builds the result line in a fixed buffer and writes it to the console in one go. All appending
 * ends in ResultPutChar, the one place that checks for room; when the buffer is full, characters
 * are dropped and Overflow stays set. ResultEmit comes last, and the ResultText must start out
 * zeroed.
 */
#include "vmtest/launcher/ResultText.h"

#include "uefi/Protocols.h"

void ResultPutChar(ResultText *Result, CHAR8 Character) {
  if (Result->Length + 1 >= sizeof(Result->Data)) {
    Result->Overflow = TRUE;
    return;
  }
  Result->Data[Result->Length++] = Character;
}

void ResultPutText(ResultText *Result, const CHAR8 *Text) {
  while (*Text != 0) ResultPutChar(Result, *Text++);
}

void ResultPutHex(ResultText *Result, UINT64 Value, UINTN Digits) {
  static const CHAR8 HexDigits[] = "0123456789ABCDEF";
  // Any other count falls back to 16, which keeps the shift below at 60 bits or less.
  if (Digits == 0 || Digits > 16) Digits = 16;
  for (UINTN Index = Digits; Index-- != 0;) ResultPutChar(Result, HexDigits[(Value >> (Index * 4)) & 0xF]);
}

void ResultPutDecimal(ResultText *Result, UINT64 Value) {
  // The largest UINT64 has 20 digits. They are produced lowest first and put in reverse; the do
  // loop makes 0 print as "0".
  CHAR8 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) ResultPutChar(Result, Digits[--Count]);
}

void ResultPutBytes(ResultText *Result, const VOID *Bytes, UINTN Length) {
  const UINT8 *Byte = (const UINT8 *)Bytes;
  for (UINTN Index = 0; Index < Length; Index++) ResultPutHex(Result, Byte[Index], 2);
}

void ResultPutKey(ResultText *Result, const CHAR8 *Key) {
  if (Result->Length != 0) ResultPutChar(Result, ';');
  ResultPutText(Result, Key);
  ResultPutChar(Result, '=');
}

namespace {

// Writes ASCII text through ConOut in short pieces.
void WriteConsole(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Text, UINTN Length) {
  CHAR16 Piece[129];
  while (Length != 0) {
    UINTN Count = Length < 128 ? Length : 128;
    // Going through UINT8 keeps a character above 0x7F from being sign-extended.
    for (UINTN Index = 0; Index < Count; Index++) Piece[Index] = (CHAR16)(UINT8)Text[Index];
    Piece[Count] = 0;
    SystemTable->ConOut->OutputString(SystemTable->ConOut, Piece);
    Text += Count;
    Length -= Count;
  }
}

UINTN TextLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

}  // namespace

void ResultEmit(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *StartMarker, const CHAR8 *EndMarker) {
  // Put before the CRC is taken, so the checksum covers this field as well.
  ResultPutKey(Result, "overflow");
  ResultPutDecimal(Result, Result->Overflow ? 1 : 0);
  UINT32 Crc = 0;
  SystemTable->BootServices->CalculateCrc32(Result->Data, Result->Length, &Crc);
  static const CHAR8 HexDigits[] = "0123456789ABCDEF";
  // Five characters and eight digits, without a terminator. It is kept apart from Data, so the CRC
  // does not cover itself and needs no room in the buffer.
  CHAR8 Tail[13] = {';', 'c', 'r', 'c', '='};
  for (UINTN Index = 0; Index < 8; Index++) Tail[5 + Index] = HexDigits[(Crc >> ((7 - Index) * 4)) & 0xF];

  WriteConsole(SystemTable, "\r\n", 2);
  WriteConsole(SystemTable, StartMarker, TextLength(StartMarker));
  WriteConsole(SystemTable, Result->Data, Result->Length);
  WriteConsole(SystemTable, Tail, sizeof(Tail));
  WriteConsole(SystemTable, EndMarker, TextLength(EndMarker));
  WriteConsole(SystemTable, "\r\n", 2);
}
