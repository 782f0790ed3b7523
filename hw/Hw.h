// The hardware seam: every port, memory-mapped register and processor
// instruction the driver uses goes through these functions and nothing else.
//
// The target build links hw/target (real instructions); the host build links
// hw/host (simulated devices that tests script). No other code in the driver
// knows which build it is in.
#pragma once

#include "uefi/Base.h"

UINT8 HwPortRead8(UINT16 Port);
UINT16 HwPortRead16(UINT16 Port);
UINT32 HwPortRead32(UINT16 Port);
void HwPortWrite8(UINT16 Port, UINT8 Value);
void HwPortWrite16(UINT16 Port, UINT16 Value);
void HwPortWrite32(UINT16 Port, UINT32 Value);

// HwMmioRead8/16/32/64 and HwMmioWrite8/16/32/64: each build's own header
// (hw/target or hw/host on its include path). The target's are inline, so a
// register operation compiles to its one access between its barrier calls.
#include "HwMmio.h"

// RFLAGS (bit 9 is the interrupt-enable flag).
UINTN HwReadFlags(void);
void HwDisableInterrupts(void);
void HwEnableInterrupts(void);
void HwPause(void);
UINT64 HwReadTimestamp(void);
// CPUID with EAX = Leaf and ECX = SubLeaf; Registers receives EAX, EBX, ECX, EDX.
void HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]);
void HwWriteBackInvalidate(void);
void HwInvalidateCaches(void);
void HwFlushCacheLine(const volatile void *Address);

// Count eight-byte words: Pattern stored from Destination upwards (REP
// STOSQ), or copied from Source upwards, each word read before it is written
// (REP MOVSQ), so a destination below an overlapping source is copied right.
// The memory primitives move whole words with them: one instruction where a
// loop takes five a word.
void HwStoreWords(VOID *Destination, UINT64 Pattern, UINTN Count);
void HwCopyWords(VOID *Destination, const VOID *Source, UINTN Count);
