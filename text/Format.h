// The printf-like format engine: CHAR8 or CHAR16 format strings, CHAR8 or
// CHAR16 output into a caller's buffer, or a count of the characters the text
// needs. Never allocates. Hexadecimal digits are always upper case and a line
// feed becomes carriage return plus line feed.
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

// Control word bits of FormatEngine; all other bits are ignored.
inline constexpr UINTN FormatOutputUcs2 = 0x40;
inline constexpr UINTN FormatInputUcs2 = 0x100;
inline constexpr UINTN FormatCountOnly = 0x2000;

// BufferSize counts output characters, terminator included. Returns the
// characters written (terminator excluded), or with FormatCountOnly the
// characters the whole text needs; 0 when the arguments are refused.
// Arguments is read through a copy, so the caller's list is left as it was
// and can be passed again (to size a text, then write it).
UINTN FormatEngine(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, va_list Arguments);

// CHAR8 in, CHAR8 out; BufferSize in bytes.
UINTN AsciiFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
// CHAR16 in, CHAR16 out; BufferSize in bytes (an odd byte is dropped).
UINTN Ucs2Format(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN Ucs2FormatV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Arguments);
// Characters that Ucs2FormatV would produce, terminator excluded.
UINTN Ucs2FormatCountV(const CHAR16 *Format, va_list Arguments);
// Any control word; BufferSize in output characters.
UINTN FormatWithFlags(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, ...);
