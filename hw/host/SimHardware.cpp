// Simulated hardware behind the seam (host build).
#include "hw/host/SimHardware.h"

#include <cstring>

#include "hw/Hw.h"

namespace simhw {
namespace {

// The device pointer is borrowed, so a device must stay alive until Unmap or Reset drops its
// mapping.
struct Mapping {
  Space space;
  uint64_t base;
  uint64_t size;
  Device *device;
};

struct State {
  std::vector<Mapping> maps;
  std::vector<Access> log;
  bool interrupts = true;
  unsigned offCount = 0;
  unsigned onCount = 0;
  uint64_t clock = 0;  // picoseconds
  InstructionTimes times;
  // The TSC answers tsc + tscStep * tscReads + tscHz * (clock - tscSince).
  uint64_t tsc = 0;
  uint64_t tscStep = 1;
  uint64_t tscHz = 0;
  uint64_t tscSince = 0;
  unsigned tscReads = 0;
  unsigned pauses = 0;
  uint32_t cpuid[4] = {};
};

// Built on first call, so code that runs during static initialisation can already use it.
State &S() {
  static State state;
  return state;
}

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
uint64_t Mask(uint8_t width) { return width == 8 ? ~0ULL : ((1ULL << (width * 8)) - 1); }

void Spend(Space space) { S().clock += space == Space::Port ? S().times.portAccess : S().times.mmioAccess; }

// With tsc 100, step 1, two reads so far and 5000 ps at 1 GHz, the answer is 100 + 2 + 5 = 107.
// The product is taken in 128 bits because picoseconds times hertz soon overflows 64.
uint64_t TimestampNow() {
  const State &s = S();
  unsigned __int128 ticks = (unsigned __int128)(s.clock - s.tscSince) * s.tscHz / 1000000000000ULL;
  return s.tsc + s.tscStep * s.tscReads + (uint64_t)ticks;
}

// Absent hardware reads as all ones, as a floating bus does. The device sees
// the clock as it stood when the access began; the access then takes its time.
uint64_t Read(Space space, uint64_t address, uint8_t width) {
  uint64_t value = Mask(width);
  // Searching from the newest mapping back is what lets a later one cover an earlier one.
  for (auto it = S().maps.rbegin(); it != S().maps.rend(); ++it) {
    const Mapping &m = *it;
    // Subtracting the base, rather than adding the size to it, cannot wrap at the top of the
    // address space. Only the first byte's address is tested; an access that runs over the end
    // still goes whole to this device.
    if (m.space == space && address >= m.base && address - m.base < m.size) {
      value = m.device->Read(address - m.base, width) & Mask(width);
      break;
    }
  }
  // Logged after the device has answered, since the entry holds the value returned.
  S().log.push_back({space, false, address, width, value});
  Spend(space);
  return value;
}

void Write(Space space, uint64_t address, uint8_t width, uint64_t value) {
  value &= Mask(width);
  // Logged before the device acts, so any accesses its model makes in response follow this entry.
  S().log.push_back({space, true, address, width, value});
  for (auto it = S().maps.rbegin(); it != S().maps.rend(); ++it) {
    const Mapping &m = *it;
    if (m.space == space && address >= m.base && address - m.base < m.size) {
      m.device->Write(address - m.base, width, value);
      break;
    }
  }
  Spend(space);
}

}  // namespace

uint64_t RegisterFile::Read(uint64_t offset, uint8_t width) {
  uint64_t value = 0;
  // Within a mapped register file, a read past the end gives 0, not the all ones of an unmapped
  // address.
  if (offset + width <= bytes_.size()) std::memcpy(&value, &bytes_[offset], width);
  return value;
}

void RegisterFile::Write(uint64_t offset, uint8_t width, uint64_t value) {
  if (offset + width <= bytes_.size()) std::memcpy(&bytes_[offset], &value, width);
}

// The clock returns to 0 as well, so a PmTimer set earlier needs SetCount again besides a new
// mapping.
void Reset() { S() = State(); }
void MapPorts(uint16_t base, uint32_t count, Device *device) { S().maps.push_back({Space::Port, base, count, device}); }
void MapMmio(uint64_t base, uint64_t size, Device *device) { S().maps.push_back({Space::Mmio, base, size, device}); }
void Unmap(Device *device) {
  std::vector<Mapping> &maps = S().maps;
  // Walking backwards keeps the indexes still to be visited valid, as erasing moves only the
  // entries behind.
  for (size_t i = maps.size(); i-- > 0;) {
    if (maps[i].device == device) maps.erase(maps.begin() + (long)i);
  }
}
const std::vector<Access> &Log() { return S().log; }
void ClearLog() { S().log.clear(); }
bool InterruptsEnabled() { return S().interrupts; }
// Leaves both counts alone; they tally only the driver's own calls through the seam.
void SetInterruptsEnabled(bool enabled) { S().interrupts = enabled; }
unsigned InterruptsOffCount() { return S().offCount; }
unsigned InterruptsOnCount() { return S().onCount; }
uint64_t ClockPicoseconds() { return S().clock; }
void AdvanceClock(uint64_t picoseconds) { S().clock += picoseconds; }
void SetInstructionTimes(const InstructionTimes &times) { S().times = times; }
// Restarting the read count and the reference moment together makes the next read answer exactly
// the given value.
void SetTimestamp(uint64_t value, uint64_t step) {
  S().tsc = value;
  S().tscStep = step;
  S().tscReads = 0;
  S().tscSince = S().clock;
}
void SetTimestampFrequency(uint64_t hz) {
  // Folds the ticks so far into the base at the old frequency before the new one applies, so the
  // counter does not jump. After 1 us at 1 GHz and 1 us at 2 GHz it has gained 3000 ticks, not
  // 4000.
  SetTimestamp(TimestampNow(), S().tscStep);
  S().tscHz = hz;
}
uint64_t PeekTimestamp() { return TimestampNow(); }
unsigned ReadTimestampCount() { return S().tscReads; }
unsigned PauseCount() { return S().pauses; }
void SetCpuid(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  S().cpuid[0] = eax;
  S().cpuid[1] = ebx;
  S().cpuid[2] = ecx;
  S().cpuid[3] = edx;
}

}  // namespace simhw

