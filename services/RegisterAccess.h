// The driver's lowest layer of hardware access: I/O ports, memory-mapped
// registers and the PCI Express configuration window.
//
// Every memory-mapped access is one access of exactly the stated width, with
// AccessBarrier called right before and right after it. AccessBarrier is an
// empty routine kept out of line, so the compiler can neither merge, reorder
// nor drop register accesses across it; no fence instruction is issued. Port
// operations are single IN or OUT instructions with no barrier.
#pragma once

#include "uefi/Base.h"

UINT32 PortIn32(UINT16 Port);
UINT16 PortOut16(UINT16 Port, UINT16 Value);  // answers Value
UINT8 PortOut8(UINT16 Port, UINT8 Value);     // answers Value

UINT16 MmioLoad16(UINT64 Address);
UINT32 MmioLoad32(UINT64 Address);
UINT8 MmioStore8(UINT64 Address, UINT8 Value);     // answers Value
UINT16 MmioStore16(UINT64 Address, UINT16 Value);  // answers Value
UINT32 MmioStore32(UINT64 Address, UINT32 Value);  // answers Value
UINT64 MmioStore64(UINT64 Address, UINT64 Value);  // answers Value
// Load, (old AND AndMask) OR OrMask, store: two accesses. Answers the value written.
UINT32 MmioModify32(UINT64 Address, UINT32 AndMask, UINT32 OrMask);

void AccessBarrier(void);

// Address of register 0 of Bus/Device/Function in the PCI Express window:
// PciExpressBaseAddress + Bus * 2^20 + Device * 2^15 + Function * 2^12, each
// term in 32-bit arithmetic and unmasked.
UINT64 PciExpressFunctionAddress(UINT32 Bus, UINT32 Device, UINT32 Function);
// MmioLoad32 at PciExpressBaseAddress + Offset (Offset = B*2^20 + D*2^15 + F*2^12 + R).
UINT32 PciExpressRead32(UINT32 Offset);
