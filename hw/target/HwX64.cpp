// Real x86-64 instructions behind the hardware seam (target build).
#include "hw/Hw.h"

// Each function wraps one or two x86-64 instructions and keeps no state of its own. The volatile
// asm statements stop the compiler from dropping or merging accesses whose effect it cannot see.
// Port numbers go in DX, or as an immediate when constant and below 256.
UINT8 HwPortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT16 HwPortRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT32 HwPortRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
void HwPortWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
void HwPortWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
void HwPortWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

UINTN HwReadFlags(void) {
  UINTN Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}
// The memory clobber keeps the compiler from moving memory accesses across the switch, out of the
// interrupts-off region.
void HwDisableInterrupts(void) { __asm__ __volatile__("cli" : : : "memory"); }
void HwEnableInterrupts(void) { __asm__ __volatile__("sti" : : : "memory"); }
void HwPause(void) { __asm__ __volatile__("pause"); }
UINT64 HwReadTimestamp(void) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  // RDTSC splits the counter over EDX:EAX: High 1 and Low 2 give 0x100000002.
  return ((UINT64)High << 32) | Low;
}
void HwCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]), "=d"(Registers[3])
                       : "a"(Leaf), "c"(SubLeaf));
}
void HwWriteBackInvalidate(void) { __asm__ __volatile__("wbinvd" : : : "memory"); }
// Unlike WBINVD, INVD discards modified lines without writing them back, so data held only in the
// cache is lost.
void HwInvalidateCaches(void) { __asm__ __volatile__("invd" : : : "memory"); }
void HwFlushCacheLine(const volatile void *Address) {
  __asm__ __volatile__("clflush (%0)" : : "r"(Address) : "memory");
}

// Both calling conventions of x86-64 keep the direction flag clear on entry,
// so the string instructions run upwards.
void HwStoreWords(VOID *Destination, UINT64 Pattern, UINTN Count) {
  // Count is in 8-byte words: 4 fills 32 bytes, 0 writes nothing. The operands are read-write
  // because the instruction advances RDI and counts RCX down.
  __asm__ __volatile__("rep stosq" : "+D"(Destination), "+c"(Count) : "a"(Pattern) : "memory");
}

void HwCopyWords(VOID *Destination, const VOID *Source, UINTN Count) {
  // Copying upwards, a Destination that overlaps Source from above would overwrite words not yet
  // read.
  __asm__ __volatile__("rep movsq" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory");
}
