// Timer calibration and the SMBus I/O base: two start-up steps.
//
// TscFrequencyStartup makes sure the platform has a configuration table giving
// the time-stamp counter's frequency: it uses one that an earlier module
// published, and otherwise measures the TSC against the ACPI power-management
// timer for about a millisecond and publishes the result. SmbusBaseStartup
// reads the SMBus controller's I/O base (0:31.4, register 0x20).
#pragma once

#include "uefi/SystemTable.h"

// The configuration table of the TSC frequency: its pointer points to one
// UINT64, TSC ticks per second.
inline constexpr EFI_GUID TscFrequencyTableGuid = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};

// Hz; 0 until start-up step 3 has run, and 0 for good when no frequency could
// be found or measured.
extern UINT64 TscFrequency;
// The SMBus controller's 32-byte aligned I/O base; 0 until a valid one is read.
extern UINT16 SmbusIoBase;

// The calibration waits until more than CalibrationTicks timer ticks have
// passed: 3580 ticks of the 3.579545 MHz timer, very nearly 1 ms.
inline constexpr UINT32 CalibrationTicks = 3579;
// A timer that never gets there (stuck, or one that moved and then stopped)
// ends the wait after this many readings, and nothing is measured. A working
// timer needs 3580 ticks, 1.0001 ms. One reading is an I/O read from the
// chipset, about 1 us on hardware, so a real machine reads about a thousand
// times. The fastest reader there can be is an emulator whose time advances
// with the instructions executed (QEMU's icount, 1 ns per instruction): the
// loop is at least five instructions, so it reads at most 200,000 times in
// 1 ms. 2^20 is five times that.
inline constexpr UINT32 CalibrationReadLimit = 1u << 20;

// What is no timer, found within a few readings instead of at the bound:
// - a reading with a bit set above the timer's width (a 24-bit timer's bits
//   24 to 31 read 0; a port that nothing decodes reads all ones, which sets
//   them);
// - a value that has not moved from the first reading over
//   TimerStuckSpacings spacings of TimerStuckSpins spin-waits each (a dead
//   32-bit register reading all ones, or a stuck one).
// A working timer ticks every 279.4 ns. Two readings in a row may well see
// the same tick (under QEMU's icount a reading comes every few nanoseconds),
// so the readings that prove a timer stuck are spaced by spin-waits: 3 x 256
// = 768 of them from the first of those readings to the last. A working timer
// could fail only if 768 spin-waits took less than one tick, under 0.36 ns
// each. None does: under icount each instruction is at least 1 ns of virtual
// time (768 ns, 2.7 ticks, at the least); hardware's PAUSE takes 10 to 140
// cycles, over 2 ns; plain emulation runs on host time, with each reading a
// call into the device model. The readings themselves (about 1 us each on
// hardware) only add to that. A dead timer costs 5 readings and the 768
// spin-waits, about 2,300 instructions.
inline constexpr UINT32 TimerStuckSpacings = 3;
inline constexpr UINT32 TimerStuckSpins = 256;

// TSC ticks during the wait, times 1000: the TSC frequency in Hz. 0 when the
// timer is found to be no timer (above), or did not advance by
// CalibrationTicks + 1 within CalibrationReadLimit readings.
UINT64 MeasureTscFrequency(void);

// Start-up step 3. The arguments are not used; answers EFI_SUCCESS.
EFI_STATUS TscFrequencyStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Start-up step 7. The arguments are not used; answers EFI_SUCCESS.
EFI_STATUS SmbusBaseStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Offset of the SMBus controller's I/O base register in the PCI Express
// window: bus 0, device 31, function 4, register 0x20.
inline constexpr UINT32 SmbusBaseRegisterOffset = (31u << 15) | (4u << 12) | 0x20;
