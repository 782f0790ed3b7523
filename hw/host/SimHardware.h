// The host build's hardware: a port and MMIO bus on which a test maps device
// models, a log of every access in order with its width, an interrupt-enable
// flag, a virtual clock and a time-stamp counter that is programmable and
// runs with that clock.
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

// Forget every mapping and logged access; interrupts enabled, clock at 0 with
// the default instruction times, TSC at 0 with step 1 and no frequency.
void Reset();
void MapPorts(uint16_t base, uint32_t count, Device *device);
void MapMmio(uint64_t base, uint64_t size, Device *device);
// A later mapping covers what it overlaps of earlier ones; Unmap removes every
// mapping of the device, uncovering what lies below.
void Unmap(Device *device);
const std::vector<Access> &Log();
void ClearLog();

bool InterruptsEnabled();
void SetInterruptsEnabled(bool enabled);
// How many times CLI and STI ran (for checking a critical section).
unsigned InterruptsOffCount();
unsigned InterruptsOnCount();

// The virtual clock, in picoseconds since Reset. Time passes only when
// something spends it: AdvanceClock (the simulator's Stall does), and every
// port access, memory-mapped access, PAUSE and RDTSC, each of which takes its
// instruction time. A device reads the clock as it stood when it was accessed.
uint64_t ClockPicoseconds();
void AdvanceClock(uint64_t picoseconds);
// Picoseconds each instruction takes. The defaults are of the order of real
// hardware: a port access crosses to the chipset (about 1 us for the ACPI
// timer), an uncached memory-mapped access about 200 ns, PAUSE about 40 ns.
struct InstructionTimes {
  uint64_t portAccess = 1000000;
  uint64_t mmioAccess = 200000;
  uint64_t pause = 40000;
  uint64_t readTimestamp = 10000;
};
void SetInstructionTimes(const InstructionTimes &times);

// RDTSC answers value + step x (RDTSC executed since) + frequency x (clock
// time passed since), frequency in ticks per second. Each RDTSC thus advances
// the next answer by the step, and the clock moves it at the frequency.
void SetTimestamp(uint64_t value, uint64_t step);
void SetTimestampFrequency(uint64_t hz);
// The value the next RDTSC would answer if it ran now.
uint64_t PeekTimestamp();
unsigned ReadTimestampCount();
unsigned PauseCount();
// Registers CPUID answers for any leaf.
void SetCpuid(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);

}  // namespace simhw
