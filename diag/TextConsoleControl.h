// The platform's text console control protocol, installed by the platform's
// console driver. This driver calls one member, SwitchTextConsole, which sits
// at byte offset 1164 of the interface (not on an 8-byte boundary, so the
// layout is packed). What the switch does is the platform's business.
#pragma once

#include "uefi/Protocols.h"

inline constexpr EFI_GUID TextConsoleControlProtocolGuid = {
    0x754F7701, 0x3C51, 0x4F73, {0x8F, 0xEF, 0x31, 0x4F, 0xDF, 0xA6, 0xDC, 0x5B}};

// TextOut is a text output instance; Enable TRUE switches the platform's text
// console on, FALSE back off. The result is not examined.
typedef EFI_STATUS(EFIAPI *TEXT_CONSOLE_CONTROL_SWITCH)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut, BOOLEAN Enable);

#pragma pack(push, 1)
struct TEXT_CONSOLE_CONTROL_PROTOCOL {
  UINT8 OtherMembers[1164];  // the platform's other members and data, never used here
  TEXT_CONSOLE_CONTROL_SWITCH SwitchTextConsole;
};
#pragma pack(pop)
static_assert(offsetof(TEXT_CONSOLE_CONTROL_PROTOCOL, SwitchTextConsole) == 1164, "SwitchTextConsole offset");
static_assert(sizeof(TEXT_CONSOLE_CONTROL_PROTOCOL) == 1172, "text console control layout");
