/*
 * Serializes load options field by field, low byte first, and writes them and the current boot
 * number into the simulator's variables. LoadOption fills in a layout for the well-formed case and
 * leaves the byte work to BuildLoadOption.
 */
#include "sim/LoadOptionBuilder.h"

#include <cstdio>

namespace sim {

Bytes BuildLoadOption(const LoadOptionLayout &layout) {
  Bytes list;
  for (const Bytes &p : layout.paths) list.insert(list.end(), p.begin(), p.end());
  // An override changes only the stored number; the path bytes are still appended in full.
  uint16_t listLength = layout.filePathListLength.value_or(static_cast<uint16_t>(list.size()));
  Bytes option;
  for (int i = 0; i < 4; i++) option.push_back(static_cast<uint8_t>(layout.attributes >> (8 * i)));
  option.push_back(static_cast<uint8_t>(listLength));
  option.push_back(static_cast<uint8_t>(listLength >> 8));
  for (char16_t c : layout.description) {
    option.push_back(static_cast<uint8_t>(c));
    option.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (layout.terminateDescription) option.insert(option.end(), {0, 0});
  option.insert(option.end(), list.begin(), list.end());
  option.insert(option.end(), layout.optionalData.begin(), layout.optionalData.end());
  return option;
}

Bytes LoadOption(const std::u16string &description, const Bytes &path, const Bytes &optionalData) {
  LoadOptionLayout layout;
  layout.description = description;
  layout.paths = {path};
  layout.optionalData = optionalData;
  return BuildLoadOption(layout);
}

// 0x1A gives "Boot001A". A 16-bit number needs at most four digits, so the buffer suffices, and
// the digits are ASCII, so widening each one is enough.
std::u16string BootOptionName(uint16_t number) {
  char digits[8];
  std::snprintf(digits, sizeof(digits), "%04X", number);
  std::u16string name = u"Boot";
  for (const char *c = digits; *c; c++) name += static_cast<char16_t>(*c);
  return name;
}

void SetBootOption(Simulator &sim, uint16_t number, const Bytes &option) {
  sim.Variables().Set(BootOptionName(number), EFI_GLOBAL_VARIABLE_GUID, BootOptionAttributes, option);
}

void SetBootCurrent(Simulator &sim, uint16_t number) {
  // Low byte first: 0x0102 is stored as 02 01.
  sim.Variables().Set(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID, BootCurrentAttributes,
                      {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)});
}

}  // namespace sim
