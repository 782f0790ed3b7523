#include "sim/DxeServices.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "sim/SimulatorImpl.h"
#include "sim/Smm.h"

namespace sim {

namespace {

// Low 12 bits of an address: 0x1800 & 0xFFF is 0x800, so 0x1800 is not on a 4 KiB page boundary.
constexpr UINT64 PageMask = 0xFFF;

struct HostBlock {
  uint64_t base;
  uint64_t size;
  EFI_GCD_MEMORY_TYPE type;
};

// The blocks DescribeHostMemory added, per simulator; an entry lives as long
// as its simulator (the registry object is owned by it).
struct HostMemory {
  explicit HostMemory(Simulator &s) : sim(&s) { Registry()[sim] = this; }
  ~HostMemory() { Registry().erase(sim); }
  static std::map<Simulator *, HostMemory *> &Registry() {
    static std::map<Simulator *, HostMemory *> registry;
    return registry;
  }
  Simulator *sim;
  std::vector<HostBlock> blocks;
};

// The simulator's host block containing address: a described block, a live
// allocation or a live SMRAM buffer.
std::optional<HostBlock> HostBlockAt(Simulator &s, uint64_t address) {
  auto contains = [address](uint64_t base, uint64_t size) { return address >= base && address - base < size; };
  auto registered = HostMemory::Registry().find(&s);
  if (registered != HostMemory::Registry().end()) {
    for (const HostBlock &b : registered->second->blocks) {
      if (contains(b.base, b.size)) return b;
    }
  }
  for (const Allocation &a : s.LiveAllocations()) {
    const uint64_t base = reinterpret_cast<uint64_t>(a.address);
    if (contains(base, a.size)) return HostBlock{base, a.size, EfiGcdMemoryTypeSystemMemory};
  }
  if (SmmModel *smm = SmmOf(s)) {
    for (const SmramAllocation &a : smm->LiveAllocations()) {
      const uint64_t base = reinterpret_cast<uint64_t>(a.address);
      if (contains(base, a.size)) return HostBlock{base, a.size, EfiGcdMemoryTypeReserved};
    }
  }
  return std::nullopt;
}

}  // namespace

void DescribeHostMemory(Simulator &sim, const void *address, size_t size, EFI_GCD_MEMORY_TYPE type) {
  auto found = HostMemory::Registry().find(&sim);
  HostMemory &memory = found != HostMemory::Registry().end() ? *found->second : sim.Own<HostMemory>(sim);
  memory.blocks.push_back(HostBlock{reinterpret_cast<uint64_t>(address), size, type});
}

DxeServicesModel *CurrentDxeServices(const char *member) {
  Simulator &s = CurrentSimulator(member);
  void *table = s.FindConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID);
  if (table == nullptr) {
    s.NoteMisuse(std::string(member) + " with no DXE services table published");
    return nullptr;
  }
  // The table is the first member of Instance, so its address is also the Instance's address and
  // the model pointer can be read beside it. The cast is unchecked: whatever is published under
  // this GUID must come from a DxeServicesModel.
  return reinterpret_cast<DxeServicesModel::Instance *>(table)->model;
}

