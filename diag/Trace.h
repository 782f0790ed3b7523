// Text messages to the platform's Trace Hub, encoded as MIPI SyS-T string
// messages on the driver's own trace channel (master TraceMasterNumber,
// channel TraceChannelNumber). Everything is set up on the first message;
// without a Trace Hub messages cost a little time and produce nothing.
#pragma once

#include "uefi/Base.h"

// Sends one string message with the low three bits of Severity. Length 0 sends
// Text inline: its first 24 bytes at most, ended by its 0 byte when shorter.
// Otherwise exactly Length bytes of Text are sent, no terminator needed.
// Always EFI_SUCCESS: the caller learns nothing about delivery.
EFI_STATUS TraceWriteString(UINT32 Severity, const CHAR8 *Text, UINT16 Length);
