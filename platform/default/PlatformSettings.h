// Build settings of the target platform. Constants of the image, fixed per
// build and never written at run time.
#pragma once

#include "uefi/Base.h"

// PCI Express enhanced configuration window (bus 0, device 0, function 0).
inline constexpr UINT64 PciExpressBaseAddress = 0xE0000000;
// ACPI power-management I/O base; the PM timer is the 32-bit port PmIoBase + 8.
inline constexpr UINT16 PmIoBase = 0x1800;
inline constexpr UINT8 PmTimerWidth = 24;
inline constexpr const char PlatformName[] = "default";
