// The on-screen debug code: the latest POST code in the top right corner of
// the screen, "Debug code = XX".
//
// Its state lives in the volatile variable "K27DebugCode" only, read again at
// every call: missing (not armed in this boot), 0 (ended in this boot), any
// other value (on; bit 4 also switches the screen to 1024 x 768 graphics and
// 128 x 40 text before each code). The first POST code of a boot that finds
// the variable missing arms it with 0x11, provided the platform made the
// debug-code HOB and a text output device exists; the codes 0xFB and 0x34 end
// it until the next reset.
#pragma once

#include "uefi/Base.h"

// Only its presence counts; its data is not read.
inline constexpr EFI_GUID DebugCodeHobGuid = {
    0x2021C41A, 0xC0BD, 0x4B22, {0xA0, 0x20, 0x35, 0xC0, 0x94, 0xD3, 0xBF, 0x3A}};

inline constexpr CHAR16 DebugCodeVariableName[] = u"K27DebugCode";
inline constexpr EFI_GUID DebugCodeVariableGuid = {
    0x30FEF3A5, 0xBA29, 0x4767, {0x9F, 0x11, 0x7C, 0x7F, 0xD6, 0x06, 0xFF, 0xA6}};
// Boot-service and runtime access, not non-volatile: gone at the next reset.
inline constexpr UINT32 DebugCodeVariableAttributes = 0x6;

// DebugCodeFlags, the variable's one byte.
inline constexpr UINT8 DebugCodeOff = 0x00;
inline constexpr UINT8 DebugCodeArmedFlags = 0x11;
inline constexpr UINT8 DebugCodeSwitchModes = 0x10;

// The whole 32-bit code is compared: 0x1FB ends nothing.
inline constexpr UINT32 DebugCodeEndCodes[] = {0xFB, 0x34};

// Shows Code on the screen when the display is on (see above); always
// EFI_SUCCESS, nothing is reported.
EFI_STATUS ShowDebugCode(UINT32 Code);

// The two upper-case hexadecimal digits of bits 7-0 of Code, then a 0.
void DebugCodeDigits(UINT16 Code, CHAR16 Digits[3]);
