// POST codes: one progress number sent to the POST-code port, CMOS register
// 0x73, the on-screen debug code and the Trace Hub, in that order.
//
// The one producer in this driver is flash part identification:
//
//     if (PostCodeOptionEnabled()) PostCodeWrite(0x41);
#pragma once

#include "uefi/Base.h"

// Emits Code and answers it unchanged. In order: a 16-bit write of its low 16
// bits to the POST-code port; its low 8 bits into CMOS register 0x73 (when the
// CMOS mirror is on); ShowDebugCode(Code); the trace line
// "TraceHub : POSTCODE=<XX>\r\n" with severity 2 (when tracing is on). Nothing
// is reported: each output absorbs its own failures.
UINT32 PostCodeWrite(UINT32 Code);

// TRUE when flash part identification is to emit POST code 0x41 (bit 3 of the
// PostCodeOptionMask build setting).
BOOLEAN PostCodeOptionEnabled(void);

// Writes Value to CMOS register Register (index written unchanged to
// IndexPort, then the value to DataPort) with maskable interrupts held off;
// interrupts come back on only if they were on at entry.
void CmosWriteQuiet(UINT8 IndexPort, UINT8 DataPort, UINT8 Register, UINT8 Value);
