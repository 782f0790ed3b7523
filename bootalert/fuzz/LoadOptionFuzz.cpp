// Fuzzes ValidateLoadOption and ParseLoadOptionVariable on outside variable
// bytes and outside variable names, with the pool failing at an outside
// point. ValidateLoadOption reads a heap copy of exactly the variable's
// bytes; ParseLoadOptionVariable reads the variable from the simulated store
// into a pool buffer of exactly its size and takes its name from a buffer of
// exactly the name's characters, so AddressSanitizer reports any read past
// either.
//
// Input: byte 0 bits 0-1 = name form (0 "Boot" + 4 characters, 1 "Driver" +
// 4 characters, 2 and 3 a name of byte 1 % 12 characters), bits 2-4 = the
// pool allocation that fails (0: none); then the name's characters as
// little-endian CHAR16 (4 for the first two forms); the rest is the variable.
//
// Invariants:
// - ValidateLoadOption answers as the harness's own reading of the
//   EFI_LOAD_OPTION rules below;
// - ParseLoadOptionVariable answers EFI_NOT_FOUND for a variable it cannot
//   read (absent, empty, no pool for it), EFI_INVALID_PARAMETER for one that
//   is not valid, and otherwise EFI_SUCCESS with a record holding the
//   number and category of the name, the attributes, and pool copies of the
//   description, the first device path and the optional data (NULL for a
//   copy that found no pool, with an optional data length of 0 then);
// - nothing is left allocated after FreeLoadOptionRecord, and the firmware
//   sees no misuse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootalert/LoadOption.h"
#include "sim/FuzzHarness.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using fuzz::Check;

using Bytes = std::vector<uint8_t>;

size_t Load16(const Bytes &b, size_t at) { return b[at] | (b[at + 1] << 8); }

// The size of the device path at `at` when it ends within `max` bytes, else 0.
size_t InstanceSize(const Bytes &b, size_t at, size_t max) {
  if (max < 4) return 0;
  size_t count = 0;
  for (;;) {
    size_t length = Load16(b, at + count + 2);
    if (b[at + count] == 0x7F && b[at + count + 1] == 0xFF) {
      return length == 4 && count + 4 <= max ? count + 4 : 0;
    }
    if (length < 4 || count + length + 4 > max) return 0;
    count += length;
  }
}

struct Reference {
  bool valid = false;
  size_t descriptionSize = 0;
  size_t listLength = 0;
  size_t firstPathSize = 0;
};

// The rules of an EFI_LOAD_OPTION: header, a description terminated inside
// the variable, a non-empty file path list inside the variable that consists
// of whole device paths.
Reference Read(const Bytes &v) {
  Reference r;
  if (v.size() < 6) return r;
  for (size_t at = 6; at + 2 <= v.size(); at += 2) {
    if (v[at] == 0 && v[at + 1] == 0) {
      r.descriptionSize = at + 2 - 6;
      break;
    }
  }
  r.listLength = Load16(v, 4);
  if (6 + r.descriptionSize + r.listLength > v.size() || r.listLength == 0 || r.descriptionSize == 0) return r;
  size_t at = 6 + r.descriptionSize, remaining = r.listLength;
  while (remaining > 0) {
    size_t size = InstanceSize(v, at, remaining);
    if (size == 0) return r;
    if (r.firstPathSize == 0) r.firstPathSize = size;
    at += size;
    remaining -= size;
  }
  r.valid = true;
  return r;
}

UINTN Digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;
}

