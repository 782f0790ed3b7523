// The platform's SPI flash access protocol: another module's interface to
// the SPI controller's flash cycles. The driver calls two of its members, to
// read the flash part's SFDP space and its JEDEC ID; the other slots are kept
// for their place in the table.
//
// It exists twice: in the boot-services protocol database and, for an image
// loaded into SMM, in the SMM one, each under its own GUID.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID SpiFlashAccessProtocolGuid = {
    0x00C7D289, 0x1347, 0x4DE0, {0xBF, 0x42, 0x0E, 0x26, 0x9D, 0x0E, 0xF3, 0x4A}};
inline constexpr EFI_GUID SmmSpiFlashAccessProtocolGuid = {
    0x56521F06, 0x0A62, 0x4822, {0x99, 0x63, 0xDF, 0x01, 0x9D, 0x72, 0xC7, 0xE1}};

struct SPI_FLASH_ACCESS_PROTOCOL;

// Fills Buffer with ByteCount bytes of the SFDP space of flash component
// Component, from SFDP byte address Address.
typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ_SFDP)(SPI_FLASH_ACCESS_PROTOCOL *This, UINT8 Component, UINT32 Address,
                                                UINT32 ByteCount, UINT8 *Buffer);
// Stores ByteCount bytes of the JEDEC ID of flash component Component in
// Buffer, the manufacturer's byte first.
typedef EFI_STATUS(EFIAPI *SPI_FLASH_READ_JEDEC_ID)(SPI_FLASH_ACCESS_PROTOCOL *This, UINT8 Component, UINT32 ByteCount,
                                                    UINT8 *Buffer);

struct SPI_FLASH_ACCESS_PROTOCOL {
  VOID *Member1;  // members counted from 1
  VOID *Member2;
  VOID *Member3;
  VOID *Member4;
  SPI_FLASH_READ_SFDP ReadSfdp;         // member 5
  SPI_FLASH_READ_JEDEC_ID ReadJedecId;  // member 6
};
static_assert(offsetof(SPI_FLASH_ACCESS_PROTOCOL, ReadSfdp) == 32, "ReadSfdp is member 5");
static_assert(offsetof(SPI_FLASH_ACCESS_PROTOCOL, ReadJedecId) == 40, "ReadJedecId is member 6");
