/*
 * Keeps the simulated UEFI variables in a vector in creation order, with the name and the vendor
 * GUID together as the key. Lookup, replacement and removal all scan that vector with one shared
 * match test. Set searches before it appends, so it never adds a second entry for a key.
 */
#include "sim/Variables.h"

#include <cstring>

namespace sim {

namespace {
bool Matches(const Variable &v, const std::u16string &name, const EFI_GUID &guid) {
  return v.name == name && std::memcmp(&v.guid, &guid, sizeof(EFI_GUID)) == 0;
}
}  // namespace

void VariableStore::Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  if (Variable *existing = Find(name, guid)) {
    existing->attributes = attributes;
    existing->data = std::move(data);
    return;
  }
  // Appending may move the vector's storage, so a pointer from an earlier Find must not be used
  // after this.
  variables_.push_back(Variable{name, guid, attributes, std::move(data)});
}

const Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) const {
  for (const Variable &v : variables_) {
    if (Matches(v, name, guid)) return &v;
  }
  return nullptr;
}

Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) {
  for (Variable &v : variables_) {
    if (Matches(v, name, guid)) return &v;
  }
  return nullptr;
}

bool VariableStore::Remove(const std::u16string &name, const EFI_GUID &guid) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if (Matches(*it, name, guid)) {
      variables_.erase(it);
      return true;
    }
  }
  return false;
}

VariableStore VariableStore::NonVolatile() const {
  VariableStore kept;
  for (const Variable &v : variables_) {
    // Pushes copies, so later changes to either store leave the other alone.
    if (v.attributes & EFI_VARIABLE_NON_VOLATILE) kept.variables_.push_back(v);
  }
  return kept;
}

}  // namespace sim
