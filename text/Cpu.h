// x86-64 processor primitives, reached through the hardware seam.
#pragma once

#include "uefi/Base.h"

// Low 16 bits of RFLAGS; bit 9 is the interrupt-enable flag.
UINT16 CpuReadFlags(void);
void CpuInterruptsOff(void);
void CpuInterruptsOn(void);
void CpuSpinWait(void);
UINT64 CpuReadTimestamp(void);
// CPUID with EAX = ECX = Leaf; each non-NULL output receives its register.
UINT32 CpuIdentify(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
void CpuWriteBackInvalidate(void);
void CpuInvalidateCaches(void);
VOID *CpuFlushCacheLine(VOID *Address);
