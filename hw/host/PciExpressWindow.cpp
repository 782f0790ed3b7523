/*
 * Answers configuration accesses from a sparse map of byte arrays, one for each added function,
 * keyed by where its registers begin in the window. The bus hands Read and Write a window offset;
 * rounding it down to 4 KiB finds the function, and the low 12 bits pick the register.
 */
#include "hw/host/PciExpressWindow.h"

#include <cstring>

namespace simhw {

void PciExpressWindow::MapAt(uint64_t base) { MapMmio(base, Size, this); }

std::vector<uint8_t> &PciExpressWindow::AddFunction(uint32_t bus, uint32_t device, uint32_t function) {
  std::vector<uint8_t> &space = functions_[Key(bus, device, function)];
  // Adding a function again zeroes its registers.
  space.assign(FunctionSize, 0);
  return space;
}

void PciExpressWindow::SetRegister32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value) {
  auto it = functions_.find(Key(bus, device, function));
  if (it == functions_.end() || reg + 4 > FunctionSize) return;
  std::memcpy(&it->second[reg], &value, 4);
}

bool PciExpressWindow::Present(uint32_t bus, uint32_t device, uint32_t function) const {
  return functions_.count(Key(bus, device, function)) != 0;
}

uint64_t PciExpressWindow::Read(uint64_t offset, uint8_t width) {
  // Offset 0xFB0DC gives key 0xFB000 (device 31, function 3) and register 0xDC.
  auto it = functions_.find(offset & ~(FunctionSize - 1));
  uint64_t reg = offset & (FunctionSize - 1);
  // An access running past the function's 4 KiB counts as absent.
  if (it == functions_.end() || reg + width > FunctionSize) return ~0ULL;
  uint64_t value = 0;
  std::memcpy(&value, &it->second[reg], width);
  return value;
}

void PciExpressWindow::Write(uint64_t offset, uint8_t width, uint64_t value) {
  auto it = functions_.find(offset & ~(FunctionSize - 1));
  uint64_t reg = offset & (FunctionSize - 1);
  if (it == functions_.end() || reg + width > FunctionSize) return;
  std::memcpy(&it->second[reg], &value, width);
}

}  // namespace simhw
