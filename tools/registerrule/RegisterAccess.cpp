// A deliberately broken copy of the register operations, linked into an
// image of its own, on which the register rule check must fail: each
// routine breaks the rule in another way. Never part of the driver.
#include "services/RegisterAccess.h"

#include "hw/Hw.h"
#include "uefi/SystemTable.h"

// A fence where the barrier must be empty.
__attribute__((noinline)) void AccessBarrier(void) { __asm__ __volatile__("mfence" : : : "memory"); }

UINT32 PortIn32(UINT16 Port) { return HwPortRead32(Port); }
// Widened: a 32-bit OUT for a 16-bit port operation.
UINT16 PortOut16(UINT16 Port, UINT16 Value) {
  HwPortWrite32(Port, Value);
  return Value;
}
UINT8 PortOut8(UINT16 Port, UINT8 Value) {
  HwPortWrite8(Port, Value);
  return Value;
}

// No barrier after the access.
UINT16 MmioLoad16(UINT64 Address) {
  AccessBarrier();
  return HwMmioRead16((UINTN)Address);
}

// Widened: a 64-bit load for a 32-bit register.
UINT32 MmioLoad32(UINT64 Address) {
  AccessBarrier();
  UINT32 Value = (UINT32)HwMmioRead64((UINTN)Address);
  AccessBarrier();
  return Value;
}

// Split: two 16-bit stores between one pair of barriers.
UINT32 MmioStore32(UINT64 Address, UINT32 Value) {
  AccessBarrier();
  HwMmioWrite16((UINTN)Address, (UINT16)Value);
  HwMmioWrite16((UINTN)Address + 2, (UINT16)(Value >> 16));
  AccessBarrier();
  return Value;
}

// Load and store with no barrier between them.
UINT32 MmioModify32(UINT64 Address, UINT32 AndMask, UINT32 OrMask) {
  AccessBarrier();
  UINT32 Value = (HwMmioRead32((UINTN)Address) & AndMask) | OrMask;
  HwMmioWrite32((UINTN)Address, Value);
  AccessBarrier();
  return Value;
}

UINT64 PciExpressFunctionAddress(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return 0xE0000000ULL + (UINT32)(Bus << 20) + (UINT32)(Device << 15) + (UINT32)(Function << 12);
}

// No barriers at all.
UINT32 PciExpressRead32(UINT32 Offset) { return HwMmioRead32((UINTN)(0xE0000000ULL + Offset)); }
