// The PCI Express enhanced configuration window of the host build: 4 KiB of
// configuration space per bus, device and function, register R of B:D.F at
// B * 2^20 + D * 2^15 + F * 2^12 + R from the window's base. Functions that
// were not added read as all ones and drop writes, as on real hardware.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "hw/host/SimHardware.h"

namespace simhw {

class PciExpressWindow : public Device {
 public:
  static constexpr uint64_t Size = 256ULL << 20;  // buses 0 to 255
  static constexpr uint64_t FunctionSize = 4096;

  // Maps the whole window at Base (the platform's PciExpressBaseAddress).
  void MapAt(uint64_t base);
  // A present function whose configuration space starts as all zeros.
  std::vector<uint8_t> &AddFunction(uint32_t bus, uint32_t device, uint32_t function);
  void SetRegister32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value);
  bool Present(uint32_t bus, uint32_t device, uint32_t function) const;

  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;

 private:
  static uint64_t Key(uint32_t bus, uint32_t device, uint32_t function) {
    return ((uint64_t)bus << 20) | ((uint64_t)device << 15) | ((uint64_t)function << 12);
  }
  std::map<uint64_t, std::vector<uint8_t>> functions_;  // by offset of register 0
};

}  // namespace simhw
