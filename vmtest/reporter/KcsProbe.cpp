// The KCS transfer as the IPMI system interface defines it: the host writes
// WRITE_START to the command register, the request bytes to the data
// register, WRITE_END before the last byte; the BMC then turns the interface
// to READ and offers the response byte by byte, each fetched by writing READ
// to the data register, until it turns IDLE and offers one dummy byte.
// Every step waits for the input buffer to empty (the BMC took the byte) or
// the output buffer to fill, and clears a stale output byte as it goes.
#include "vmtest/reporter/KcsProbe.h"

#include "hw/Hw.h"

namespace {

constexpr UINT16 DataPort = KcsProbeBase;
constexpr UINT16 StatusPort = KcsProbeBase + 1;

constexpr UINT8 StatusOutputFull = 0x01;
constexpr UINT8 StatusInputFull = 0x02;
constexpr UINT8 StateMask = 0xC0;
constexpr UINT8 StateIdle = 0x00;
constexpr UINT8 StateRead = 0x40;
constexpr UINT8 StateWrite = 0x80;

constexpr UINT8 ControlWriteStart = 0x61;
constexpr UINT8 ControlWriteEnd = 0x62;
constexpr UINT8 ControlRead = 0x68;

struct Run {
  KcsProbeExchange *Exchange;
  UINT64 LimitTicks;
};

// Waits until (status & Mask) == Want; notes the wait's length for Phase.
BOOLEAN WaitStatus(Run *R, KcsProbePhase Phase, UINT8 Mask, UINT8 Want, UINT8 *Status) {
  R->Exchange->Phase = Phase;
  UINT64 Start = HwReadTimestamp();
  for (;;) {
    *Status = HwPortRead8(StatusPort);
    UINT64 Now = HwReadTimestamp();
    UINT64 Ticks = Now - Start;
    if ((*Status & Mask) == Want) {
      if (Ticks > R->Exchange->MaxTicks[Phase]) R->Exchange->MaxTicks[Phase] = Ticks;
      return TRUE;
    }
    if (Ticks > R->LimitTicks) {
      R->Exchange->End = KcsProbeTimeout;
      R->Exchange->LastStatus = *Status;
      return FALSE;
    }
    HwPause();
  }
}

BOOLEAN InState(Run *R, UINT8 Status, UINT8 State) {
  if ((Status & StateMask) == State) return TRUE;
  R->Exchange->End = KcsProbeStateError;
  R->Exchange->LastStatus = Status;
  return FALSE;
}

// After the BMC took a byte of the request: the interface must still be in
// WRITE; a byte it left in the output buffer is cleared.
BOOLEAN TakenInWrite(Run *R, KcsProbePhase Phase) {
  UINT8 Status = 0;
  if (!WaitStatus(R, Phase, StatusInputFull, 0, &Status)) return FALSE;
  if (!InState(R, Status, StateWrite)) return FALSE;
  if (Status & StatusOutputFull) (void)HwPortRead8(DataPort);
  return TRUE;
}

BOOLEAN Transfer(Run *R, const UINT8 *Request, UINTN Size) {
  KcsProbeExchange *E = R->Exchange;
  UINT8 Status = 0;
  if (!WaitStatus(R, KcsPhaseWriteStart, StatusInputFull, 0, &Status)) return FALSE;
  if (Status & StatusOutputFull) (void)HwPortRead8(DataPort);
  HwPortWrite8(StatusPort, ControlWriteStart);
  if (!TakenInWrite(R, KcsPhaseWriteStart)) return FALSE;
  for (UINTN Index = 0; Index + 1 < Size; Index++) {
    HwPortWrite8(DataPort, Request[Index]);
    if (!TakenInWrite(R, KcsPhaseWriteByte)) return FALSE;
  }
  HwPortWrite8(StatusPort, ControlWriteEnd);
  if (!TakenInWrite(R, KcsPhaseWriteEnd)) return FALSE;
  HwPortWrite8(DataPort, Request[Size - 1]);

  KcsProbePhase Phase = KcsPhaseLastByte;
  for (;;) {
    // The BMC works on the request (or the previous READ), then offers a byte.
    if (!WaitStatus(R, Phase, StatusInputFull, 0, &Status)) return FALSE;
    UINT8 State = Status & StateMask;
    if (State == StateIdle) {
      if (!WaitStatus(R, KcsPhaseIdle, StatusOutputFull, StatusOutputFull, &Status)) return FALSE;
      (void)HwPortRead8(DataPort);
      E->LastStatus = HwPortRead8(StatusPort);
      return TRUE;
    }
    if (!InState(R, Status, StateRead)) return FALSE;
    if (!WaitStatus(R, Phase, StatusOutputFull, StatusOutputFull, &Status)) return FALSE;
    UINT8 Byte = HwPortRead8(DataPort);
    if (E->ResponseSize == KcsProbeMessageCapacity) {
      E->End = KcsProbeOverflow;
      return FALSE;
    }
    E->Response[E->ResponseSize++] = Byte;
    HwPortWrite8(DataPort, ControlRead);
    Phase = KcsPhaseReadByte;
  }
}

}  // namespace

void KcsProbeRun(const UINT8 *Request, UINTN Size, UINT64 LimitTicks, KcsProbeExchange *Exchange) {
  *Exchange = KcsProbeExchange{};
  Exchange->FirstStatus = HwPortRead8(StatusPort);
  Exchange->LastStatus = Exchange->FirstStatus;
  if (Exchange->FirstStatus == 0xFF) {
    Exchange->End = KcsProbeNoDevice;
    return;
  }
  if (Size == 0) {
    Exchange->End = KcsProbeStateError;
    return;
  }
  Run R = {Exchange, LimitTicks};
  UINT64 Start = HwReadTimestamp();
  if (Transfer(&R, Request, Size)) Exchange->End = KcsProbeDone;
  Exchange->TotalTicks = HwReadTimestamp() - Start;
}

void KcsProbePut(ResultText *Result, const KcsProbeExchange *Exchange) {
  ResultPutKey(Result, "kcs");
  ResultPutDecimal(Result, Exchange->End);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, Exchange->Phase);
  ResultPutChar(Result, ':');
  ResultPutHex(Result, Exchange->FirstStatus, 2);
  ResultPutChar(Result, ':');
  ResultPutHex(Result, Exchange->LastStatus, 2);
  ResultPutChar(Result, ':');
  for (UINTN Phase = 0; Phase < KcsPhaseCount; Phase++) {
    if (Phase != 0) ResultPutChar(Result, ',');
    ResultPutDecimal(Result, Exchange->MaxTicks[Phase]);
  }
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, Exchange->TotalTicks);
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, Exchange->Response, Exchange->ResponseSize);
}
