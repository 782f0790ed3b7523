// Fuzzes the SPI region map over a simulated SPI controller whose every
// register value comes from the input.
//
// Input (missing bytes read as 0): byte 0 = options (bit 0: the controller's
// function is present; bit 1: BAR 0 is the input's own value, else the
// harness's register window with the input's low 12 bits); bytes 1-4 = BAR 0;
// 5-8 = the index register before; 9-12 = the map word (read as 16 bits);
// 13-20 = the two component reads; 21-28 = the two region-word reads; 29-32
// = the permissions; 33-56 = regions 0 to 5 (region 1 is also the BIOS
// register at 0x58).
//
// Invariants: an absent controller (function missing, BAR 0 all ones or
// without address bits) sees one access in all (the BAR) and gets nothing
// published, and its table is the closing byte alone; a present one sees
// exactly the three index writes (old AND 0xFFFF8003 OR the selection), the
// published value is the low 32 bits of the BIOS region address as the
// harness computes it, and the table holds at most six records, regions in
// ascending order, region 5 always last, each record as the harness reads
// the registers, then 0xFF and zeros; nothing is left allocated and the
// firmware sees no misuse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "flash/SpiRegionMap.h"
#include "hw/host/PciExpressWindow.h"
#include "platform/Settings.h"
#include "services/ConfigDb.h"
#include "sim/ConfigDatabase.h"
#include "sim/DriverImage.h"
#include "sim/FuzzHarness.h"
#include "sim/SpiController.h"

namespace {

using fuzz::Check;
using fuzz::Load32;

constexpr uint32_t Window = 0xFED1F000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t options = size > 0 ? data[0] : 0;
  const bool function = options & 1;
  const uint32_t rawBar = Load32(data, size, 1);
  const uint32_t bar = options & 2 ? rawBar : Window | (rawBar & 0xFFF);
  const uint32_t indexBefore = Load32(data, size, 5);
  const uint32_t mapWord = Load32(data, size, 9);
  const uint32_t component[2] = {Load32(data, size, 13), Load32(data, size, 17)};
  const uint32_t regionWord[2] = {Load32(data, size, 21), Load32(data, size, 25)};
  const uint32_t permissions = Load32(data, size, 29);
  uint32_t regions[6];
  for (size_t i = 0; i < 6; i++) regions[i] = Load32(data, size, 33 + 4 * i);

  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  simhw::PciExpressWindow pci;
  pci.MapAt(PciExpressBaseAddress);
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.Put32(BiosRegionTokenSpace, BiosRegionAddressToken, 0x5A5A5A5A);
  std::unique_ptr<sim::SpiControllerModel> spi;
  if (function) {
    spi = std::make_unique<sim::SpiControllerModel>(pci, bar);
    spi->index = indexBefore;
    spi->ScriptDescriptor(0, 1, {mapWord});
    spi->ScriptDescriptor(1, 0, {component[0], component[1]});
    spi->ScriptDescriptor(2, 8, {regionWord[0], regionWord[1]});
    spi->permissions = permissions;
    std::memcpy(spi->regions, regions, sizeof(regions));
  }
  simhw::ClearLog();

  Check(SpiRegionMapStartup() == EFI_SUCCESS, "start-up status");
  const uint8_t *table = SpiRegionMap.FlashRegionTable;
  const bool present = function && bar != 0xFFFFFFFF && (bar & 0xFFFFF000) != 0;
  if (!present) {
    Check(simhw::Log().size() == 1, "an absent controller: the BAR read alone");
    Check(db.Value(BiosRegionTokenSpace, BiosRegionAddressToken) == 0x5A5A5A5A, "nothing published");
    Check(table[0] == 0xFF, "the closing byte alone");
    for (size_t i = 1; i < FlashRegionTableSize; i++) Check(table[i] == 0, "the rest zero");
    Check(SpiRegionMap.SpiRegisterBase == 0 && SpiRegionMap.BiosRegionAddress == 0, "no controller state");
    Check(sim.DriverLeaks().empty() && sim.Misuse().empty(), "no leak, no misuse");
    return 0;
  }

  Check(SpiRegionMap.SpiRegisterBase == (bar & 0xFFFFF000), "register base");
  uint32_t index = indexBefore;
  const uint32_t selections[3] = {0x4, 0x1000, 0x00FF2020};
  Check(spi->indexWrites.size() == 3, "three index writes");
  for (size_t i = 0; i < 3; i++) {
    index = (index & 0xFFFF8003) | selections[i];
    Check(spi->indexWrites[i] == index, "index write value");
  }
  const uint32_t count = (mapWord & 0xFFFF) >> 8 & 3;
  const uint32_t first = 0x80000u << (component[0] & 0xF);
  const uint32_t second = count == 1 ? 0x80000u << (component[1] >> 4 & 0xF) : 0;
  const uint64_t biosBase = static_cast<uint64_t>(regions[1] & 0x7FFF) * 4096;
  const uint64_t address = 0x100000000ULL - second - first + biosBase;
  Check(SpiRegionMap.BiosRegionAddress == address, "BIOS region address");
  Check(db.Value(BiosRegionTokenSpace, BiosRegionAddressToken) == (address & 0xFFFFFFFF), "published value");

  size_t at = 0;
  for (uint32_t i = 0; i < 6; i++) {
    const uint32_t base = regions[i] & 0x1FFF, limit = regions[i] >> 16 & 0x1FFF;
    if (i != 5 && base > limit) continue;
    Check(at + 10 < FlashRegionTableSize, "at most six records and the closing byte");
    uint32_t recordBase, recordSize;
    std::memcpy(&recordBase, table + at + 1, 4);
    std::memcpy(&recordSize, table + at + 5, 4);
    Check(table[at] == i, "records in region order");
    if (i == 5) {
      Check(recordBase == (regionWord[0] & 0x7FFF) * 4096u, "descriptor region base");
      Check(recordSize == (regionWord[1] >> 16 & 0x7FFF) * 4096u, "descriptor region limit");
      Check(table[at + 9] == 1, "region 5 accessible");
    } else {
      bool read = permissions >> i & 1, write = permissions >> (i + 8) & 1;
      if (i >= 1 && i <= 3) {
        read = read || (permissions >> (i + 16) & 1);
        write = write || (permissions >> (i + 24) & 1);
      }
      Check(recordBase == base * 4096 && recordSize == (limit - base + 1) * 4096, "region base and size");
      Check(table[at + 9] == (read && write ? 1 : 0), "region access");
    }
    at += 10;
  }
  Check(table[at] == 0xFF, "closing byte after the last record");
  for (size_t i = at + 1; i < FlashRegionTableSize; i++) Check(table[i] == 0, "zeros after the closing byte");
  Check(table[at - 10] == 5, "region 5 is the last record");
  Check(sim.DriverLeaks().empty() && sim.Misuse().empty(), "no leak, no misuse");
  return 0;
}
