// The platform's SPI flash access protocol for the simulator, and a builder
// of SFDP spaces (JEDEC JESD216) for the part behind it.
//
// The model answers member 5 (ReadSfdp) from `sfdp`, the part's SFDP space
// from address 0 (bytes past its end read 0xFF, as unprogrammed SFDP space
// does), and member 6 (ReadJedecId) from `jedecId` (bytes past the given ID
// read 0xFF). Both write exactly ByteCount bytes into the caller's buffer, so
// a buffer smaller than the count asked for shows as an overflow under the
// sanitizers. A NULL buffer is EFI_INVALID_PARAMETER. Every call is logged
// ("SpiFlashAccess.ReadSfdp 0x0 16", "SpiFlashAccess.ReadJedecId 3"), checks
// the fault plan of that name (a failed call writes nothing) and is recorded
// in `calls`. Members 1 to 4 are not provided.
//
// It is found in the boot-services protocol database (InstallSpiFlashAccess)
// or, for an image in SMM, in the SMM one (InstallSmmSpiFlashAccess), each
// under its own GUID. The members take This, so several instances can exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/SpiFlashAccess.h"
#include "sim/Simulator.h"

namespace sim {

class SmmModel;

struct SpiFlashCall {
  std::string member;  // "ReadSfdp" or "ReadJedecId"
  uint8_t component;
  uint32_t address;  // ReadSfdp only
  uint32_t count;
  EFI_STATUS status;
};

class SpiFlashAccessModel {
 public:
  SpiFlashAccessModel();
  SPI_FLASH_ACCESS_PROTOCOL *Protocol() { return &instance_.protocol; }

  Bytes sfdp;
  Bytes jedecId;  // manufacturer byte first
  std::vector<SpiFlashCall> calls;
  EFI_HANDLE handle = nullptr;  // set once installed

  size_t Count(const std::string &member) const;

  struct Instance {
    SPI_FLASH_ACCESS_PROTOCOL protocol;
    SpiFlashAccessModel *model;
  };

 private:
  Instance instance_;
};

SpiFlashAccessModel &InstallSpiFlashAccess(Simulator &sim);
SpiFlashAccessModel &InstallSmmSpiFlashAccess(Simulator &sim, SmmModel &smm);

// --- SFDP spaces --------------------------------------------------------------

// The SFDP header with one parameter header (the basic flash parameter
// table's), and that table at tablePointer.
struct SfdpLayout {
  uint32_t signature = 0x50444653;  // "SFDP"
  uint8_t minorRevision = 6, majorRevision = 1;
  uint8_t tableLength = 9;       // byte 11: the first table's length in double words
  uint32_t tablePointer = 0x30;  // 24 bits, bytes 12-14
  std::vector<uint32_t> table;   // the double words placed at tablePointer
};
Bytes BuildSfdp(const SfdpLayout &layout);

// Double words of a basic flash parameter table: byte 0 = first (bits 1-0
// erase sizes, 01 = uniform 4 KiB; bit 2 write granularity; bit 3 volatile
// status register bits), byte 1 = the 4 KiB erase opcode, the second double
// word the memory density; `dwords` double words in all (at least 2), the
// rest filled with a recognisable pattern.
std::vector<uint32_t> BasicFlashTable(uint8_t first, uint8_t eraseOpcode, uint32_t density, size_t dwords = 9);

}  // namespace sim
