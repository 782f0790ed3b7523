// The reporter's own KCS exchanges with the machine's BMC, apart from the
// channel driver: requests the story gives (kcs=HEXBYTES, network function
// and LUN byte first), each sent through the IPMI KCS system interface at
// I/O base 0xCA2 (data at the base, status and command at base + 1) and its
// response read back, with the time-stamp counter read around every phase.
//
// What it reports serves two ends: the time a real BMC takes in each phase
// (the channel driver's timeouts must sit far above it), and what a BMC
// answers to a request (its completion code), seen from outside the driver.
#pragma once

#include "uefi/Base.h"
#include "vmtest/launcher/ResultText.h"

inline constexpr UINT16 KcsProbeBase = 0xCA2;
inline constexpr UINTN KcsProbeRequestCapacity = 4;
inline constexpr UINTN KcsProbeMessageCapacity = 40;

// Where an exchange ended. Every wait gives up after its limit.
enum KcsProbeEnd : UINT8 {
  KcsProbeDone = 0,
  KcsProbeNoDevice = 1,    // the status port read 0xFF before anything was written
  KcsProbeTimeout = 2,     // a wait passed its limit (Phase says which)
  KcsProbeStateError = 3,  // the interface was in a state the phase does not allow
  KcsProbeOverflow = 4,    // the response was longer than the capacity
};

// The phases, in the order of an exchange.
enum KcsProbePhase : UINT8 {
  KcsPhaseWriteStart = 0,  // WRITE_START written, until the BMC took it (input buffer empty)
  KcsPhaseWriteByte = 1,   // each request byte but the last, until taken
  KcsPhaseWriteEnd = 2,    // WRITE_END written, until taken
  KcsPhaseLastByte = 3,    // the last request byte written, until the first response byte is there:
                           // the BMC's whole work on the request
  KcsPhaseReadByte = 4,    // READ written for the next byte, until it (or the end) is there
  KcsPhaseIdle = 5,        // the last READ, until the interface is idle with its dummy byte
  KcsPhaseCount = 6,
};

struct KcsProbeExchange {
  KcsProbeEnd End;
  KcsProbePhase Phase;  // where it ended (the last phase entered)
  UINT8 FirstStatus;    // the status register before the exchange
  UINT8 LastStatus;     // the status register when it ended
  UINT64 MaxTicks[KcsPhaseCount];
  UINT64 TotalTicks;
  UINTN ResponseSize;
  UINT8 Response[KcsProbeMessageCapacity];
};

// Sends Request (Size bytes) and reads the response; LimitTicks bounds
// every single wait.
void KcsProbeRun(const UINT8 *Request, UINTN Size, UINT64 LimitTicks, KcsProbeExchange *Exchange);

// "kcs=END:PHASE:FIRST:LAST:T0,T1,T2,T3,T4,T5:TOTAL:RESPONSE" per exchange:
// end and phase in decimal, the two status bytes in hexadecimal, the longest
// wait of each phase and the whole exchange in ticks, the response bytes in
// hexadecimal.
void KcsProbePut(ResultText *Result, const KcsProbeExchange *Exchange);
