/*
 * Simulates a memory-mapped flash part whose stores drive a small command state machine and whose
 * reads depend on the ID mode it leaves. The object is mapped for exactly its own lifetime. Stores
 * are logged but never alter the array.
 */
#include "sim/ParallelFlash.h"

namespace sim {

ParallelFlashModel::ParallelFlashModel(Kind kind, uint64_t base, uint64_t size, uint16_t id, uint64_t idAddress,
                                       uint64_t commandAddress1, uint64_t commandAddress2)
    : array(size, 0xFF),
      idWord(id),
      kind_(kind),
      base_(base),
      idAddress_(idAddress),
      command1_(commandAddress1),
      command2_(commandAddress2) {
  simhw::MapMmio(base, size, this);
}

ParallelFlashModel::~ParallelFlashModel() { simhw::Unmap(this); }

uint64_t ParallelFlashModel::Read(uint64_t offset, uint8_t width) {
  reads++;
  if (idMode && width == 2 && base_ + offset == idAddress_) {
    idAnswers++;
    return idWord;
  }
  uint64_t value = 0;
  for (uint8_t i = 0; i < width; i++) {
    // Bytes past the array read as erased; the lowest address supplies the low byte, so 34 12
    // reads as 0x1234.
    uint8_t byte = offset + i < array.size() ? array[offset + i] : 0xFF;
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void ParallelFlashModel::Write(uint64_t offset, uint8_t width, uint64_t value) {
  uint64_t address = base_ + offset;
  uint8_t byte = static_cast<uint8_t>(value);
  if (width != 1) {
    step_ = 0;  // the parts take byte commands only
  } else if (kind_ == Kind::IdentifyCommand) {
    if (byte == 0x90) idMode = true;
    if (byte == 0xFF) idMode = false;
  } else if (byte == 0xF0) {
    idMode = false;
    step_ = 0;
  } else if (step_ == 0 && byte == 0xAA && address == command1_) {
    step_ = 1;
  } else if (step_ == 1 && byte == 0x55 && address == command2_) {
    step_ = 2;
  } else if (step_ == 2 && byte == 0x90 && address == command1_) {
    idMode = true;
    step_ = 0;
  } else {
    // A repeated 0xAA also ends here, so AA AA 55 90 does not enter ID mode.
    step_ = 0;
  }
  // Logged last, so that idMode is the state after this store.
  stores.push_back({address, width, byte, idMode});
}

}  // namespace sim
