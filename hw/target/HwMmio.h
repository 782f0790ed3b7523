// Memory-mapped accesses of the target build: volatile accesses of exactly the
// stated width, always inline. Only the register operations of
// services/RegisterAccess.cpp use them, so each of those compiles to a call of
// AccessBarrier, the one access, and another call of AccessBarrier; the image
// check (tools/RegisterRuleTest.cpp) proves it on the built image.
#pragma once

#include "uefi/Base.h"

#define HW_MMIO_INLINE __attribute__((always_inline)) inline

HW_MMIO_INLINE UINT8 HwMmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
HW_MMIO_INLINE UINT16 HwMmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
HW_MMIO_INLINE UINT32 HwMmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
HW_MMIO_INLINE UINT64 HwMmioRead64(UINTN Address) { return *(volatile UINT64 *)Address; }
HW_MMIO_INLINE void HwMmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
HW_MMIO_INLINE void HwMmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
HW_MMIO_INLINE void HwMmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }
HW_MMIO_INLINE void HwMmioWrite64(UINTN Address, UINT64 Value) { *(volatile UINT64 *)Address = Value; }

#undef HW_MMIO_INLINE
