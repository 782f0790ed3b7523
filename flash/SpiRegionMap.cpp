/*
 * Reads the SPI controller to find where the flash's BIOS region appears in memory, records the
 * flash regions, and prepares flash access for runtime. Start-up resets the shared SpiRegionMap
 * and then takes the register base from BAR 0, on which every controller access here depends.
 * ReadDescriptor must run before FillFlashRegionTable, because the table's record for region 5 is
 * copied from the descriptor values. The protocol lookup and the pointer registrations follow with
 * or without a controller, and shut-down withdraws those registrations.
 */
#include "flash/SpiRegionMap.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "platform/Settings.h"
#include "services/ConfigDb.h"
#include "services/PointerConversion.h"
#include "services/RegisterAccess.h"
#include "services/SmmAwareness.h"
#include "text/Memory.h"
#include "uefi/DxeServices.h"

// Pointer conversion is given the addresses of three fields in here, so they must stay valid until
// SpiRegionMapShutdown has withdrawn them.
DRIVER_GLOBAL SpiRegionMapState SpiRegionMap;

namespace {

constexpr UINT32 SpiBus = 0;
constexpr UINT32 SpiDevice = 31;
constexpr UINT32 SpiFunction = 5;
constexpr UINT32 Bar0Register = 0x10;
constexpr UINT32 Bar0AddressMask = 0xFFFFF000;

// The index register keeps its other bits; section and word index are
// replaced.
constexpr UINT32 IndexKeepMask = 0xFFFF8003;
// A selection is section << 12 | word << 2. Section 2, word 8 is 0x2000 | 0x20 = 0x2020.
constexpr UINT32 DescriptorMapWord = 0x4;  // section 0, word 1
constexpr UINT32 ComponentWord = 0x1000;   // section 1, word 0
constexpr UINT32 RegionWord = 0x00FF2020;  // section 2, word 8, bits 23-16 set as well
constexpr UINT32 ComponentUnit = 0x80000;  // 512 KiB
constexpr UINT64 FourGiB = 0x100000000ULL;
constexpr UINT64 PageSize = 4096;

UINT64 Register(UINT32 Offset) { return SpiRegionMap.SpiRegisterBase + Offset; }

// Must come before each read of a different descriptor word. An index of 0xA5A5A5A5 keeps
// 0xA5A58001 and becomes 0xA5A58005 for the map word.
void SelectDescriptorWord(UINT32 Selection) {
  MmioModify32(Register(SpiDescriptorIndexRegister), IndexKeepMask, Selection);
}

// Reads the flash descriptor through the index and data registers and works
// out where the BIOS region lies in memory.
void ReadDescriptor(void) {
  SelectDescriptorWord(DescriptorMapWord);
  SpiRegionMap.ComponentCountCode = (UINT8)((MmioLoad16(Register(SpiDescriptorDataRegister)) >> 8) & 0x3);

  SelectDescriptorWord(ComponentWord);
  // The two codes come from two separate reads of the data register. Code 5 means 512 KiB << 5 =
  // 16 MiB.
  UINT32 FirstCode = MmioLoad32(Register(SpiDescriptorDataRegister)) & 0xF;
  UINT32 SecondCode = (MmioLoad32(Register(SpiDescriptorDataRegister)) >> 4) & 0xF;
  // 512 KiB x 2^code in 32 bits: codes 13 to 15 shift out and give 0.
  UINT32 FirstSize = ComponentUnit << FirstCode;
  UINT32 SecondSize = SpiRegionMap.ComponentCountCode == 1 ? ComponentUnit << SecondCode : 0;

  SelectDescriptorWord(RegionWord);
  SpiRegionMap.DescriptorRegionBase = (UINT64)(MmioLoad32(Register(SpiDescriptorDataRegister)) & 0x7FFF) * PageSize;
  // The start of the region's last 4 KiB block, not a size: a field of 0x12 gives 0x12000.
  SpiRegionMap.DescriptorRegionLimit =
      (UINT64)((MmioLoad32(Register(SpiDescriptorDataRegister)) >> 16) & 0x7FFF) * PageSize;

  // One 16 MiB component with its BIOS region at 0x500000 gives 0x100000000 - 0x1000000 + 0x500000
  // = 0xFF500000.
  SpiRegionMap.BiosRegionBase = (UINT64)(MmioLoad32(Register(SpiBiosRegionRegister)) & 0x7FFF) * PageSize;
  // The flash is mapped so that its last byte lies just below 4 GiB.
  SpiRegionMap.BiosRegionAddress = FourGiB - SecondSize - FirstSize + SpiRegionMap.BiosRegionBase;
}

BOOLEAN Granted(UINT32 Permissions, UINT32 Bit) { return (Permissions >> Bit) & 1 ? TRUE : FALSE; }

}  // namespace

BOOLEAN SpiControllerPresent(UINT32 Bar0) { return Bar0 != 0xFFFFFFFF && (Bar0 & Bar0AddressMask) != 0; }

