/*
 * Simulates diagnostic hardware with objects that answer reads from memory and keep a list of
 * writes. Each constructor maps its object on the simulated bus, and accesses then arrive as Read
 * and Write with an offset from the mapped base. Writes are stamped with the firmware call count,
 * which is 0 when no simulator is current.
 */
#include "sim/DiagnosticDevices.h"

#include "sim/Simulator.h"

namespace sim {

size_t FirmwareCallsSoFar() {
  Simulator *s = Simulator::Current();
  return s == nullptr ? 0 : s->Calls().size();
}

// --- Trace Hub ------------------------------------------------------------------

TraceHubModel::TraceHubModel(bool presentNow) : present(presentNow) { simhw::MapMmio(WindowBase, WindowSize, this); }

void TraceHubModel::GoneAfter(unsigned readCount, unsigned forReads) {
  scheduled_ = true;
  // Counted from the reads already made. After 4 reads, GoneAfter(2, 3) makes reads 7 to 9 absent,
  // and read 10 answers again if present is true.
  goneAfter_ = reads + readCount;
  goneFor_ = forReads;
}

uint64_t TraceHubModel::Read(uint64_t, uint8_t width) {
  unsigned n = ++reads;
  bool answers = present;
  if (scheduled_ && n > goneAfter_ && (goneFor_ == 0 || n <= goneAfter_ + goneFor_)) answers = false;
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
  uint64_t allOnes = width == 8 ? ~0ULL : (1ULL << (width * 8)) - 1;
  return answers ? presentValue : allOnes;
}

void TraceHubModel::Write(uint64_t offset, uint8_t width, uint64_t value) {
  stores.push_back({WindowBase + offset, width, value, FirmwareCallsSoFar()});
}

// --- Port 0x80 ------------------------------------------------------------------

PostCodePortModel::PostCodePortModel(uint16_t port) { simhw::MapPorts(port, 1, this); }

uint64_t PostCodePortModel::Read(uint64_t, uint8_t) { return writes.empty() ? 0xFF : writes.back().value; }

void PostCodePortModel::Write(uint64_t, uint8_t width, uint64_t value) {
  writes.push_back({width, value, FirmwareCallsSoFar()});
}

// --- CMOS -------------------------------------------------------------------------

CmosModel::CmosModel() { simhw::MapPorts(0x70, 2, this); }

uint64_t CmosModel::Read(uint64_t offset, uint8_t width) {
  uint64_t value = 0;
  for (uint8_t i = 0; i < width; i++) {
    uint8_t byte = (offset + i) % 2 == 0 ? static_cast<uint8_t>(index | (nmiMasked ? 0x80 : 0)) : bytes[index];
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void CmosModel::Write(uint64_t offset, uint8_t width, uint64_t value) {
  // A wider write reaches the two ports byte by byte.
  for (uint8_t i = 0; i < width; i++) {
    // The low byte goes first, so a 16-bit write of 0x558F at offset 0 selects register 0x0F with
    // NMI masked and then stores 0x55 there.
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    bool data = (offset + i) % 2 == 1;
    writes.push_back({data, byte, simhw::InterruptsEnabled(), FirmwareCallsSoFar()});
    if (data) {
      bytes[index] = byte;
    } else {
      index = byte & 0x7F;
      nmiMasked = (byte & 0x80) != 0;
    }
  }
}

}  // namespace sim
