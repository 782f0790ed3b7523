// The ACPI power-management timer of the host build: a free-running counter
// at 3.579545 MHz on the virtual clock (simhw::ClockPicoseconds), of which the
// low 24 (or 32) bits are kept and wrap around. It answers reads of its 32-bit
// register; writes are ignored, as the hardware does.
#pragma once

#include <cstdint>

#include "hw/host/SimHardware.h"

namespace simhw {

class PmTimer : public Device {
 public:
  static constexpr uint64_t FrequencyHz = 3579545;
  enum class Behaviour {
    Counting,  // a working timer
    Stuck,     // never advances: every read answers the count it was set to
    AllOnes,   // every read answers 0xFFFFFFFF (a dead register on a live bus)
  };

  explicit PmTimer(uint32_t start = 0, unsigned widthBits = 24, Behaviour behaviour = Behaviour::Counting);
  // Maps the timer's register on the four ports at Port (PmIoBase + 8).
  void MapAt(uint16_t port);
  // The counter reads Value from this moment of the virtual clock on.
  void SetCount(uint32_t value);
  // What a read would answer now (no time passes).
  uint32_t Count() const;
  unsigned Reads() const { return reads_; }

  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t, uint8_t, uint64_t) override {}

 private:
  uint32_t start_;
  uint64_t since_;  // picoseconds
  uint32_t mask_;
  Behaviour behaviour_;
  unsigned reads_ = 0;
};

}  // namespace simhw
