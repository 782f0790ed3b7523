// The EFIAPI runtime services of the simulator: the variable store, time and
// reset. As with the boot services, each call is logged with its key
// arguments and passes its fault plan before it acts.
#include <cstring>

#include "sim/SimulatorImpl.h"

namespace sim {

namespace {

using Impl = Simulator::Impl;

constexpr UINT32 VariableAppendWrite = 0x40;
constexpr UINT32 VariableProvidedAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | VariableAppendWrite;
// Longest variable name read from the caller, in characters.
constexpr size_t NameLimit = 1024;

std::u16string NameOf(const CHAR16 *name) {
  std::u16string text;
  for (size_t n = 0; n < NameLimit && name[n] != 0; n++) text += name[n];
  return text;
}

// After ExitBootServices only variables with runtime access exist for the
// caller (an operating system); the others are still kept.
bool VisibleNow(const Simulator &s, const Variable &v) {
  return !s.BootServicesExited() || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

std::string VariableArgs(const CHAR16 *name, const EFI_GUID *guid) {
  return (name == nullptr ? std::string("(null)") : Utf8(NameOf(name))) + " " +
         (guid == nullptr ? std::string("(null)") : GuidText(*guid));
}

EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, VOID *) {
  Simulator &s = S("GetTime");
  s.Log("GetTime");
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  // 2026-01-01 00:00:00 plus the virtual clock (within the first day).
  uint64_t seconds = s.ClockMicroseconds() / 1000000;
  std::memset(Time, 0, sizeof(*Time));
  Time->Year = 2026;
  Time->Month = 1;
  Time->Day = 1;
  Time->Hour = static_cast<UINT8>((seconds / 3600) % 24);
  Time->Minute = static_cast<UINT8>((seconds / 60) % 60);
  Time->Second = static_cast<UINT8>(seconds % 60);
  Time->Nanosecond = static_cast<UINT32>((s.ClockMicroseconds() % 1000000) * 1000);
  Time->TimeZone = 0x07FF;  // unspecified
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID **Address) {
  Simulator &s = S("ConvertPointer");
  s.Log("ConvertPointer", HexText(DebugDisposition) + " " +
                              (Address == nullptr ? "(null)" : HexText(reinterpret_cast<uint64_t>(*Address))));
  // There is no virtual address map to convert to in the simulator.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data) {
  Simulator &s = S("GetVariable");
  s.Log("GetVariable", VariableArgs(VariableName, VendorGuid) +
                           " size=" + (DataSize == nullptr ? std::string("(null)") : std::to_string(*DataSize)));
  EFI_STATUS fault = s.Fault("GetVariable", VariableName);
  if (EFI_ERROR(fault)) return fault;
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (VariableName[0] == 0) return EFI_NOT_FOUND;
  const Variable *v = s.Variables().Find(NameOf(VariableName), *VendorGuid);
  if (v == nullptr || !VisibleNow(s, *v)) return EFI_NOT_FOUND;
  if (*DataSize < v->data.size()) {
    *DataSize = v->data.size();
    if (Attributes != nullptr) *Attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(Data, v->data.data(), v->data.size());
  *DataSize = v->data.size();
  if (Attributes != nullptr) *Attributes = v->attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  Simulator &s = S("GetNextVariableName");
  s.Log("GetNextVariableName");
  EFI_STATUS fault = s.Fault("GetNextVariableName");
  if (EFI_ERROR(fault)) return fault;
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const auto &all = s.Variables().All();
  size_t next = 0;
  if (VariableName[0] != 0) {
    std::u16string current = NameOf(VariableName);
    size_t index = 0;
    while (index < all.size() && !(all[index].name == current && SameGuid(all[index].guid, *VendorGuid))) index++;
    if (index == all.size()) return EFI_INVALID_PARAMETER;
    next = index + 1;
  }
  while (next < all.size() && !VisibleNow(s, all[next])) next++;
  if (next >= all.size()) return EFI_NOT_FOUND;
  const Variable &v = all[next];
  UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  if (*VariableNameSize < needed) {
    *VariableNameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, v.name.c_str(), needed);
  *VendorGuid = v.guid;
  *VariableNameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  Simulator &s = S("SetVariable");
  s.Log("SetVariable", VariableArgs(VariableName, VendorGuid) + " attributes=" + HexText(Attributes) +
                           " size=" + std::to_string(DataSize));
  EFI_STATUS fault = s.Fault("SetVariable", VariableName);
  if (EFI_ERROR(fault)) return fault;
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == 0) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string name = NameOf(VariableName);
  VariableStore &store = s.Variables();
  Variable *existing = store.Find(name, *VendorGuid);
  UINT32 kind = Attributes & ~VariableAppendWrite;

  // After ExitBootServices only non-volatile runtime variables can be
  // written or deleted; a boot-service variable is out of reach (it does not
  // exist for the caller, yet its name cannot be taken).
  const bool runtime = s.BootServicesExited();
  constexpr UINT32 RuntimeWritable = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  const bool hidden = existing != nullptr && !VisibleNow(s, *existing);

  // Size 0 (without append) or attributes 0: delete. Attributes given with
  // the deletion must be the variable's own (append aside).
  bool append = (Attributes & VariableAppendWrite) != 0;
  if (Attributes == 0 || (DataSize == 0 && !append)) {
    if (existing == nullptr || hidden) return EFI_NOT_FOUND;
    if (Attributes != 0 && kind != existing->attributes) return EFI_INVALID_PARAMETER;
    if (runtime && (existing->attributes & RuntimeWritable) != RuntimeWritable) return EFI_INVALID_PARAMETER;
    store.Remove(name, *VendorGuid);
    return EFI_SUCCESS;
  }
  if ((Attributes & ~VariableProvidedAttributes) != 0) return EFI_UNSUPPORTED;
  if (!(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (runtime && ((kind & RuntimeWritable) != RuntimeWritable || hidden)) return EFI_INVALID_PARAMETER;
  // A variable keeps the attributes it was created with: a write with others
  // is refused and changes nothing.
  if (existing != nullptr && existing->attributes != kind) return EFI_INVALID_PARAMETER;
  const uint8_t *bytes = static_cast<const uint8_t *>(Data);
  std::vector<uint8_t> data(bytes, bytes + DataSize);
  if (append && existing != nullptr) {
    existing->data.insert(existing->data.end(), data.begin(), data.end());
    return EFI_SUCCESS;
  }
  if (append && DataSize == 0) return EFI_SUCCESS;
  store.Set(name, *VendorGuid, kind, std::move(data));
  return EFI_SUCCESS;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  Simulator &s = S("ResetSystem");
  s.Log("ResetSystem", "type=" + std::to_string(ResetType) + " status=" + HexText(ResetStatus));
  ResetRecord record{ResetType, ResetStatus, {}};
  if (ResetData != nullptr && DataSize != 0) {
    const uint8_t *bytes = static_cast<const uint8_t *>(ResetData);
    record.data.assign(bytes, bytes + DataSize);
  }
  // A real reset does not return; the simulator records it and returns, so
  // the test can look at what happened before.
  s.impl().resets().push_back(std::move(record));
}

SIM_UNPROVIDED(SetTime)
SIM_UNPROVIDED(GetWakeupTime)
SIM_UNPROVIDED(SetWakeupTime)
SIM_UNPROVIDED(SetVirtualAddressMap)
SIM_UNPROVIDED(GetNextHighMonotonicCount)
SIM_UNPROVIDED(UpdateCapsule)
SIM_UNPROVIDED(QueryCapsuleCapabilities)
SIM_UNPROVIDED(QueryVariableInfo)
#undef SIM_UNPROVIDED

template <class F>
VOID *Slot(F function) {
  return reinterpret_cast<VOID *>(function);
}

}  // namespace

void Simulator::Impl::FillRuntimeServices(EFI_RUNTIME_SERVICES *rt) {
  rt->GetTime = GetTime;
  rt->SetTime = Slot(UnprovidedSetTime);
  rt->GetWakeupTime = Slot(UnprovidedGetWakeupTime);
  rt->SetWakeupTime = Slot(UnprovidedSetWakeupTime);
  rt->SetVirtualAddressMap = Slot(UnprovidedSetVirtualAddressMap);
  rt->ConvertPointer = ConvertPointer;
  rt->GetVariable = GetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->SetVariable = SetVariable;
  rt->GetNextHighMonotonicCount = Slot(UnprovidedGetNextHighMonotonicCount);
  rt->ResetSystem = ResetSystem;
  rt->UpdateCapsule = Slot(UnprovidedUpdateCapsule);
  rt->QueryCapsuleCapabilities = Slot(UnprovidedQueryCapsuleCapabilities);
  rt->QueryVariableInfo = Slot(UnprovidedQueryVariableInfo);
}

}  // namespace sim
