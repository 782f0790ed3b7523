// The simulated variable store: UEFI variables keyed by name and vendor GUID,
// each with its attributes and data. A copy of the non-volatile part carries
// "NVRAM" from one simulated boot to the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class VariableStore {
 public:
  // Adds or replaces (keeping the original position in the store's order).
  void Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
  const Variable *Find(const std::u16string &name, const EFI_GUID &guid) const;
  Variable *Find(const std::u16string &name, const EFI_GUID &guid);
  bool Remove(const std::u16string &name, const EFI_GUID &guid);
  // Variables in the order they were first created.
  const std::vector<Variable> &All() const { return variables_; }
  size_t Count() const { return variables_.size(); }
  // The variables with EFI_VARIABLE_NON_VOLATILE: what a reboot keeps.
  VariableStore NonVolatile() const;

 private:
  std::vector<Variable> variables_;
};

}  // namespace sim