namespace {

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  Simulator &s = CurrentSimulator("DxeServices.GetMemorySpaceDescriptor");
  s.Log("DxeServices.GetMemorySpaceDescriptor", HexText(BaseAddress));
  DxeServicesModel *m = CurrentDxeServices("DxeServices.GetMemorySpaceDescriptor");
  if (m == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = s.Fault("GetMemorySpaceDescriptor");
  if (!EFI_ERROR(status)) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *found = m->Find(BaseAddress);
    if (Descriptor == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (found == nullptr) {
      status = EFI_NOT_FOUND;
    } else {
      *Descriptor = *found;
      std::optional<HostBlock> host;
      if (found->GcdMemoryType == EfiGcdMemoryTypeNonExistent && (host = HostBlockAt(s, BaseAddress))) {
        *Descriptor = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{};
        Descriptor->BaseAddress = host->base;
        Descriptor->Length = host->size;
        Descriptor->Capabilities = EFI_MEMORY_UC | EFI_MEMORY_WB;
        Descriptor->Attributes = EFI_MEMORY_WB;
        Descriptor->GcdMemoryType = host->type;
      }
    }
  }
  m->calls.push_back(GcdCall{"GetMemorySpaceDescriptor", BaseAddress, 0, 0, status});
  return status;
}

// All checks come before the first split, so a refused request leaves the map exactly as it was.
EFI_STATUS SetAttributes(DxeServicesModel &m, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if ((base & PageMask) != 0 || (length & PageMask) != 0) return EFI_INVALID_PARAMETER;
  // Comparing length with the space left avoids a sum that could wrap. With base 0x1000 below the
  // end, a length of 0x2000 is refused.
  if (base >= DxeServicesModel::AddressSpaceEnd || length > DxeServicesModel::AddressSpaceEnd - base) {
    return EFI_UNSUPPORTED;
  }
  const UINT64 end = base + length;
  // Every part of the range must exist and support every requested bit.
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : m.map) {
    // Ranges are half-open, so a descriptor that only touches base or end does not overlap.
    if (d.BaseAddress + d.Length <= base || d.BaseAddress >= end) continue;
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) return EFI_UNSUPPORTED;
    // Capabilities 0x9 and a request of 0x3 leave 0x2, an unsupported bit, so the call fails.
    if ((attributes & ~d.Capabilities) != 0) return EFI_UNSUPPORTED;
  }
  // After both cuts each descriptor lies wholly inside or wholly outside the range. The pieces are
  // not merged again, so the map can gain up to two descriptors per call.
  m.SplitAt(base);
  m.SplitAt(end);
  for (EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : m.map) {
    if (d.BaseAddress >= base && d.BaseAddress < end) d.Attributes = attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  Simulator &s = CurrentSimulator("DxeServices.SetMemorySpaceAttributes");
  s.Log("DxeServices.SetMemorySpaceAttributes",
        "base=" + HexText(BaseAddress) + " length=" + HexText(Length) + " attributes=" + HexText(Attributes));
  DxeServicesModel *m = CurrentDxeServices("DxeServices.SetMemorySpaceAttributes");
  if (m == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = s.Fault("SetMemorySpaceAttributes");
  if (!EFI_ERROR(status)) status = SetAttributes(*m, BaseAddress, Length, Attributes);
  // Failed calls are recorded as well, with the arguments as passed and the status returned.
  m->calls.push_back(GcdCall{"SetMemorySpaceAttributes", BaseAddress, Length, Attributes, status});
  return status;
}

// Each line defines the stub that the constructor stores under the name Unprovided plus the
// member's name.
SIM_UNPROVIDED(AddMemorySpace)
SIM_UNPROVIDED(AllocateMemorySpace)
SIM_UNPROVIDED(FreeMemorySpace)
SIM_UNPROVIDED(RemoveMemorySpace)
SIM_UNPROVIDED(GetMemorySpaceMap)
SIM_UNPROVIDED(AddIoSpace)
SIM_UNPROVIDED(AllocateIoSpace)
SIM_UNPROVIDED(FreeIoSpace)
SIM_UNPROVIDED(RemoveIoSpace)
SIM_UNPROVIDED(GetIoSpaceDescriptor)
SIM_UNPROVIDED(GetIoSpaceMap)
SIM_UNPROVIDED(Dispatch)
SIM_UNPROVIDED(Schedule)
SIM_UNPROVIDED(Trust)
SIM_UNPROVIDED(ProcessFirmwareVolume)
SIM_UNPROVIDED(SetMemorySpaceCapabilities)
#undef SIM_UNPROVIDED

template <class F>
VOID *Slot(F function) {
  // The table declares the unprovided members as plain VOID pointers, hence the cast. The two real
  // services are assigned without it, so the compiler still checks their signatures.
  return reinterpret_cast<VOID *>(function);
}

// PI 1.70.
constexpr UINT32 DxeServicesRevision = (1U << 16) | 70U;

}  // namespace

