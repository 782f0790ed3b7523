// Fuzzes the SFDP reading of flash part identification: ReadSfdpGeometry and
// the SPI probe of the generic entry, over an SFDP space taken from the input.
//
// Input (missing bytes read as 0): byte 0 = options (bit 0: the header read
// fails, bit 1 without bit 0: the table read fails, bit 2: the space starts with "SFDP"
// whatever the input says); bytes 1-4 = the configured Flags, 5-8 = the
// configured DeviceSize, 9-12 = the configured EraseBlockSize, 13 = the
// configured erase opcode; the rest is the part's SFDP space from address 0
// (bytes past it read 0xFF).
//
// Invariants: the SFDP reads are the 16-byte header at 0 and then, only when
// the signature and a first table of at least two double words are there,
// min(length, 9) double words at the table's 24-bit pointer; no read writes
// past the driver's buffers (AddressSanitizer); the status and the geometry
// are as the harness's own reading of the space gives them; the probe's
// record then holds SizeCode, BlockSize and BlockCount of that geometry, and
// a zero erase block size is refused; nothing is left allocated and the
// firmware sees no misuse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/SysT.h"
#include "flash/FlashDevice.h"
#include "flash/SpiRegionMap.h"
#include "sim/DriverImage.h"
#include "sim/FuzzHarness.h"
#include "sim/SpiFlash.h"

namespace {

using fuzz::Check;
using fuzz::Load32;

// The harness's reading: SFDP byte at address, 0xFF past the space.
struct Space {
  const std::vector<uint8_t> &bytes;
  uint8_t At(uint64_t address) const { return address < bytes.size() ? bytes[address] : 0xFF; }
  uint32_t Dword(uint64_t address) const {
    return At(address) | At(address + 1) << 8 | At(address + 2) << 16 | static_cast<uint32_t>(At(address + 3)) << 24;
  }
};

uint8_t SizeCode(uint32_t size) {
  for (uint8_t code = 1; code <= 10; code++) {
    if (size == 0x20000u << (code - 1)) return code;
  }
  return 0xFF;
}

// The header read fails (bit 0), else the table read (bit 1).
void FailReads(sim::Simulator &sim, uint8_t options) {
  if (options & 3) {
    sim.FailService("SpiFlashAccess.ReadSfdp", sim::FaultPlan::Once(options & 1 ? 1 : 2, EFI_DEVICE_ERROR));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t options = size > 0 ? data[0] : 0;
  SpiFlashGeometry configured = {};
  configured.Flags = Load32(data, size, 1);
  configured.DeviceSize = Load32(data, size, 5);
  configured.EraseBlockSize = Load32(data, size, 9);
  configured.Head[1] = size > 13 ? data[13] : 0;
  std::vector<uint8_t> sfdp(data + (size > 14 ? 14 : size), data + size);
  if ((options & 4) && sfdp.size() >= 4) std::memcpy(sfdp.data(), "SFDP", 4);

  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(sim);
  spi.sfdp = sfdp;
  FailReads(sim, options);

  // The harness's reading.
  const Space space{sfdp};
  SpiFlashGeometry expected = configured;
  EFI_STATUS status = EFI_SUCCESS;
  size_t reads = 1;
  const uint32_t length = space.At(11), pointer = space.At(12) | space.At(13) << 8 | space.At(14) << 16;
  if (options & 1) {
    status = EFI_DEVICE_ERROR;
  } else if (space.Dword(0) == 0x50444653 && length >= 2) {
    reads = 2;
    if (options & 2) {  // and not bit 0
      status = EFI_DEVICE_ERROR;
    } else {
      const uint8_t first = space.At(pointer), opcode = space.At(pointer + 1);
      expected.Flags &= ~0x3u;
      if ((first & 3) != 1 || opcode == 0xFF) {
        status = EFI_UNSUPPORTED;
      } else {
        expected.EraseBlockSize = 4096;
        expected.Head[1] = opcode;
        expected.Flags = (expected.Flags & ~0x408u) | (first & 4 ? 0x8u : 0) | (first & 8 ? 0 : 0x400u);
        const uint32_t density = space.Dword(pointer + 4);
        if (density & 0x80000000u) {
          const uint32_t n = density & 0x7FFFFFFF;
          if (n < 3 || n > 34) {
            status = EFI_UNSUPPORTED;
          } else {
            expected.DeviceSize = static_cast<uint32_t>(1ULL << (n - 3));
          }
        } else {
          expected.DeviceSize = (density + 1) / 8;
        }
      }
    }
  }

  SpiFlashGeometry geometry = configured;
  Check(ReadSfdpGeometry(spi.Protocol(), &geometry) == status, "ReadSfdpGeometry status");
  Check(std::memcmp(&geometry, &expected, sizeof(geometry)) == 0, "geometry");
  Check(spi.calls.size() == reads, "number of SFDP reads");
  Check(spi.calls[0].address == 0 && spi.calls[0].count == 16, "the header read");
  if (reads == 2) {
    const uint32_t dwords = length < 9 ? length : 9;
    Check(spi.calls[1].address == pointer && spi.calls[1].count == dwords * 4, "the table read");
  }

  // The probe of the generic entry over the same space, faults again.
  sim.ClearFaults();
  FailReads(sim, options);
  SpiRegionMap.SpiFlashAccess = spi.Protocol();
  TheSpiFlashGeometry = configured;
  FlashDeviceRecord record = {};
  record.Type = FlashTypeSpi;
  record.DeviceId = SfdpDeviceId;
  record.Block = &TheSpiFlashGeometry;
  EFI_STATUS probe = ProbeSpiFlash(&record);
  if (status == EFI_SUCCESS && expected.EraseBlockSize == 0) status = EFI_UNSUPPORTED;
  Check(probe == status, "probe status");
  if (probe == EFI_SUCCESS) {
    Check(record.SizeCode == SizeCode(expected.DeviceSize), "size code");
    Check(record.BlockSize == static_cast<uint16_t>(expected.EraseBlockSize / 256), "block size");
    Check(record.BlockCount == static_cast<uint16_t>(expected.DeviceSize / expected.EraseBlockSize), "block count");
  }
  if (TraceDriverHandle != nullptr && TraceDriverHandle != &NullTraceHandle) sim.MarkTestOwned(TraceDriverHandle);
  Check(sim.DriverLeaks().empty() && sim.Misuse().empty(), "no leak, no misuse");
  return 0;
}
