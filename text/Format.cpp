/*
 * Turns a format and its arguments into bounded, terminated text, or into the number of characters
 * that text would need. The public entry points differ only in character widths and in how they
 * state the capacity; they all hand over to FormatEngine, which refuses bad arguments before it
 * touches the buffer. Output goes through a small Output record that PutChar and PutRepeated
 * update, so writing and counting share one parsing path. GUIDs, times and unnamed status codes
 * call back into the engine through FormatWithFlags with a fixed layout, and the result is then
 * padded like an ordinary string.
 */
#include "text/Format.h"

#include "text/Memory.h"
#include "text/Strings.h"

// One pass over the format: each element (a plain character, a line end or a
// directive) is turned into either a string or the digits of a number, then
// put out with its width and precision. Numbers, GUIDs, times and unnamed
// status codes are rendered in a 38-character scratch area on the stack;
// nothing is allocated and no state survives the call.

namespace {

// The longest content is a GUID: 36 characters plus the terminator. A 64-bit decimal needs at most
// 20 digits, and commas and signs are never stored here. A longer layout would need a larger size.
constexpr UINTN ScratchSize = 38;
constexpr UINTN MaxUintn = ~(UINTN)0;

const CHAR8 HexDigitTable[] = "0123456789ABCDEF";
const CHAR8 NullStringText[] = "<null string>";
const CHAR8 NullGuidText[] = "<null guid>";
const CHAR8 NullTimeText[] = "<null time>";
// The first three fields are passed as little-endian numbers, the last eight bytes in memory
// order, so leading bytes 61 DF E4 8B print as 8BE4DF61.
const CHAR8 GuidLayout[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
const CHAR8 TimeLayout[] = "%02d/%02d/%04d  %02d:%02d";
const CHAR8 StatusFallbackLayout[] = "%08X";
const CHAR8 LineEndText[] = "\r\n";
const CHAR8 CarriageReturnText[] = "\r";
const CHAR8 EmptyText[] = "";

// Entries 0..5: the warnings 0..5; entries 6..38: the errors 1..33.
const CHAR8 *const StatusTextTable[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};
static_assert(sizeof(StatusTextTable) / sizeof(StatusTextTable[0]) == 39, "six warnings and 33 errors");

// Per-directive attributes.
enum : UINT32 {
  // Flags are collected until the conversion character arrives. AttrPrecision is not cleared
  // within a directive, so once a '.' is seen, later digits or '*' set the precision and no longer
  // the width.
  AttrLeft = 0x1,
  AttrSign = 0x2,
  AttrBlank = 0x4,
  AttrComma = 0x8,
  AttrLong = 0x10,
  AttrZero = 0x20,
  AttrHex = 0x40,
  AttrUnsigned = 0x80,
  AttrWidth = 0x100,
  AttrPrecision = 0x200,
};

// Strings and texts may lie at any address, CHAR16 ones at odd ones too.
inline UINT16 ReadUnit(const VOID *Text, UINTN Index, UINTN Width) {
  // Bytes are widened without a sign, so a CHAR8 above 0x7F stays in 0x80..0xFF.
  if (Width == 1) return ((const UINT8 *)Text)[Index];
  UINT16 Value;
  __builtin_memcpy_inline(&Value, (const UINT8 *)Text + Index * 2, 2);
  return Value;
}

// While writing, Position moves from the buffer's start towards End in steps of CharSize and never
// passes it, which keeps room for the terminator. While counting, Position does not move and only
// Counted grows.
struct Output {
  UINT8 *Position;  // NULL when only counting into Counted with no buffer
  UINT8 *End;       // the terminator's slot
  UINTN CharSize;   // 1 or 2 bytes per output character
  BOOLEAN CountOnly;
  UINTN Counted;
};

// Counts and widths stop at the largest UINTN instead of wrapping, so a
// count-only answer never comes out smaller than the text it stands for.
inline UINTN SaturatingAdd(UINTN A, UINTN B) { return A > MaxUintn - B ? MaxUintn : A + B; }

inline void PutChar(Output *Out, UINT16 Character) {
  if (Out->CountOnly) {
    Out->Counted = SaturatingAdd(Out->Counted, 1);
    return;
  }
  // A full buffer drops the character silently, so callers need no check of their own.
  if (Out->Position >= Out->End) return;
  if (Out->CharSize == 1) {
    *Out->Position = (UINT8)Character;
  } else {
    __builtin_memcpy_inline(Out->Position, &Character, 2);
  }
  Out->Position += Out->CharSize;
}

void PutRepeated(Output *Out, UINT16 Character, UINTN Times) {
  if (Out->CountOnly) {
    // The whole run is added in one step; a loop would not finish in practice for a width near the
    // largest UINTN.
    Out->Counted = SaturatingAdd(Out->Counted, Times);
    return;
  }
  for (; Times != 0 && Out->Position < Out->End; Times--) PutChar(Out, Character);
}

// Characters before the terminator, looking at no more than Limit of them.
UINTN TextLength(const VOID *Text, UINTN Width, UINTN Limit) {
  // Limit is tested before the unit is read, so a string with a precision needs no terminator:
  // "%.4a" looks at four bytes at most.
  UINTN Length = 0;
  while (Length < Limit && ReadUnit(Text, Length, Width) != 0) Length++;
  return Length;
}

// A line feed or carriage return in the format, with a partner character
// directly after it consumed: "\n", "\n\r" and "\r\n" all give "\r\n".
const CHAR8 *LineEnd(UINT16 Character, const VOID *Format, UINTN *Index, UINTN FormatWidth) {
  // Index already stands behind Character, so this read reaches the format's terminator at the
  // latest. The partner is skipped here so that the main loop does not turn it into a second line
  // end.
  UINT16 Next = ReadUnit(Format, *Index, FormatWidth);
  if (Character == '\n') {
    if (Next == '\r') (*Index)++;
    return LineEndText;
  }
  if (Next == '\n') {
    (*Index)++;
    return LineEndText;
  }
  return CarriageReturnText;
}

// Returns NULL for a code without a name, which the caller prints as hexadecimal. Errors start at
// table entry 6, so error 2 is found at 2 + 5 = 7, "Invalid Parameter". Error 0 and warnings above
// 5 have no entry.
const CHAR8 *StatusText(EFI_STATUS Status) {
  UINT64 Value = Status & ~EFI_ERROR_BIT;
  if ((Status & EFI_ERROR_BIT) == 0) {
    if (Value <= 5) return StatusTextTable[Value];
  } else if (Value >= 1 && Value <= 33) {
    return StatusTextTable[Value + 5];
  }
  return nullptr;
}

}  // namespace

UINTN FormatEngine(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, va_list Arguments) {
  const BOOLEAN CountOnly = (Flags & FormatCountOnly) != 0;
  const BOOLEAN OutputUcs2 = (Flags & FormatOutputUcs2) != 0;
  const BOOLEAN InputUcs2 = (Flags & FormatInputUcs2) != 0;

  if (BufferSize != 0 && !CountOnly && Buffer == nullptr) return 0;
  if (Format == nullptr && (BufferSize != 0 || CountOnly)) return 0;
  if (OutputUcs2) {
    // A limit of zero switches the check off. The capacity is compared in output characters, and
    // one equal to the limit is accepted.
    if (Ucs2StringLimit != 0 && BufferSize > Ucs2StringLimit) return 0;
  } else {
    if (AsciiStringLimit != 0 && BufferSize > AsciiStringLimit) return 0;
  }
  if (InputUcs2) {
    // Measuring one character past the limit is enough to tell a format of exactly the limit's
    // length, which is accepted, from a longer one, without scanning further.
    if (Ucs2StringLimit != 0 && Ucs2LengthMax((const CHAR16 *)Format, (UINTN)Ucs2StringLimit + 1) > Ucs2StringLimit) {
      return 0;
    }
  } else {
    if (AsciiStringLimit != 0 &&
        AsciiLengthMax((const CHAR8 *)Format, (UINTN)AsciiStringLimit + 1) > AsciiStringLimit) {
      return 0;
    }
  }
  // Without capacity there is no slot even for the terminator, so only counting goes on. Clearing
  // Buffer makes Position NULL, which switches off the full-buffer test in the main loop.
  if (BufferSize == 0) {
    if (!CountOnly) return 0;
    Buffer = nullptr;
  }

  Output Out;
  Out.CharSize = OutputUcs2 ? 2 : 1;
  Out.Position = (UINT8 *)Buffer;
  // BufferSize is at least 1 whenever Buffer is set, so the subtraction cannot wrap. Eight CHAR16
  // characters put End 14 bytes in, leaving the last two for the terminator.
  Out.End = Buffer == nullptr ? nullptr : (UINT8 *)Buffer + (BufferSize - 1) * Out.CharSize;
  Out.CountOnly = CountOnly;
  Out.Counted = 0;

  const UINTN FormatWidth = InputUcs2 ? 2 : 1;
  CHAR8 Scratch[ScratchSize];
  // The caller's list stays as it was, whatever the ABI's va_list is.
  va_list Args;
  va_copy(Args, Arguments);

  // Plain characters go out byte by byte without the general path.
  const BOOLEAN PlainBytes = !CountOnly && !OutputUcs2 && !InputUcs2;
  UINTN Index = 0;
  for (;;) {
    UINT16 Character = ReadUnit(Format, Index, FormatWidth);
    if (Character == 0) break;
    // Tested before each element, so arguments of directives behind a full buffer are never
    // fetched or followed. When counting with a buffer Position stays put, so this ends the loop
    // only for a capacity of 1.
    if (Out.Position != nullptr && Out.Position >= Out.End) break;
    if (PlainBytes) {
      // A run of plain characters from a byte format into a byte buffer: one
      // store each, until the run, the format or the room ends.
      while (Character != '%' && Character != '\n' && Character != '\r') {
        *Out.Position++ = (UINT8)Character;
        Character = ((const UINT8 *)Format)[++Index];
        if (Character == 0 || Out.Position >= Out.End) break;
      }
      if (Character == 0 || Out.Position >= Out.End) break;
    }
    // The byte run above leaves Index on the character that stopped it, so both paths step over
    // Character here.
    Index++;
    // A plain character is an element of one character with nothing to pad.
    if (Character != '%' && Character != '\n' && Character != '\r') {
      PutChar(&Out, Character);
      continue;
    }

    UINT32 Attributes = 0;
    UINTN Width = 0;
    // One is the minimum number of digits, and it also holds for a '.' without a number: "%.a"
    // prints one character. For "%c" with a zero character, the empty text is padded to one space.
    UINTN Precision = 1;
    UINT16 Prefix = 0;

    // The element: a string of TextWidth-byte units, or DigitCount digits
    // held least significant first in Scratch.
    const VOID *Text = nullptr;
    UINTN TextWidth = 1;
    BOOLEAN IsNumber = FALSE;
    UINTN DigitCount = 0;
    UINTN Count = 0;
    CHAR16 Single[2] = {0, 0};

    if (Character != '%') {
      Text = LineEnd(Character, Format, &Index, FormatWidth);
    } else {
      BOOLEAN Done = FALSE;
      // Flags, widths and precisions may come in any order and repeat, and the last number wins:
      // "%5-3d" is left-justified in a width of 3.
      while (!Done) {
        Character = ReadUnit(Format, Index, FormatWidth);
        if (Character == 0) {
          // The format ends inside the directive: an empty text, padded to a
          // given width; the main loop then finds the end of the format.
          Text = EmptyText;
          Precision = 0;
          break;
        }
        Index++;
        switch (Character) {
          case '-':
            Attributes |= AttrLeft;
            break;
          case '+':
            Attributes |= AttrSign;
            break;
          case ' ':
            Attributes |= AttrBlank;
            break;
          case ',':
            Attributes |= AttrComma;
            break;
          case 'l':
          case 'L':
            Attributes |= AttrLong;
            break;
          case '.':
            Attributes |= AttrPrecision;
            break;
          case '*': {
            // The argument is fetched as a full UINTN, so callers must pass that type and not an
            // int. It has no sign; a negative width does not mean left-justified.
            UINTN Value = va_arg(Args, UINTN);
            if ((Attributes & AttrPrecision) != 0) {
              Precision = Value;
            } else {
              Width = Value;
              Attributes |= AttrWidth;
            }
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9': {
            // Only a '0' that starts a number asks for zero fill. The zero in "10" is consumed by
            // the loop below, and one after '.' belongs to the precision.
            if (Character == '0' && (Attributes & AttrPrecision) == 0) Attributes |= AttrZero;
            UINTN Value = (UINTN)(Character - '0');
            for (;;) {
              UINT16 Next = ReadUnit(Format, Index, FormatWidth);
              if (Next < '0' || Next > '9') break;
              UINTN Digit = (UINTN)(Next - '0');
              // Tests before multiplying, so nothing wraps: with a 64-bit UINTN,
              // 18446744073709551615 is still computed exactly, while a final 6 instead of 5 gives
              // the maximum. Further digits then keep it there.
              Value = Value > (MaxUintn - Digit) / 10 ? MaxUintn : Value * 10 + Digit;
              Index++;
            }
            if ((Attributes & AttrPrecision) != 0) {
              Precision = Value;
            } else {
              Width = Value;
              Attributes |= AttrWidth;
            }
            break;
          }
          case 'a': {
            const CHAR8 *String = va_arg(Args, const CHAR8 *);
            Text = String != nullptr ? (const VOID *)String : NullStringText;
            // Without this the default precision of 1 would pad an empty string to one space.
            if ((Attributes & AttrPrecision) == 0) Precision = 0;
            Done = TRUE;
            break;
          }
          case 's':
          case 'S': {
            const CHAR16 *String = va_arg(Args, const CHAR16 *);
            if (String != nullptr) {
              Text = String;
              TextWidth = 2;
            } else {
              Text = NullStringText;
            }
            if ((Attributes & AttrPrecision) == 0) Precision = 0;
            Done = TRUE;
            break;
          }
          case 'c':
            Single[0] = (CHAR16)(va_arg(Args, int) & 0xFFFF);
            Text = Single;
            TextWidth = 2;
            Done = TRUE;
            break;
          case 'g': {
            const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
            if (Guid == nullptr) {
              Text = NullGuidText;
            } else {
              const UINT8 *Bytes = (const UINT8 *)Guid;
              // The nested call has its own argument list and uses only number directives, so it
              // goes no deeper. Reading the GUID by bytes puts no alignment demand on the caller's
              // pointer.
              FormatWithFlags(Scratch, ScratchSize, 0, GuidLayout, LoadUint32(Bytes), LoadUint16(Bytes + 4),
                              LoadUint16(Bytes + 6), Bytes[8], Bytes[9], Bytes[10], Bytes[11], Bytes[12], Bytes[13],
                              Bytes[14], Bytes[15]);
              Text = Scratch;
            }
            Done = TRUE;
            break;
          }
          case 't': {
            const EFI_TIME *Time = va_arg(Args, const EFI_TIME *);
            if (Time == nullptr) {
              Text = NullTimeText;
            } else {
              const UINT8 *Bytes = (const UINT8 *)Time;
              // Even out-of-range fields fit the scratch area: three digits for each byte and five
              // for the year make 22 characters.
              FormatWithFlags(Scratch, ScratchSize, 0, TimeLayout, Bytes[offsetof(EFI_TIME, Month)],
                              Bytes[offsetof(EFI_TIME, Day)], LoadUint16(Bytes + offsetof(EFI_TIME, Year)),
                              Bytes[offsetof(EFI_TIME, Hour)], Bytes[offsetof(EFI_TIME, Minute)]);
              Text = Scratch;
            }
            Done = TRUE;
            break;
          }
          case 'r': {
            EFI_STATUS Status = va_arg(Args, EFI_STATUS);
            Text = StatusText(Status);
            if (Text == nullptr) {
              // Only the low 32 bits are shown, so the error bit is lost: error 34 prints as
              // 00000022.
              FormatWithFlags(Scratch, ScratchSize, 0, StatusFallbackLayout, (UINT32)Status);
              Text = Scratch;
            }
            Done = TRUE;
            break;
          }
          case '\n':
          case '\r':
            Text = LineEnd(Character, Format, &Index, FormatWidth);
            Done = TRUE;
            break;
          case 'd':
          case 'u':
          case 'x':
          case 'X':
          case 'p': {
            UINT64 Value;
            if (Character == 'p') {
              // Pointers take no sign or blank. Zero fill takes effect only with a width: "%16p"
              // gives 16 digits, "%p" just the significant ones.
              Attributes &= ~(UINT32)(AttrSign | AttrBlank | AttrZero);
              Attributes |= AttrLong | AttrZero | AttrHex;
              Value = (UINT64)(UINTN)va_arg(Args, const VOID *);
            } else {
              if (Character == 'u') {
                Attributes &= ~(UINT32)AttrSign;
                Attributes |= AttrUnsigned;
              } else if (Character == 'x') {
                Attributes |= AttrHex;
              } else if (Character == 'X') {
                Attributes |= AttrHex | AttrZero;
              }
              if ((Attributes & AttrLong) != 0) {
                Value = va_arg(Args, UINT64);
              } else {
                // Sign extension lets one 64-bit sign test serve both sizes. Hexadecimal and
                // unsigned output cut the value back to 32 bits below, so -1 prints as FFFFFFFF
                // under "%x".
                Value = (UINT64)(INT64)va_arg(Args, int);
              }
            }
            if ((Attributes & AttrSign) != 0) {
              Prefix = '+';
            } else if ((Attributes & AttrBlank) != 0) {
              Prefix = ' ';
            }
            UINT32 Radix;
            if ((Attributes & AttrHex) != 0) {
              Radix = 16;
              Attributes &= ~(UINT32)AttrComma;
              if ((Attributes & AttrLong) == 0 && (INT64)Value < 0) Value &= 0xFFFFFFFF;
            } else {
              Radix = 10;
              if ((Attributes & AttrComma) != 0) {
                // Fill zeros would not be grouped, so a comma cancels both zero fill and a given
                // precision: "%,.5d" with 12 prints "12".
                Attributes &= ~(UINT32)AttrZero;
                Precision = 1;
              }
              if ((Attributes & AttrUnsigned) == 0) {
                if ((INT64)Value < 0) {
                  Prefix = '-';
                  // Unsigned negation is also right for the smallest INT64, whose magnitude has no
                  // signed 64-bit form.
                  Value = 0 - Value;
                }
              } else if ((Attributes & AttrLong) == 0) {
                Value &= 0xFFFFFFFF;
              }
            }
            // Saved now because the digit loops shift or divide Value down to zero.
            const BOOLEAN IsZero = Value == 0;
            // Hexadecimal digits by shifts, decimal ones by a division by
            // the constant 10 (a multiplication), never a divide instruction.
            if (Radix == 16) {
              do {
                Scratch[DigitCount++] = HexDigitTable[Value & 0xF];
                Value >>= 4;
              } while (Value != 0);
            } else {
              do {
                Scratch[DigitCount++] = HexDigitTable[Value % 10];
                Value /= 10;
              } while (Value != 0);
            }
            // An explicit precision of 0 prints no digits for the value 0, though a sign or width
            // still applies.
            if (IsZero && Precision == 0) DigitCount = 0;
            Count = DigitCount;
            // One comma for each full group behind the first digit: 7 digits give (7 - 1) / 3 = 2,
            // and 6 digits give 1.
            if ((Attributes & AttrComma) != 0 && DigitCount != 0) Count += (DigitCount - 1) / 3;
            if (Prefix != 0) {
              Count++;
              // The sign is part of Count, so the precision grows with it to keep the requested
              // digits: "%+.3d" with 5 has Count 2 and precision 4, hence two zeros and "+005".
              Precision = SaturatingAdd(Precision, 1);
            }
            // Zero fill turns the width into the precision, sign included: "%05d" with -42 has
            // Count 3, so two zeros follow the sign, "-0042". Left-justification or a precision
            // turns it off.
            if ((Attributes & (AttrWidth | AttrZero | AttrLeft | AttrPrecision)) == (AttrWidth | AttrZero)) {
              Precision = Width;
            }
            IsNumber = TRUE;
            Done = TRUE;
            break;
          }
          default:
            // Any other conversion character, '%' included, is itself.
            Single[0] = Character;
            Text = Single;
            TextWidth = 2;
            Done = TRUE;
            break;
        }
      }
    }

    // Element output: leading spaces to the width, the body padded to the
    // precision, trailing spaces when left-justified.
    if (!IsNumber) {
      // For strings the precision both cuts and pads: "%.2a" takes two characters of "hello",
      // while "%.10a" puts seven spaces before "abc".
      Count = TextLength(Text, TextWidth, (Attributes & AttrPrecision) != 0 ? Precision : MaxUintn);
    }
    // From here Precision is the body's full length and at least Count, so the unsigned
    // differences below cannot wrap.
    if (Precision < Count) Precision = Count;
    if ((Attributes & (AttrWidth | AttrLeft)) == AttrWidth && Width > Precision) {
      PutRepeated(&Out, ' ', Width - Precision);
    }
    if (IsNumber) {
      if (Prefix != 0) PutChar(&Out, Prefix);
      PutRepeated(&Out, '0', Precision - Count);
      const BOOLEAN Commas = (Attributes & AttrComma) != 0;
      // Digits before the first comma: 1 for seven digits, "1,234,567", and 3 for six, "123,456".
      UINTN Group = DigitCount % 3 == 0 ? 3 : DigitCount % 3;
      for (UINTN Digit = DigitCount; Digit != 0; Digit--) {
        PutChar(&Out, (UINT8)Scratch[Digit - 1]);
        // Digit 1 is the last one printed, so no comma follows it.
        if (Commas && Digit != 1 && --Group == 0) {
          PutChar(&Out, ',');
          Group = 3;
        }
      }
    } else {
      PutRepeated(&Out, ' ', Precision - Count);
      if (Out.CountOnly) {
        // Count is already known, so the text is not read a second time.
        Out.Counted = SaturatingAdd(Out.Counted, Count);
      } else {
        for (UINTN Unit = 0; Unit < Count && Out.Position < Out.End; Unit++) {
          PutChar(&Out, ReadUnit(Text, Unit, TextWidth));
        }
      }
    }
    if ((Attributes & (AttrWidth | AttrLeft)) == (AttrWidth | AttrLeft) && Width > Precision) {
      PutRepeated(&Out, ' ', Width - Precision);
    }
  }
  va_end(Args);

  if (CountOnly) return Out.Counted;
  // Position is at most End, so the terminator fits even when the text was cut. The checks at the
  // top ensure a buffer exists when writing.
  if (Out.CharSize == 1) {
    *Out.Position = 0;
  } else {
    const UINT16 Terminator = 0;
    __builtin_memcpy_inline(Out.Position, &Terminator, 2);
  }
  return (UINTN)(Out.Position - (UINT8 *)Buffer) / Out.CharSize;
}

UINTN AsciiFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = FormatEngine(Buffer, BufferSize, 0, Format, Arguments);
  va_end(Arguments);
  return Written;
}

UINTN Ucs2Format(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  // Halving turns bytes into characters: 7 bytes hold two characters and the terminator, while 1
  // byte becomes capacity 0 and is refused with nothing written.
  UINTN Written = FormatEngine(Buffer, BufferSize / 2, FormatOutputUcs2 | FormatInputUcs2, Format, Arguments);
  va_end(Arguments);
  return Written;
}

UINTN Ucs2FormatV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Arguments) {
  return FormatEngine(Buffer, BufferSize / 2, FormatOutputUcs2 | FormatInputUcs2, Format, Arguments);
}

UINTN Ucs2FormatCountV(const CHAR16 *Format, va_list Arguments) {
  // With no buffer there is no end to reach, so the whole format is counted.
  return FormatEngine(nullptr, 0, FormatCountOnly | FormatOutputUcs2 | FormatInputUcs2, Format, Arguments);
}

UINTN FormatWithFlags(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Written = FormatEngine(Buffer, BufferSize, Flags, Format, Arguments);
  va_end(Arguments);
  return Written;
}
