// The host build's hardware: a port and MMIO bus on which a test maps device
// models, a log of every access in order with its width, an interrupt-enable
// flag and a programmable time-stamp counter.
#pragma once

#include <cstdint>
#include <vector>

namespace simhw {

enum class Space { Port, Mmio };

struct Access {
  Space space;
  bool write;
  uint64_t address;
  uint8_t width;  // bytes: 1, 2, 4 or 8
  uint64_t value;
  bool operator==(const Access &o) const {
    return space == o.space && write == o.write && address == o.address && width == o.width && value == o.value;
  }
};

// A device model answers the accesses that fall into the range it is mapped
// at; offsets are relative to the start of that range.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint64_t Read(uint64_t offset, uint8_t width) = 0;
  virtual void Write(uint64_t offset, uint8_t width, uint64_t value) = 0;
};

// A device of plain registers: reads give what was last written (initially
// the fill value), writes are kept.
class RegisterFile : public Device {
 public:
  explicit RegisterFile(uint64_t size, uint8_t fill = 0) : bytes_(size, fill) {}
  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;
  std::vector<uint8_t> &bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Forget every mapping and logged access; interrupts enabled, TSC at 0 with step 1.
void Reset();
void MapPorts(uint16_t base, uint32_t count, Device *device);
void MapMmio(uint64_t base, uint64_t size, Device *device);
const std::vector<Access> &Log();
void ClearLog();

bool InterruptsEnabled();
void SetInterruptsEnabled(bool enabled);
// How many times CLI and STI ran (for checking a critical section).
unsigned InterruptsOffCount();
unsigned InterruptsOnCount();

// Each RDTSC answers the current value, then advances it by the step.
void SetTimestamp(uint64_t value, uint64_t step);
unsigned PauseCount();
// Registers CPUID answers for any leaf.
void SetCpuid(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);

}  // namespace simhw