void FillFlashRegionTable(void) {
  UINT8 *Table = SpiRegionMap.FlashRegionTable;
  UINTN At = 0;
  UINT32 Permissions = MmioLoad32(Register(SpiRegionPermissionsRegister));
  for (UINT32 Region = 0; Region < SpiRegionCount; Region++) {
    UINT32 Value = MmioLoad32(Register(SpiRegionRegister0 + 4 * Region));
    UINT32 Base = Value & 0x1FFF;
    UINT32 Limit = (Value >> 16) & 0x1FFF;
    FlashRegionRecord Record;
    // Region 5 skips both the in-use test and the permission bits, so its record is written
    // whatever its register holds.
    if (Region == SpiDescriptorRegion) {
      Record.Region = SpiDescriptorRegion;
      Record.Base = (UINT32)SpiRegionMap.DescriptorRegionBase;
      Record.Size = (UINT32)SpiRegionMap.DescriptorRegionLimit;
      Record.Access = 1;
    } else {
      // Base equal to Limit is still in use and covers one 4 KiB block.
      if (Base > Limit) continue;  // not in use: no record, the next ones move up
      BOOLEAN Readable = Granted(Permissions, Region);
      BOOLEAN Writable = Granted(Permissions, Region + 8);
      // Regions 1 to 3 have a second pair of grant bits, and either one is enough. Region 1 is
      // readable through bit 1 or bit 17.
      if (Region >= 1 && Region <= 3) {
        Readable = Readable || Granted(Permissions, Region + 16);
        Writable = Writable || Granted(Permissions, Region + 24);
      }
      Record.Region = (UINT8)Region;
      Record.Base = Base * (UINT32)PageSize;
      // Limit is inclusive: base 0x300 and limit 0x7FF give 0x500 blocks, or 0x500000 bytes.
      Record.Size = (Limit - Base + 1) * (UINT32)PageSize;
      Record.Access = Readable && Writable ? 1 : 0;
    }
    MemCopy(Table + At, &Record, sizeof(Record));
    At += sizeof(Record);
  }
  // Six records end at byte 60, so the closing byte fits in the 70-byte table.
  Table[At] = FlashRegionTableEnd;
}

EFI_STATUS PrepareSpiRuntimeAccess(void) {
  BOOLEAN InSmm = FALSE;
  AskSmmBase(&InSmm);
  if (InSmm) {
    // Leaves SpiFlashAccess as it was, unlike a failed lookup, which sets it to null.
    if (SmmSystemTable == nullptr) return EFI_NOT_READY;
    EFI_STATUS Status = SmmSystemTable->SmmLocateProtocol(&SmmSpiFlashAccessProtocolGuid, nullptr,
                                                          (VOID **)&SpiRegionMap.SpiFlashAccess);
    if (EFI_ERROR(Status)) SpiRegionMap.SpiFlashAccess = nullptr;
    return Status;
  }

  if (DxeServicesTable != nullptr) {
    EFI_PHYSICAL_ADDRESS Base = SpiRegionMap.FlashWindowBase & ~(PageSize - 1);
    UINT64 Length = (SpiRegionMap.FlashWindowSize + PageSize - 1) & ~(PageSize - 1);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
    // The present attributes are read first because the set call replaces them all. A failure here
    // does not stop the protocol lookup.
    if (!EFI_ERROR(DxeServicesTable->GetMemorySpaceDescriptor(Base, &Descriptor))) {
      DxeServicesTable->SetMemorySpaceAttributes(Base, Length, Descriptor.Attributes | EFI_MEMORY_RUNTIME);
    }
  }
  EFI_STATUS Status =
      TheBootServices->LocateProtocol(&SpiFlashAccessProtocolGuid, nullptr, (VOID **)&SpiRegionMap.SpiFlashAccess);
  if (EFI_ERROR(Status)) SpiRegionMap.SpiFlashAccess = nullptr;
  return Status;
}

EFI_STATUS SpiRegionMapStartup(void) {
  SpiRegionMap.FlashWindowBase = FlashWindowBase;
  SpiRegionMap.FlashWindowSize = FlashWindowSize;
  SpiRegionMap.SpiRegisterBase = 0;
  SpiRegionMap.BiosRegionBase = 0;
  SpiRegionMap.BiosRegionAddress = 0;
  SpiRegionMap.DescriptorRegionBase = 0;
  SpiRegionMap.DescriptorRegionLimit = 0;
  SpiRegionMap.ComponentCountCode = 0;
  SpiRegionMap.SpiFlashAccess = nullptr;

  UINT32 Bar0 = MmioLoad32(PciExpressFunctionAddress(SpiBus, SpiDevice, SpiFunction) + Bar0Register);
  MemZero(SpiRegionMap.FlashRegionTable, FlashRegionTableSize);
  if (SpiControllerPresent(Bar0)) {
    SpiRegionMap.SpiRegisterBase = Bar0 & Bar0AddressMask;
    ReadDescriptor();
    // The value is cut to its low 32 bits: 0x100010000 is published as 0x10000.
    ConfigDbSet32(&BiosRegionTokenSpace, BiosRegionAddressToken, (UINT32)SpiRegionMap.BiosRegionAddress);
    FillFlashRegionTable();
  } else {
    // Nothing of an absent controller is touched: an address computed from
    // an all-ones BAR lies in whatever is mapped just below 4 GiB.
    SpiRegionMap.FlashRegionTable[0] = FlashRegionTableEnd;
  }

  // The status is dropped, so a missing protocol shows as a null SpiFlashAccess and not as a
  // failed start-up.
  PrepareSpiRuntimeAccess();
  RegisterConvertedPointer((VOID **)&SpiRegionMap.FlashWindowBase);
  RegisterConvertedPointer((VOID **)&SpiRegionMap.SpiRegisterBase);
  RegisterConvertedPointer((VOID **)&SpiRegionMap.SpiFlashAccess);
  return EFI_SUCCESS;
}

EFI_STATUS SpiRegionMapShutdown(void) {
  UnregisterConvertedPointer((VOID **)&SpiRegionMap.FlashWindowBase);
  UnregisterConvertedPointer((VOID **)&SpiRegionMap.SpiRegisterBase);
  UnregisterConvertedPointer((VOID **)&SpiRegionMap.SpiFlashAccess);
  return EFI_SUCCESS;
}
