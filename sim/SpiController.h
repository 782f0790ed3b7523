// The platform's SPI controller, PCI function 0:31.5, for the host hardware:
// its configuration space in the PCI Express window (BAR 0 at register 0x10)
// and its memory-mapped registers at the address BAR 0 names.
//
// Registers (offsets from BAR 0 with its low 12 bits cleared):
// - 0x50: region access permissions (`permissions`);
// - 0x54 + 4 * i, i = 0..5: region i (`regions`); 0x58 is region 1's;
// - 0xB4: the descriptor index register: section in bits 14-12, 32-bit word
//   index in bits 11-2; the other bits are kept as written;
// - 0xB8: the descriptor data register, read as 16 or 32 bits: the values
//   scripted for the selected section and word, one per read, the last one
//   repeating (an unscripted word reads 0).
// Writes to the other registers are dropped; reads of them answer 0. Every
// access also shows in simhw::Log(); the model keeps the index register's
// writes and the data register's reads besides.
//
// The machine without the controller simply has no model: its function is
// absent and BAR 0 reads all ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "hw/host/PciExpressWindow.h"
#include "hw/host/SimHardware.h"

namespace sim {

class SpiControllerModel : public simhw::Device {
 public:
  static constexpr uint32_t Bus = 0, DeviceNumber = 31, Function = 5;
  static constexpr uint64_t RegisterWindowSize = 4096;

  // Adds function 0:31.5 to the window with BAR 0 = bar0 and maps the
  // registers at bar0 & 0xFFFFF000 (not when that is 0 or bar0 is all ones:
  // a function present without registers).
  SpiControllerModel(simhw::PciExpressWindow &window, uint32_t bar0);
  ~SpiControllerModel() override;
  SpiControllerModel(const SpiControllerModel &) = delete;
  SpiControllerModel &operator=(const SpiControllerModel &) = delete;

  uint64_t RegisterBase() const { return registerBase_; }

  // Successive reads of the data register while (section, word) is selected.
  void ScriptDescriptor(uint32_t section, uint32_t word, std::vector<uint32_t> values);

  uint32_t permissions = 0;
  uint32_t regions[6] = {};
  uint32_t index = 0;  // the descriptor index register

  struct DataRead {
    uint32_t section;
    uint32_t word;
    uint8_t width;  // bytes
    uint32_t value;
  };
  std::vector<uint32_t> indexWrites;
  std::vector<DataRead> dataReads;
  // Accesses that reached the register window, of any register.
  unsigned accesses = 0;

  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;

 private:
  struct Script {
    std::vector<uint32_t> values;
    size_t next = 0;
  };
  std::map<std::pair<uint32_t, uint32_t>, Script> scripts_;
  uint64_t registerBase_ = 0;
  bool mapped_ = false;
};

}  // namespace sim
