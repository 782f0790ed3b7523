/*
 * Each function hands its work to one Hw call and keeps no state; nothing here pairs interrupts
 * off with interrupts on, so that balance rests with the callers.
 */
#include "text/Cpu.h"

#include "hw/Hw.h"

UINT16 CpuReadFlags(void) { return (UINT16)HwReadFlags(); }
void CpuInterruptsOff(void) { HwDisableInterrupts(); }
void CpuInterruptsOn(void) { HwEnableInterrupts(); }
void CpuSpinWait(void) { HwPause(); }
UINT64 CpuReadTimestamp(void) { return HwReadTimestamp(); }

UINT32 CpuIdentify(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 Registers[4];
  // The array is read back as EAX, EBX, ECX, EDX, in that order.
  HwCpuid(Leaf, Leaf, Registers);
  if (Eax != nullptr) *Eax = Registers[0];
  if (Ebx != nullptr) *Ebx = Registers[1];
  if (Ecx != nullptr) *Ecx = Registers[2];
  if (Edx != nullptr) *Edx = Registers[3];
  return Leaf;
}

void CpuWriteBackInvalidate(void) { HwWriteBackInvalidate(); }
void CpuInvalidateCaches(void) { HwInvalidateCaches(); }
VOID *CpuFlushCacheLine(VOID *Address) {
  HwFlushCacheLine(Address);
  return Address;
}
