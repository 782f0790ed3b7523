/*
 * Routes the driver's register traffic to the Hw port and memory primitives. Each memory-mapped
 * load or store brackets its single hardware call with AccessBarrier, while port operations pass
 * straight through. MmioModify32 and PciExpressRead32 are built on those loads and stores, so they
 * get their barriers from them. Nothing is cached here: a load goes to the hardware on each call.
 */
#include "services/RegisterAccess.h"

#include "hw/Hw.h"
#include "platform/Settings.h"

// Empty and never inlined: a call the compiler must assume can read and write
// any memory, which pins each register access in program order.
__attribute__((noinline)) void AccessBarrier(void) { __asm__ __volatile__("" : : : "memory"); }

UINT32 PortIn32(UINT16 Port) { return HwPortRead32(Port); }

UINT16 PortOut16(UINT16 Port, UINT16 Value) {
  HwPortWrite16(Port, Value);
  return Value;
}

UINT8 PortOut8(UINT16 Port, UINT8 Value) {
  HwPortWrite8(Port, Value);
  return Value;
}

UINT16 MmioLoad16(UINT64 Address) {
  AccessBarrier();
  UINT16 Value = HwMmioRead16((UINTN)Address);
  AccessBarrier();
  return Value;
}

UINT32 MmioLoad32(UINT64 Address) {
  AccessBarrier();
  UINT32 Value = HwMmioRead32((UINTN)Address);
  AccessBarrier();
  return Value;
}

UINT8 MmioStore8(UINT64 Address, UINT8 Value) {
  AccessBarrier();
  HwMmioWrite8((UINTN)Address, Value);
  AccessBarrier();
  return Value;
}

UINT16 MmioStore16(UINT64 Address, UINT16 Value) {
  AccessBarrier();
  HwMmioWrite16((UINTN)Address, Value);
  AccessBarrier();
  return Value;
}

UINT32 MmioStore32(UINT64 Address, UINT32 Value) {
  AccessBarrier();
  HwMmioWrite32((UINTN)Address, Value);
  AccessBarrier();
  return Value;
}

UINT64 MmioStore64(UINT64 Address, UINT64 Value) {
  AccessBarrier();
  HwMmioWrite64((UINTN)Address, Value);
  AccessBarrier();
  return Value;
}

UINT32 MmioModify32(UINT64 Address, UINT32 AndMask, UINT32 OrMask) {
  // Example: old value 0xFFFFFFFF, AndMask 0xFFFF00FF and OrMask 0x1200 store 0xFFFF12FF,
  // replacing only bits 8 to 15.
  return MmioStore32(Address, (MmioLoad32(Address) & AndMask) | OrMask);
}

UINT64 PciExpressFunctionAddress(UINT32 Bus, UINT32 Device, UINT32 Function) {
  // Example: bus 0, device 31, function 5 adds 0xF8000 + 0x5000 = 0xFD000 to the base.
  return PciExpressBaseAddress + (UINT32)(Bus << 20) + (UINT32)(Device << 15) + (UINT32)(Function << 12);
}

UINT32 PciExpressRead32(UINT32 Offset) { return MmioLoad32(PciExpressBaseAddress + Offset); }
