/*
 * Puts a PCI function into the configuration window and serves its register page from plain fields
 * and scripted values. A 32-bit write to the index register selects a section and word; later
 * reads of the data register use that selection and step through its script. Reads and writes
 * alike count in `accesses`.
 */
#include "sim/SpiController.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint64_t Permissions = 0x50;
constexpr uint64_t Region0 = 0x54;
constexpr uint64_t IndexRegister = 0xB4;
constexpr uint64_t DataRegister = 0xB8;

// Shifting by 64 is undefined, so widths of 8 and up take all ones; width 2 gives 0xFFFF.
uint64_t Mask(uint8_t width) { return width >= 8 ? ~0ULL : (1ULL << (width * 8)) - 1; }
}  // namespace

SpiControllerModel::SpiControllerModel(simhw::PciExpressWindow &window, uint32_t bar0) {
  window.AddFunction(Bus, DeviceNumber, Function);
  window.SetRegister32(Bus, DeviceNumber, Function, 0x10, bar0);
  registerBase_ = bar0 & 0xFFFFF000u;
  if (bar0 != 0xFFFFFFFFu && registerBase_ != 0) {
    simhw::MapMmio(registerBase_, RegisterWindowSize, this);
    mapped_ = true;
  }
}

SpiControllerModel::~SpiControllerModel() {
  if (mapped_) simhw::Unmap(this);
}

void SpiControllerModel::ScriptDescriptor(uint32_t section, uint32_t word, std::vector<uint32_t> values) {
  // Replaces an earlier script for the same pair and starts from its first value.
  scripts_[{section, word}] = Script{std::move(values), 0};
}

uint64_t SpiControllerModel::Read(uint64_t offset, uint8_t width) {
  accesses++;
  if (offset == DataRegister) {
    // An index of 0x1008 selects section 1, word 2.
    uint32_t section = (index >> 12) & 0x7;
    uint32_t word = (index >> 2) & 0x3FF;
    uint32_t value = 0;
    auto it = scripts_.find({section, word});
    if (it != scripts_.end() && !it->second.values.empty()) {
      Script &s = it->second;
      // `next` keeps counting past the end, so the subscript is clamped: values {A, B} read as A,
      // B, B.
      value = s.values[s.next < s.values.size() ? s.next : s.values.size() - 1];
      s.next++;
    }
    value &= static_cast<uint32_t>(Mask(width));
    dataReads.push_back({section, word, width, value});
    return value;
  }
  uint32_t reg = 0;
  if (offset == IndexRegister) {
    reg = index;
  } else if (offset == Permissions) {
    reg = permissions;
  } else if (offset >= Region0 && offset < Region0 + 6 * 4 && (offset - Region0) % 4 == 0) {
    reg = regions[(offset - Region0) / 4];
  }
  return reg & Mask(width);
}

void SpiControllerModel::Write(uint64_t offset, uint8_t width, uint64_t value) {
  accesses++;
  if (offset == IndexRegister && width == 4) {
    index = static_cast<uint32_t>(value);
    indexWrites.push_back(index);
  }
}

}  // namespace sim
