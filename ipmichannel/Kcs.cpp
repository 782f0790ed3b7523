#include "ipmichannel/Kcs.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "hw/Hw.h"
#include "platform/ChannelSettings.h"

namespace {

DRIVER_GLOBAL UINT32 BootWaitedMicroseconds;

// The interface, and the clock of the wait under way: the microseconds of
// Stall it has spent and may spend. While AwaitingResponse one clock spans
// every wait until the first response byte.
struct Phase {
  UINT16 Base;
  UINT32 Spent;
  UINT32 Limit;
  BOOLEAN AwaitingResponse;
};

UINT8 ReadStatus(const Phase &P) { return HwPortRead8((UINT16)(P.Base + 1)); }

// Waits until (status AND Mask) equals Want. With StopOnError a status in
// the ERROR state ends the wait at once (KcsOk, the status in *Status; the
// caller finds the state wrong). Every Stall is charged to the wait's clock
// and to the boot; one that fails is charged all the same, so the bound
// holds whatever the firmware's timer does.
KcsResult WaitFor(Phase &P, UINT8 Mask, UINT8 Want, BOOLEAN StopOnError, UINT8 *Status) {
  for (;;) {
    UINT8 Value = ReadStatus(P);
    if (Value == 0xFF) return KcsNoDevice;
    if ((Value & Mask) == Want || (StopOnError && KcsStateOf(Value) == KcsStateError)) {
      *Status = Value;
      return KcsOk;
    }
    if (P.Spent + KcsPollIntervalMicroseconds > P.Limit) return KcsTimeout;
    if (BootWaitedMicroseconds + KcsPollIntervalMicroseconds > KcsBootBudgetMicroseconds) return KcsBudgetSpent;
    TheBootServices->Stall(KcsPollIntervalMicroseconds);
    P.Spent += KcsPollIntervalMicroseconds;
    BootWaitedMicroseconds += KcsPollIntervalMicroseconds;
  }
}

// A byte's wait: a fresh clock of KcsByteTimeoutMicroseconds, unless the
// phase runs the response's clock (the BMC's work on the request, from the
// last request byte to the first response byte).
void StartByteWait(Phase &P) {
  if (P.AwaitingResponse) return;
  P.Spent = 0;
  P.Limit = KcsByteTimeoutMicroseconds;
}
KcsResult WaitInputTaken(Phase &P, UINT8 *Status) {
  StartByteWait(P);
  return WaitFor(P, KcsStatusIbf, 0, FALSE, Status);
}
KcsResult WaitOutput(Phase &P, UINT8 *Status) {
  StartByteWait(P);
  return WaitFor(P, KcsStatusObf, KcsStatusObf, TRUE, Status);
}

void WriteCommand(const Phase &P, UINT8 Value) { HwPortWrite8((UINT16)(P.Base + 1), Value); }
void WriteData(const Phase &P, UINT8 Value) { HwPortWrite8(P.Base, Value); }
UINT8 ReadData(const Phase &P) { return HwPortRead8(P.Base); }
// A byte the BMC left in the output buffer is read and dropped.
void ClearOutput(const Phase &P, UINT8 Status) {
  if (Status & KcsStatusObf) ReadData(P);
}

// Waits for the BMC to take the last byte and checks that it is in State.
// KcsStateFault when it is in another one.
KcsResult TakenIn(Phase &P, KcsState State, UINT8 *Status) {
  KcsResult Result = WaitInputTaken(P, Status);
  if (Result != KcsOk) return Result;
  return KcsStateOf(*Status) == State ? KcsOk : KcsStateFault;
}

KcsResult WritePhase(UINT16 Base, const UINT8 *Request, UINTN Length) {
  Phase P = {Base, 0, KcsByteTimeoutMicroseconds, FALSE};
  UINT8 Status = 0;
  KcsResult Result = WaitInputTaken(P, &Status);
  if (Result != KcsOk) return Result;
  ClearOutput(P, Status);
  WriteCommand(P, KcsWriteStart);
  for (UINTN Index = 0; Index < Length; Index++) {
    Result = TakenIn(P, KcsStateWrite, &Status);
    if (Result != KcsOk) return Result;
    ClearOutput(P, Status);
    if (Index + 1 == Length) {
      WriteCommand(P, KcsWriteEnd);
      Result = TakenIn(P, KcsStateWrite, &Status);
      if (Result != KcsOk) return Result;
      ClearOutput(P, Status);
    }
    WriteData(P, Request[Index]);
  }
  return KcsOk;
}

KcsResult ReadPhase(UINT16 Base, UINT8 *Response, UINTN *Length) {
  Phase P = {Base, 0, KcsResponseTimeoutMicroseconds, TRUE};
  UINT8 Status = 0;
  *Length = 0;
  for (;;) {
    KcsResult Result = WaitInputTaken(P, &Status);
    if (Result != KcsOk) return Result;
    if (KcsStateOf(Status) != KcsStateRead && KcsStateOf(Status) != KcsStateIdle) return KcsStateFault;
    Result = WaitOutput(P, &Status);
    if (Result != KcsOk) return Result;
    // The state that goes with the byte in the output buffer decides.
    KcsState State = KcsStateOf(Status);
    if (State != KcsStateRead && State != KcsStateIdle) return KcsStateFault;
    UINT8 Byte = ReadData(P);
    if (State == KcsStateIdle) return KcsOk;  // the byte was the closing dummy
    if (*Length == KcsResponseCapacity) return KcsOverlong;
    Response[(*Length)++] = Byte;
    P.AwaitingResponse = FALSE;  // the BMC's work is done: byte waits from here
    WriteData(P, KcsRead);
  }
}

// The error exit: GET_STATUS/ABORT, a 0 byte, the interface's status code in
// READ state, then READ and the closing dummy in IDLE state.
KcsResult ErrorExitOnce(UINT16 Base, UINT8 *Code) {
  Phase P = {Base, 0, KcsByteTimeoutMicroseconds, FALSE};
  UINT8 Status = 0;
  KcsResult Result = WaitInputTaken(P, &Status);
  if (Result != KcsOk) return Result;
  WriteCommand(P, KcsGetStatusAbort);
  Result = WaitInputTaken(P, &Status);
  if (Result != KcsOk) return Result;
  ClearOutput(P, Status);
  WriteData(P, 0x00);
  Result = TakenIn(P, KcsStateRead, &Status);
  if (Result != KcsOk) return Result;
  Result = WaitOutput(P, &Status);
  if (Result != KcsOk) return Result;
  if (KcsStateOf(Status) != KcsStateRead) return KcsStateFault;
  *Code = ReadData(P);
  WriteData(P, KcsRead);
  Result = TakenIn(P, KcsStateIdle, &Status);
  if (Result != KcsOk) return Result;
  Result = WaitOutput(P, &Status);
  if (Result != KcsOk) return Result;
  if (KcsStateOf(Status) != KcsStateIdle) return KcsStateFault;
  ReadData(P);
  return KcsOk;
}

// Brings the interface back to IDLE after Fault; Fault again when it came
// back, KcsHung when every attempt found a wrong state, or what ended an
// attempt (timeout, spent budget, no device).
KcsResult Recover(UINT16 Base, KcsResult Fault, KcsTransferResult *Out) {
  for (UINT32 Attempt = 0; Attempt < KcsErrorExitAttempts; Attempt++) {
    UINT8 Code = KcsCodeUnspecified;
    KcsResult Result = ErrorExitOnce(Base, &Code);
    if (Result == KcsOk) {
      Out->ErrorCodeRead = TRUE;
      Out->ErrorCode = Code;
      return Fault;
    }
    if (Result != KcsStateFault) return Result;
  }
  return KcsHung;
}

}  // namespace

BOOLEAN KcsPresent(UINT16 Base) { return HwPortRead8((UINT16)(Base + 1)) != 0xFF; }

KcsTransferResult KcsTransfer(UINT16 Base, const UINT8 *Request, UINTN RequestLength, UINT8 *Response) {
  KcsTransferResult Out = {KcsOk, 0, FALSE, 0};
  KcsResult Result = WritePhase(Base, Request, RequestLength);
  if (Result == KcsOk) Result = ReadPhase(Base, Response, &Out.ResponseLength);
  if (Result == KcsStateFault || Result == KcsOverlong) Result = Recover(Base, Result, &Out);
  Out.Result = Result;
  if (Result != KcsOk) Out.ResponseLength = 0;
  return Out;
}

UINT32 KcsWaitedMicroseconds(void) { return BootWaitedMicroseconds; }
