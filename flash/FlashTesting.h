// Shared pieces of the flash tests: a platform with the PCI Express window
// mapped and a configuration database, the SPI controller's descriptor
// scripted from plain values, and the POST-code devices.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "diag/SysT.h"
#include "hw/host/PciExpressWindow.h"
#include "platform/Settings.h"
#include "services/ConfigDb.h"
#include "services/PhaseTestSupport.h"
#include "sim/ConfigDatabase.h"
#include "sim/DiagnosticDevices.h"
#include "sim/DriverImage.h"
#include "sim/FlashCatalog.h"
#include "sim/SpiController.h"

namespace flashtest {

// BAR 0 of the controller in the tests: a 32-bit memory BAR.
constexpr uint32_t SpiBar = 0xFED1F000;

// The descriptor as the controller presents it, each read scripted.
struct Descriptor {
  uint32_t mapWord = 0;                       // section 0, word 1: count code in bits 9-8
  std::vector<uint32_t> componentReads = {};  // section 1, word 0: two reads
  std::vector<uint32_t> regionReads = {};     // section 2, word 8: two reads
};

inline void Script(sim::SpiControllerModel &spi, const Descriptor &d) {
  spi.ScriptDescriptor(0, 1, {d.mapWord});
  spi.ScriptDescriptor(1, 0, d.componentReads);
  spi.ScriptDescriptor(2, 8, d.regionReads);
}

// A catalogue entry for an SPI part (flash type 3, attributes 7) with the
// given device ID, type-specific block and geometry.
inline sim::FlashCatalogEntry SpiEntry(uint32_t deviceId, const sim::SpiBlock &block = {}, uint16_t blockSize = 16,
                                       uint16_t blockCount = 4096) {
  return {sim::FlashConfigBytes(3, deviceId, 7, blockSize, blockCount), sim::SpiBlockBytes(block),
          sim::TextBytes("SPI vendor"), sim::TextBytes("SPI part")};
}

// The trace handle of a POST code stays allocated for the rest of boot by
// design: not a leak.
inline void KeepTraceHandle(sim::Simulator &s) {
  if (TraceDriverHandle != nullptr && TraceDriverHandle != &NullTraceHandle) s.MarkTestOwned(TraceDriverHandle);
}

// Back to the fixture's simulator after cases run on machines of their own.
inline void BackTo(sim::Simulator &s) {
  s.MakeCurrent();
  sim::AttachServiceTables(s);
}

// Service tables attached, the PCI Express window mapped, a configuration
// database holding the BIOS region token, the POST-code port and the CMOS.
class FlashTest : public phase_test::PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    window.MapAt(PciExpressBaseAddress);
    db.Put32(BiosRegionTokenSpace, BiosRegionAddressToken, 0);
  }
  void TearDown() override {
    KeepTraceHandle(sim);
    PhaseTest::TearDown();
  }
  simhw::PciExpressWindow window;
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  sim::PostCodePortModel port;
  sim::CmosModel cmos;
};

}  // namespace flashtest
