// Parallel flash parts for the host hardware, mapped on the memory bus:
//
// - JedecThreeAddress (catalogue type 0): the byte stores 0xAA at command
//   address 1, 0x55 at command address 2 and 0x90 at command address 1, in
//   that order, enter ID mode; 0xF0 anywhere leaves it. Any other store
//   breaks a sequence under way.
// - IdentifyCommand (catalogue type 1): 0x90 anywhere enters ID mode, 0xFF
//   anywhere leaves it.
//
// In ID mode a 16-bit read at the identification address answers `idWord`;
// every other read, and every read outside ID mode, answers the array
// (`array`, erased: 0xFF). Every store is recorded (address, width, value)
// with the ID mode it left behind; reads are counted, ID answers apart.
#pragma once

#include <cstdint>
#include <vector>

#include "hw/host/SimHardware.h"

namespace sim {

class ParallelFlashModel : public simhw::Device {
 public:
  enum class Kind { JedecThreeAddress, IdentifyCommand };
  // Addresses are memory addresses; the part covers [base, base + size).
  ParallelFlashModel(Kind kind, uint64_t base, uint64_t size, uint16_t idWord, uint64_t idAddress,
                     uint64_t commandAddress1 = 0, uint64_t commandAddress2 = 0);
  ~ParallelFlashModel() override;
  ParallelFlashModel(const ParallelFlashModel &) = delete;
  ParallelFlashModel &operator=(const ParallelFlashModel &) = delete;

  struct Store {
    uint64_t address;
    uint8_t width;  // bytes
    uint8_t value;  // low byte
    bool idModeAfter;
  };
  std::vector<Store> stores;
  std::vector<uint8_t> array;
  uint16_t idWord;
  bool idMode = false;
  unsigned reads = 0;
  unsigned idAnswers = 0;

  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;

 private:
  Kind kind_;
  uint64_t base_, idAddress_, command1_, command2_;
  int step_ = 0;  // of the three-address sequence
};

}  // namespace sim