using simhw::Space;

UINT8 HwPortRead8(UINT16 Port) { return (UINT8)simhw::Read(Space::Port, Port, 1); }
UINT16 HwPortRead16(UINT16 Port) { return (UINT16)simhw::Read(Space::Port, Port, 2); }
UINT32 HwPortRead32(UINT16 Port) { return (UINT32)simhw::Read(Space::Port, Port, 4); }
void HwPortWrite8(UINT16 Port, UINT8 Value) { simhw::Write(Space::Port, Port, 1, Value); }
void HwPortWrite16(UINT16 Port, UINT16 Value) { simhw::Write(Space::Port, Port, 2, Value); }
void HwPortWrite32(UINT16 Port, UINT32 Value) { simhw::Write(Space::Port, Port, 4, Value); }
UINT8 HwMmioRead8(UINTN Address) { return (UINT8)simhw::Read(Space::Mmio, Address, 1); }
UINT16 HwMmioRead16(UINTN Address) { return (UINT16)simhw::Read(Space::Mmio, Address, 2); }
UINT32 HwMmioRead32(UINTN Address) { return (UINT32)simhw::Read(Space::Mmio, Address, 4); }
UINT64 HwMmioRead64(UINTN Address) { return simhw::Read(Space::Mmio, Address, 8); }
void HwMmioWrite8(UINTN Address, UINT8 Value) { simhw::Write(Space::Mmio, Address, 1, Value); }
void HwMmioWrite16(UINTN Address, UINT16 Value) { simhw::Write(Space::Mmio, Address, 2, Value); }
void HwMmioWrite32(UINTN Address, UINT32 Value) { simhw::Write(Space::Mmio, Address, 4, Value); }
void HwMmioWrite64(UINTN Address, UINT64 Value) { simhw::Write(Space::Mmio, Address, 8, Value); }

// RFLAGS as the processor shows it after reset: bit 1 is always set.
UINTN HwReadFlags(void) { return 0x2 | (simhw::S().interrupts ? 0x200 : 0); }
void HwDisableInterrupts(void) {
  simhw::S().interrupts = false;
  // Counts every call, even when interrupts are already off.
  simhw::S().offCount++;
}
void HwEnableInterrupts(void) {
  simhw::S().interrupts = true;
  simhw::S().onCount++;
}
void HwPause(void) {
  simhw::S().pauses++;
  simhw::S().clock += simhw::S().times.pause;
}
UINT64 HwReadTimestamp(void) {
  // Taken before the count and the clock move, so this read's own step and duration show only in
  // the next answer.
  UINT64 value = simhw::TimestampNow();
  simhw::S().tscReads++;
  simhw::S().clock += simhw::S().times.readTimestamp;
  return value;
}
void HwCpuid(UINT32, UINT32, UINT32 Registers[4]) {
  for (int i = 0; i < 4; i++) Registers[i] = simhw::S().cpuid[i];
}
// No cache is modelled, so these three do nothing, take no clock time and leave no log entry.
void HwWriteBackInvalidate(void) {}
void HwInvalidateCaches(void) {}
void HwFlushCacheLine(const volatile void *) {}
