#include "sim/PointerConversion.h"

#include <algorithm>

#include "sim/SimulatorImpl.h"

namespace sim {

PointerConversionModel *CurrentPointerConversion(const char *member) {
  Simulator &s = CurrentSimulator(member);
  for (EFI_HANDLE h : s.HandlesWith(PointerConversionProtocolGuid)) {
    void *interface = s.ProtocolOn(h, PointerConversionProtocolGuid);
    // The cast from the protocol pointer back to Instance works only while protocol is the first
    // member of that struct.
    if (interface != nullptr) return reinterpret_cast<PointerConversionModel::Instance *>(interface)->model;
  }
  s.NoteMisuse(std::string(member) + " with the protocol uninstalled");
  return nullptr;
}

namespace {

EFI_STATUS Record(const char *member, bool registration, VOID **Address) {
  Simulator &s = CurrentSimulator(member);
  s.Log(member, HexText(reinterpret_cast<uint64_t>(Address)));
  PointerConversionModel *m = CurrentPointerConversion(member);
  // With no model there is no call list to append to, so this attempt shows up only in the
  // simulator's log.
  if (m == nullptr) return EFI_NOT_READY;
  // An injected error skips the change to the set but is still recorded in calls below.
  EFI_STATUS status = s.Fault(member);
  if (!EFI_ERROR(status)) {
    auto it = std::find(m->registered.begin(), m->registered.end(), Address);
    if (Address == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (registration) {
      if (it != m->registered.end()) {
        status = EFI_ALREADY_STARTED;
      } else {
        m->registered.push_back(Address);
      }
    } else if (it == m->registered.end()) {
      status = EFI_NOT_FOUND;
    } else {
      m->registered.erase(it);
    }
  }
  m->calls.push_back(PointerConversionCall{registration, Address, status});
  return status;
}

EFI_STATUS EFIAPI RegisterPointer(VOID **Address) { return Record("PointerConversion.RegisterPointer", true, Address); }

EFI_STATUS EFIAPI UnregisterPointer(VOID **Address) {
  return Record("PointerConversion.UnregisterPointer", false, Address);
}

SIM_UNPROVIDED(PointerConversion_Member1)
SIM_UNPROVIDED(PointerConversion_Member2)
#undef SIM_UNPROVIDED

}  // namespace

PointerConversionModel::PointerConversionModel() {
  instance_.protocol.Member1 = reinterpret_cast<VOID *>(UnprovidedPointerConversion_Member1);
  instance_.protocol.Member2 = reinterpret_cast<VOID *>(UnprovidedPointerConversion_Member2);
  instance_.protocol.RegisterPointer = RegisterPointer;
  instance_.protocol.UnregisterPointer = UnregisterPointer;
  instance_.model = this;
}

bool PointerConversionModel::IsRegistered(const void *address) const {
  return std::find(registered.begin(), registered.end(), address) != registered.end();
}

// A variable holding 0x1000 with offset 0xFF000000 ends up as 0xFF001000. The set is left as it
// was, so a second call moves the pointers again.
void PointerConversionModel::ConvertAll(UINT64 offset) {
  for (VOID **address : registered) {
    if (*address != nullptr) *address = reinterpret_cast<VOID *>(reinterpret_cast<UINT64>(*address) + offset);
  }
}

PointerConversionModel &NewPointerConversion(Simulator &sim) {
  PointerConversionModel &m = sim.Own<PointerConversionModel>();
  // A registration that outlives the image would have the switch to virtual
  // addressing write into memory the image no longer owns.
  sim.AddImageUnloadObserver([&sim, &m](const void *begin, const void *end) {
    for (VOID **address : m.registered) {
      const void *at = address;
      if (at >= begin && at < end) {
        sim.NoteMisuse("PointerConversion registration of " + HexText(reinterpret_cast<uint64_t>(address)) +
                       " points into the unloaded driver image");
      }
    }
  });
  return m;
}

PointerConversionModel &InstallPointerConversion(Simulator &sim) {
  PointerConversionModel &m = NewPointerConversion(sim);
  m.handle = sim.InstallProtocol(nullptr, PointerConversionProtocolGuid, m.Protocol());
  return m;
}

}  // namespace sim
