// The DXE services table for the simulator, published as the configuration
// table EFI_DXE_SERVICES_TABLE_GUID, with a GCD memory space map behind
// GetMemorySpaceDescriptor and SetMemorySpaceAttributes.
//
// The map covers the 48-bit physical address space; what a test does not add
// stays non-existent, except the host memory the simulator stands in for the
// platform's: GetMemorySpaceDescriptor of an address in non-existent space
// that lies in a live allocation of the simulator (pool or pages), in a live
// SMRAM buffer, or in a block described with DescribeHostMemory answers a
// descriptor of exactly that block (system memory, reserved for SMRAM, or
// the type given), so its neighbours stay non-existent as they would be to
// AddressSanitizer. Both services log as "DxeServices.<Member>", check the
// fault plan of their member name (FailService("SetMemorySpaceAttributes",
// ...)) and are recorded, status included, in `calls`. The other members are
// not provided (a call is logged and noted as misuse).
#pragma once

#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/DxeServices.h"

namespace sim {

struct GcdCall {
  std::string member;  // "GetMemorySpaceDescriptor" or "SetMemorySpaceAttributes"
  EFI_PHYSICAL_ADDRESS base;
  UINT64 length;      // SetMemorySpaceAttributes only
  UINT64 attributes;  // SetMemorySpaceAttributes only
  EFI_STATUS status;
};

class DxeServicesModel {
 public:
  DxeServicesModel();
  EFI_DXE_SERVICES *Table() { return &instance_.table; }

  static constexpr UINT64 AddressSpaceEnd = 1ULL << 48;

  // Carves [base, base + length) out of non-existent space (aborts when any
  // of it is already in the map), with the given capabilities; attributes
  // start as `attributes`.
  void AddMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 capabilities,
                      UINT64 attributes = 0);
  // The descriptor containing address (test side, not logged).
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Find(EFI_PHYSICAL_ADDRESS address) const;

  // The map, in address order, without gaps, from 0 to AddressSpaceEnd.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  std::vector<GcdCall> calls;

  // Splits the range containing address so that one starts there.
  void SplitAt(EFI_PHYSICAL_ADDRESS address);

 private:
  struct Instance {
    EFI_DXE_SERVICES table;
    DxeServicesModel *model;
  } instance_;
  friend DxeServicesModel *CurrentDxeServices(const char *);
};

// Host memory a test hands the platform (a flash map, a record), described by
// the GCD map of every DXE services table of sim from now on, until the
// simulator is destroyed.
void DescribeHostMemory(Simulator &sim, const void *address, size_t size,
                        EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeSystemMemory);

// A new table installed as the EFI_DXE_SERVICES_TABLE_GUID configuration
// table (test side, not logged). Its services have no context: they act on the
// table that configuration entry names in the current simulator.
DxeServicesModel &PublishDxeServices(Simulator &sim);

}  // namespace sim