DxeServicesModel::DxeServicesModel() {
  EFI_DXE_SERVICES &t = instance_.table;
  t = EFI_DXE_SERVICES{};
  t.Hdr.Signature = EFI_DXE_SERVICES_SIGNATURE;
  t.Hdr.Revision = DxeServicesRevision;
  t.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  t.AddMemorySpace = Slot(UnprovidedAddMemorySpace);
  t.AllocateMemorySpace = Slot(UnprovidedAllocateMemorySpace);
  t.FreeMemorySpace = Slot(UnprovidedFreeMemorySpace);
  t.RemoveMemorySpace = Slot(UnprovidedRemoveMemorySpace);
  t.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  t.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  t.GetMemorySpaceMap = Slot(UnprovidedGetMemorySpaceMap);
  t.AddIoSpace = Slot(UnprovidedAddIoSpace);
  t.AllocateIoSpace = Slot(UnprovidedAllocateIoSpace);
  t.FreeIoSpace = Slot(UnprovidedFreeIoSpace);
  t.RemoveIoSpace = Slot(UnprovidedRemoveIoSpace);
  t.GetIoSpaceDescriptor = Slot(UnprovidedGetIoSpaceDescriptor);
  t.GetIoSpaceMap = Slot(UnprovidedGetIoSpaceMap);
  t.Dispatch = Slot(UnprovidedDispatch);
  t.Schedule = Slot(UnprovidedSchedule);
  t.Trust = Slot(UnprovidedTrust);
  t.ProcessFirmwareVolume = Slot(UnprovidedProcessFirmwareVolume);
  t.SetMemorySpaceCapabilities = Slot(UnprovidedSetMemorySpaceCapabilities);
  // Computed once every slot is filled and while CRC32 itself is still zero from the clearing
  // above. A later change to the table would make it stale.
  t.Hdr.CRC32 = Crc32Of(&t, t.Hdr.HeaderSize);
  // The table leads back to this very object, so a copied or moved model would still have its
  // services act on the original.
  instance_.model = this;

  // One non-existent descriptor spans the whole space, which gives the map its gap-free start;
  // later changes only split or relabel it.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR all{};
  all.BaseAddress = 0;
  all.Length = AddressSpaceEnd;
  all.GcdMemoryType = EfiGcdMemoryTypeNonExistent;
  map.push_back(all);
}

// The result points into the vector, so a later split can invalidate it. An address at or above
// AddressSpaceEnd gives null.
const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *DxeServicesModel::Find(EFI_PHYSICAL_ADDRESS address) const {
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : map) {
    if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) return &d;
  }
  return nullptr;
}

void DxeServicesModel::SplitAt(EFI_PHYSICAL_ADDRESS address) {
  for (size_t i = 0; i < map.size(); i++) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
    // An address already at a descriptor's start needs no cut, and AddressSpaceEnd lies in no
    // descriptor, so both leave the map alone.
    if (address <= d.BaseAddress || address - d.BaseAddress >= d.Length) continue;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR upper = d;
    upper.BaseAddress = address;
    // Must be computed before d.Length shrinks. Cutting 0x1000+0x4000 at 0x3000 gives
    // 0x1000+0x2000 and 0x3000+0x2000.
    upper.Length = d.BaseAddress + d.Length - address;
    d.Length = address - d.BaseAddress;
    map.insert(map.begin() + static_cast<long>(i) + 1, upper);
    // The insertion may move the vector's storage and leave d dangling; no other descriptor can
    // contain the address anyway.
    return;
  }
}

// A bad range is a mistake in the test's setup, so it aborts with a message instead of returning a
// status. Unlike the service, this accepts ranges that are not page aligned.
void DxeServicesModel::AddMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type,
                                      UINT64 capabilities, UINT64 attributes) {
  if (length == 0 || base >= AddressSpaceEnd || length > AddressSpaceEnd - base) {
    std::fprintf(stderr, "sim: memory space %s+%s outside the address space\n", HexText(base).c_str(),
                 HexText(length).c_str());
    std::abort();
  }
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : map) {
    if (d.BaseAddress + d.Length <= base || d.BaseAddress >= base + length) continue;
    if (d.GcdMemoryType != EfiGcdMemoryTypeNonExistent) {
      std::fprintf(stderr, "sim: memory space %s+%s overlaps the map\n", HexText(base).c_str(),
                   HexText(length).c_str());
      std::abort();
    }
  }
  SplitAt(base);
  SplitAt(base + length);
  for (EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : map) {
    if (d.BaseAddress < base || d.BaseAddress >= base + length) continue;
    d.GcdMemoryType = type;
    d.Capabilities = capabilities;
    d.Attributes = attributes;
  }
}

DxeServicesModel &PublishDxeServices(Simulator &sim) {
  // The simulator owns the model, so the table address installed next does not depend on the
  // caller keeping anything.
  DxeServicesModel &m = sim.Own<DxeServicesModel>();
  sim.InstallConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, m.Table());
  return m;
}

}  // namespace sim
