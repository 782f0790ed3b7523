/*
 * Sends one progress code to the port, the optional CMOS copy, the screen and the optional trace
 * line, in that order, so the earlier outputs are done before the slower ones start.
 */
#include "diag/PostCode.h"

#include "diag/DebugCode.h"
#include "diag/Trace.h"
#include "platform/Settings.h"
#include "services/RegisterAccess.h"
#include "text/Cpu.h"
#include "text/Format.h"

namespace {
constexpr UINT8 CmosIndexPort = 0x70;
constexpr UINT8 CmosDataPort = 0x71;
// Bit 7 clear: the index is written as it is, NMI left enabled.
constexpr UINT8 CmosPostCodeRegister = 0x73;
constexpr UINT16 InterruptEnableFlag = 0x200;
constexpr UINT32 PostCodeTraceSeverity = 2;
constexpr UINTN PostCodeLineSize = 200;
}  // namespace

void CmosWriteQuiet(UINT8 IndexPort, UINT8 DataPort, UINT8 Register, UINT8 Value) {
  UINT16 Flags = CpuReadFlags();
  // The index and data writes are a pair: an interrupt handler that selected another register
  // between them would redirect the value.
  CpuInterruptsOff();
  PortOut8(IndexPort, Register);
  PortOut8(DataPort, Value);
  if (Flags & InterruptEnableFlag) CpuInterruptsOn();
}

BOOLEAN PostCodeOptionEnabled(void) { return (PostCodeOptionMask & 0x08) != 0; }

UINT32 PostCodeWrite(UINT32 Code) {
  PortOut16(PostCodePort, (UINT16)Code);
  if (PostCodeCmosMirrorEnabled) CmosWriteQuiet(CmosIndexPort, CmosDataPort, CmosPostCodeRegister, (UINT8)Code);
  ShowDebugCode(Code);
  if (PostCodeTraceEnabled) {
    CHAR8 Line[PostCodeLineSize];
    // Code 0x41 gives 26 characters, and that count becomes the message length.
    UINTN Count = AsciiFormat(Line, sizeof(Line), "TraceHub : POSTCODE=<%02x>\n\r", Code);
    TraceWriteString(PostCodeTraceSeverity, Line, (UINT16)Count);
  }
  return Code;
}
