// The SPI controller's region map: the flash descriptor and region registers
// of the SPI controller (PCI 0:31.5), the memory address of the flash's BIOS
// region, the table of the flash regions the BIOS sees, the flash window
// marked for runtime use, and the SPI flash access protocol that flash part
// identification talks through.
//
// A controller that is not there (BAR 0 reads all ones, or holds no address)
// is left alone: no register of it is written or read, no BIOS region address
// is published and the region table holds only its closing byte. The window,
// the protocol lookup and the pointer registrations happen either way.
#pragma once

#include "flash/SpiFlashAccess.h"
#include "uefi/Base.h"

// SPI controller registers, offsets from SpiRegisterBase.
inline constexpr UINT32 SpiRegionPermissionsRegister = 0x50;  // bit i read, bit i+8 write; 16-31 more grants
inline constexpr UINT32 SpiRegionRegister0 = 0x54;            // region i at 0x54 + 4 * i, i = 0..5
inline constexpr UINT32 SpiBiosRegionRegister = 0x58;         // region 1: bits 14-0 its base in 4 KiB
inline constexpr UINT32 SpiDescriptorIndexRegister = 0xB4;    // section bits 14-12, word bits 11-2
inline constexpr UINT32 SpiDescriptorDataRegister = 0xB8;     // the selected descriptor word
inline constexpr UINT32 SpiRegionCount = 6;
// The descriptor region's record, always present in the table.
inline constexpr UINT8 SpiDescriptorRegion = 5;

// One flash region as the BIOS sees it (packed, 10 bytes).
#pragma pack(push, 1)
struct FlashRegionRecord {
  UINT8 Region;  // 0..5
  UINT32 Base;   // flash linear address
  UINT32 Size;   // bytes; for region 5 the descriptor region limit instead
  UINT8 Access;  // 1 when the BIOS may both read and write the region
};
#pragma pack(pop)
static_assert(sizeof(FlashRegionRecord) == 10, "flash region record layout");
static_assert(offsetof(FlashRegionRecord, Base) == 1, "flash region record layout");
static_assert(offsetof(FlashRegionRecord, Size) == 5, "flash region record layout");
static_assert(offsetof(FlashRegionRecord, Access) == 9, "flash region record layout");

// Up to six records back to back, then FlashRegionTableEnd.
inline constexpr UINTN FlashRegionTableSize = 70;
inline constexpr UINT8 FlashRegionTableEnd = 0xFF;

struct SpiRegionMapState {
  // The flash window, from the build settings; kept here so that its address
  // can be converted for runtime use.
  UINT64 FlashWindowBase;
  UINT64 FlashWindowSize;
  // The controller's memory-mapped registers: BAR 0 with its low 12 bits
  // cleared; 0 when the controller is absent.
  UINT64 SpiRegisterBase;
  UINT8 ComponentCountCode;  // 1: two flash components
  UINT64 DescriptorRegionBase;
  UINT64 DescriptorRegionLimit;  // limit field x 4096
  UINT64 BiosRegionBase;         // flash linear address of the BIOS region
  UINT64 BiosRegionAddress;      // memory address of its first byte
  UINT8 FlashRegionTable[FlashRegionTableSize];
  // The boot-services protocol, or in SMM the SMM one; NULL when absent.
  SPI_FLASH_ACCESS_PROTOCOL *SpiFlashAccess;
};
static_assert(sizeof(void *) == sizeof(UINT64), "the converted UINT64 fields hold addresses");

extern SpiRegionMapState SpiRegionMap;

// Start-up step 13. Reads the controller, publishes the BIOS region address
// (low 32 bits, to the configuration database), fills the region table,
// prepares runtime access and registers FlashWindowBase, SpiRegisterBase and
// SpiFlashAccess for pointer conversion. Always EFI_SUCCESS.
EFI_STATUS SpiRegionMapStartup(void);
// Shut-down step 2: withdraws the three registrations, in the same order.
EFI_STATUS SpiRegionMapShutdown(void);

// TRUE when the 32-bit BAR 0 value names a controller: not all ones, and
// with address bits (31-12) set.
BOOLEAN SpiControllerPresent(UINT32 Bar0);
// Fills the (zeroed) region table from the permission and region registers
// of the controller at SpiRegisterBase and the descriptor region values.
void FillFlashRegionTable(void);
// In SMM: the SMM protocol (EFI_NOT_READY without the SMM system table).
// Outside: EFI_MEMORY_RUNTIME added to the flash window's attributes when the
// DXE services table is known, then the boot-services protocol.
EFI_STATUS PrepareSpiRuntimeAccess(void);
