// Shared pieces of the diagnostics tests: a fixture with the Trace Hub window,
// the POST-code port and the CMOS mapped, and the driver's channel stores
// spelled out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/SysT.h"
#include "sim/DiagnosticDevices.h"
#include "sim/Testing.h"

namespace diagtest {

// Master 72, channel 14 (the build settings).
constexpr uint64_t Channel = 0xFE270380;

inline sim::WindowStore Stamped(uint32_t value) { return {Channel + 0x10, 4, value, 0}; }
inline sim::WindowStore Data(uint8_t width, uint64_t value) { return {Channel + 0x00, width, value, 0}; }
inline sim::WindowStore Flag() { return {Channel + 0x30, 4, 0, 0}; }

// TraceOriginGuid 8F7E1A3A-9657-44F0-B9E6-4EF74B22D543 in memory order, as two
// little-endian 64-bit words.
constexpr uint64_t OriginLow = 0x44F096578F7E1A3A;
constexpr uint64_t OriginHigh = 0x43D5224BF74EE6B9;

// Little-endian value of bytes[at .. at + width) (missing bytes read as 0).
inline uint64_t Le(const std::string &bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    if (at + i < bytes.size()) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The bytes that a run of stores carried, in order (each store's value in
// little-endian order).
inline std::string BytesOf(const std::vector<sim::WindowStore> &stores, size_t first, size_t last) {
  std::string bytes;
  for (size_t i = first; i < last && i < stores.size(); i++) {
    for (uint8_t b = 0; b < stores[i].width; b++) bytes += static_cast<char>(stores[i].value >> (8 * b));
  }
  return bytes;
}

// CRC-32 bit by bit, independent of the driver's table.
inline uint32_t BitwiseCrc32(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

// Service tables attached, the diagnostic devices mapped. The driver's trace
// handle stays allocated for the rest of boot by design, so it is not counted
// as a leak.
class DiagTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
  void TearDown() override {
    if (TraceDriverHandle != nullptr && TraceDriverHandle != &NullTraceHandle) sim.MarkTestOwned(TraceDriverHandle);
    SimulatorTest::TearDown();
  }
  sim::TraceHubModel hub;
  sim::PostCodePortModel port;
  sim::CmosModel cmos;
};

}  // namespace diagtest