// Four digits after "Boot" or after the six letters of "Driver"; a digit
// beyond the end of the name counts as 0.
UINTN NumberOf(const std::u16string &name) {
  size_t start = !name.empty() && name[0] == u'B' ? 4 : 6;
  UINTN number = 0;
  for (size_t i = start; i < start + 4; i++) number = number * 16 + (i < name.size() ? Digit(name[i]) : 0);
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const unsigned form = data[0] & 3;
  const uint64_t failing = (data[0] >> 2) & 7;
  size_t at = 1;
  std::u16string name = form == 0 ? u"Boot" : form == 1 ? u"Driver" : u"";
  const size_t characters = form < 2 ? 4 : data[at++] % 12;
  for (size_t i = 0; i < characters && at + 1 < size; i++, at += 2) {
    name += static_cast<char16_t>(data[at] | (data[at + 1] << 8));
  }
  name = name.substr(0, name.find(u'\0'));  // the name ends at its first NUL
  const Bytes variable(data + std::min(at, size), data + size);

  // ValidateLoadOption on exactly the variable's bytes.
  const Reference reference = Read(variable);
  {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[variable.size() == 0 ? 1 : variable.size()]);
    if (!variable.empty()) std::memcpy(exact.get(), variable.data(), variable.size());
    Check(ValidateLoadOption(exact.get(), variable.size()) == (reference.valid ? TRUE : FALSE), "validation");
  }

  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  if (!name.empty()) sim.Variables().Set(name, EFI_GLOBAL_VARIABLE_GUID, sim::BootOptionAttributes, variable);
  std::unique_ptr<CHAR16[]> exactName(new CHAR16[name.size() + 1]);
  std::memcpy(exactName.get(), name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  if (failing != 0) sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(failing));

  LoadOptionRecord record;
  std::memset(&record, 0xCC, sizeof(record));
  EFI_STATUS status = ParseLoadOptionVariable(exactName.get(), &record);
  const bool readable = !name.empty() && !variable.empty() && failing != 1;
  if (!readable) {
    Check(status == EFI_NOT_FOUND, "an unreadable variable is not found");
  } else if (!reference.valid) {
    Check(status == EFI_INVALID_PARAMETER, "an invalid option is refused");
  } else {
    Check(status == EFI_SUCCESS, "a valid option is parsed");
    Check(record.Number == NumberOf(name), "number");
    Check(record.Category == (name[0] == u'B' ? 0u : 1u), "category");
    UINT32 attributes;
    std::memcpy(&attributes, variable.data(), 4);
    Check(record.Attributes == attributes, "attributes");

    const size_t listStart = 6 + reference.descriptionSize;
    const size_t optionalStart = listStart + reference.listLength;
    const size_t optionalLength = variable.size() - optionalStart;
    // Allocations: 1 the variable, 2 the description, 3 the path, 4 the optional data.
    if (failing == 2) {
      Check(record.Description == nullptr, "failed description copy");
    } else {
      Check(record.Description != nullptr && sim.IsLive(record.Description), "description copy");
      Check(sim.FindAllocation(record.Description)->size == reference.descriptionSize, "description size");
      Check(std::memcmp(record.Description, &variable[6], reference.descriptionSize) == 0, "description bytes");
    }
    if (failing == 3) {
      Check(record.FilePath == nullptr, "failed path copy");
    } else {
      Check(record.FilePath != nullptr && sim.IsLive(record.FilePath), "path copy");
      Check(sim.FindAllocation(record.FilePath)->size == reference.firstPathSize, "path size");
      Check(std::memcmp(record.FilePath, &variable[listStart], reference.firstPathSize) == 0, "path bytes");
    }
    if (optionalLength == 0 || failing == 4) {
      Check(record.OptionalData == nullptr, "no optional data");
      Check(record.OptionalDataLength == 0, "no optional data length");
    } else {
      Check(record.OptionalDataLength == optionalLength, "optional data length");
      Check(record.OptionalData != nullptr && sim.IsLive(record.OptionalData), "optional data copy");
      Check(std::memcmp(record.OptionalData, &variable[optionalStart], optionalLength) == 0, "optional data bytes");
    }
    Check(FreeLoadOptionRecord(&record) == EFI_SUCCESS, "free");
  }
  Check(sim.DriverLeaks().empty(), "nothing left allocated");
  Check(sim.Misuse().empty(), "no firmware misuse");
  return 0;
}
