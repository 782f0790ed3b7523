// The host side of the IPMI KCS (keyboard controller style) system
// interface: one request written to the BMC and its response read back,
// through the data register at Base and the status/command register at
// Base + 1, with every wait bounded.
//
// Each wait for a byte (taken by the BMC, or offered by it) may spend at most
// KcsByteTimeoutMicroseconds in Stall, the wait for the BMC's work on a
// request (last request byte to first response byte) at most
// KcsResponseTimeoutMicroseconds, and all waits of one boot together at
// most KcsBootBudgetMicroseconds; the status register is read once more
// after each Stall, so a wait reads it at most (its time /
// KcsPollIntervalMicroseconds + 1) times.
#pragma once

#include "uefi/Base.h"

// Status register (Base + 1, read).
inline constexpr UINT8 KcsStatusObf = 0x01;      // output buffer full: the BMC wrote the data register
inline constexpr UINT8 KcsStatusIbf = 0x02;      // input buffer full: the BMC has not taken the host's byte yet
inline constexpr UINT8 KcsStatusSmsAtn = 0x04;   // the BMC has a message or event for system software
inline constexpr UINT8 KcsStatusCommand = 0x08;  // C/D: the last host write went to the command register
inline constexpr UINT8 KcsStatusStateShift = 6;
enum KcsState : UINT8 { KcsStateIdle = 0, KcsStateRead = 1, KcsStateWrite = 2, KcsStateError = 3 };
inline KcsState KcsStateOf(UINT8 Status) { return (KcsState)(Status >> KcsStatusStateShift); }

// Control codes: WRITE_START, WRITE_END and GET_STATUS/ABORT go to the
// command register, READ to the data register.
inline constexpr UINT8 KcsGetStatusAbort = 0x60;
inline constexpr UINT8 KcsWriteStart = 0x61;
inline constexpr UINT8 KcsWriteEnd = 0x62;
inline constexpr UINT8 KcsRead = 0x68;

// KCS interface status codes (what the error exit reads back).
inline constexpr UINT8 KcsCodeNoError = 0x00;
inline constexpr UINT8 KcsCodeAborted = 0x01;
inline constexpr UINT8 KcsCodeIllegalControl = 0x02;
inline constexpr UINT8 KcsCodeLengthError = 0x06;
inline constexpr UINT8 KcsCodeUnspecified = 0xFF;

// The pause between two readings of the status register while waiting.
inline constexpr UINT32 KcsPollIntervalMicroseconds = 10;
// Attempts of the error exit before the interface counts as hung.
inline constexpr UINT32 KcsErrorExitAttempts = 2;
// The longest response read back (network function to the last data byte).
inline constexpr UINTN KcsResponseCapacity = 40;

enum KcsResult : UINT8 {
  KcsOk,
  KcsNoDevice,     // the status register reads 0xFF: no KCS device at Base
  KcsTimeout,      // the BMC did not move within the phase timeout
  KcsBudgetSpent,  // the boot's wait budget is used up
  KcsStateFault,   // the interface went to ERROR or another unexpected state; the error exit brought it back to IDLE
  KcsOverlong,     // more response bytes than KcsResponseCapacity; the error exit brought it back to IDLE
  KcsHung,         // an error exit did not bring the interface back to IDLE
};

struct KcsTransferResult {
  KcsResult Result;
  UINTN ResponseLength;   // bytes of the response (KcsOk only)
  BOOLEAN ErrorCodeRead;  // an error exit ran and read the interface's status code
  UINT8 ErrorCode;
};

// True when the status register answers (a KCS device decodes Base + 1).
BOOLEAN KcsPresent(UINT16 Base);
// Writes Request (RequestLength >= 1 bytes) and reads the response into
// Response (KcsResponseCapacity bytes). On a state fault or an overlong
// response the error exit runs (at most KcsErrorExitAttempts times); after
// a timeout, a spent budget or no device nothing more is written.
KcsTransferResult KcsTransfer(UINT16 Base, const UINT8 *Request, UINTN RequestLength, UINT8 *Response);
// Microseconds of Stall all transfers of this boot have spent.
UINT32 KcsWaitedMicroseconds(void);
