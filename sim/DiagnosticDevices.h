// Hardware models for the diagnostics outputs, mapped on the host hardware's
// bus (hw/host/SimHardware.h): the Trace Hub's channel window, the POST-code
// port 0x80 and the CMOS behind ports 0x70/0x71. Each records what reached it,
// in order, with the number of firmware calls logged so far by the current
// simulator (callsBefore), so a test can place hardware accesses among
// firmware calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/host/SimHardware.h"

namespace sim {

size_t FirmwareCallsSoFar();

// --- Trace Hub ------------------------------------------------------------------

struct WindowStore {
  uint64_t address;
  uint8_t width;  // bytes
  uint64_t value;
  size_t callsBefore;
  bool operator==(const WindowStore &o) const { return address == o.address && width == o.width && value == o.value; }
};

// The channel window at 0xFE200000 (2 MiB: masters 16 to 271). Every store is
// recorded; every read is a probe, answered with presentValue while the hub is
// there and all ones while it is not.
class TraceHubModel : public simhw::Device {
 public:
  static constexpr uint64_t WindowBase = 0xFE200000;
  static constexpr uint64_t WindowSize = 0x200000;

  // Maps itself on the window.
  explicit TraceHubModel(bool present = true);
  // The hub answers for `reads` more reads, then reads as absent for
  // `forReads` reads (0: for good), then answers again.
  void GoneAfter(unsigned reads, unsigned forReads = 0);

  bool present;
  // What a present hub answers. q35, with nothing mapped there, reads 0.
  uint32_t presentValue = 0;
  unsigned reads = 0;
  std::vector<WindowStore> stores;

  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;

 private:
  unsigned goneAfter_ = 0;
  unsigned goneFor_ = 0;
  bool scheduled_ = false;
};

// --- Port 0x80 ------------------------------------------------------------------

struct PortWrite {
  uint8_t width;  // bytes
  uint64_t value;
  size_t callsBefore;
};

// The POST-code port: every write with its width; a read answers the last value.
class PostCodePortModel : public simhw::Device {
 public:
  // Maps itself on the port.
  explicit PostCodePortModel(uint16_t port = 0x80);
  std::vector<PortWrite> writes;
  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;
};

// --- CMOS -------------------------------------------------------------------------

struct CmosAccess {
  bool data;      // false: the index port
  uint8_t value;  // as written to the port
  bool interruptsEnabled;
  size_t callsBefore;
};

// 128 bytes of CMOS behind an index port (0x70: bit 7 masks NMI, bits 6-0
// select the register) and a data port (0x71). Every port write is recorded
// with the interrupt-enable flag as it stood.
class CmosModel : public simhw::Device {
 public:
  // Maps itself on the two ports.
  CmosModel();
  std::array<uint8_t, 128> bytes{};
  uint8_t index = 0;
  bool nmiMasked = false;
  std::vector<CmosAccess> writes;
  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;
};

}  // namespace sim
