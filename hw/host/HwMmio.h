// Memory-mapped accesses of the host build: simulated devices (SimHardware.cpp).
#pragma once

#include "uefi/Base.h"

UINT8 HwMmioRead8(UINTN Address);
UINT16 HwMmioRead16(UINTN Address);
UINT32 HwMmioRead32(UINTN Address);
UINT64 HwMmioRead64(UINTN Address);
void HwMmioWrite8(UINTN Address, UINT8 Value);
void HwMmioWrite16(UINTN Address, UINT16 Value);
void HwMmioWrite32(UINTN Address, UINT32 Value);
void HwMmioWrite64(UINTN Address, UINT64 Value);
