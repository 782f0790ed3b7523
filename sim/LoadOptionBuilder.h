// EFI_LOAD_OPTION bytes for Boot#### variables, well-formed or deliberately
// not, and the variables the boot manager sets for the current boot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/Simulator.h"

namespace sim {

inline constexpr uint32_t LoadOptionActive = 0x00000001;
// Attributes of the boot manager's variables.
inline constexpr uint32_t BootOptionAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t BootCurrentAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct LoadOptionLayout {
  uint32_t attributes = LoadOptionActive;
  std::u16string description = u"Boot";
  std::vector<Bytes> paths;  // whole device paths, each with its End Entire node
  Bytes optionalData;
  // Stored instead of the true file path list length (for malformed options).
  std::optional<uint16_t> filePathListLength;
  // false: the description's terminator is left out.
  bool terminateDescription = true;
};

// UINT32 Attributes, UINT16 FilePathListLength, the CHAR16 description with
// its terminator, the file path list, the optional data.
Bytes BuildLoadOption(const LoadOptionLayout &layout);
Bytes LoadOption(const std::u16string &description, const Bytes &path, const Bytes &optionalData = {});

// "Boot" and four upper-case hexadecimal digits.
std::u16string BootOptionName(uint16_t number);
// Stores the option as Boot#### under the global variable GUID.
void SetBootOption(Simulator &sim, uint16_t number, const Bytes &option);
// "BootCurrent": the UINT16 option number, volatile.
void SetBootCurrent(Simulator &sim, uint16_t number);

}  // namespace sim
