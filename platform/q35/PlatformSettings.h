// Build settings for QEMU's q35 machine as the OVMF firmware programs it:
// the MMCONFIG window at 0xB0000000 and the ICH9 power-management block at
// I/O 0x600.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT64 PciExpressBaseAddress = 0xB0000000;
inline constexpr UINT16 PmIoBase = 0x0600;
inline constexpr UINT8 PmTimerWidth = 24;
inline constexpr const char PlatformName[] = "q35";
