/*
 * Computes the count on demand from the virtual clock: SetCount stores a start value and the
 * current moment, and Count adds the ticks since.
 */
#include "hw/host/PmTimer.h"

namespace simhw {

PmTimer::PmTimer(uint32_t start, unsigned widthBits, Behaviour behaviour)
    : mask_(widthBits >= 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1), behaviour_(behaviour) {
  SetCount(start);
}

void PmTimer::MapAt(uint16_t port) { MapPorts(port, 4, this); }

void PmTimer::SetCount(uint32_t value) {
  start_ = value & mask_;
  since_ = ClockPicoseconds();
}

uint32_t PmTimer::Count() const {
  switch (behaviour_) {
    case Behaviour::AllOnes:
      return 0xFFFFFFFFu;
    case Behaviour::Stuck:
      return start_;
    case Behaviour::Counting:
      break;
  }
  // One millisecond is 3579 ticks. The product outgrows 64 bits after about five seconds, hence
  // the 128-bit type.
  unsigned __int128 ticks = (unsigned __int128)(ClockPicoseconds() - since_) * FrequencyHz / 1000000000000ULL;
  return (uint32_t)((start_ + (uint64_t)ticks) & mask_);
}

uint64_t PmTimer::Read(uint64_t offset, uint8_t width) {
  reads_++;
  // Shifting lets a byte read at offset 1 return bits 8 to 15.
  uint64_t value = offset < 4 ? (uint64_t)Count() >> (offset * 8) : 0;
  return width >= 8 ? value : value & ((1ULL << (width * 8)) - 1);
}

}  // namespace simhw
