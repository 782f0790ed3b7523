#include "sim/Smm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "sim/ConfigDatabase.h"
#include "sim/SimulatorImpl.h"

namespace sim {

// The SMM protocol database and the SMRAM pool. Handles and registrations
// live as long as the model, so a stale handle never names another one.
struct SmmModel::Impl {
  explicit Impl(Simulator &s) : sim(s) {}
  Simulator &sim;

  struct Entry {
    EFI_GUID guid;
    void *interface;
  };
  // The address of a record is the EFI_HANDLE that callers hold, so a record must never move or be
  // freed while the model lives.
  struct HandleRec {
    uint64_t id;
    // Cleared when the last protocol goes and never set again.
    bool live = true;
    std::vector<Entry> protocols;
    // The result points into the vector, so a later install or uninstall on this handle
    // invalidates it.
    Entry *Find(const EFI_GUID &guid) {
      for (Entry &e : protocols) {
        if (SameGuid(e.guid, guid)) return &e;
      }
      return nullptr;
    }
  };
  // Kept in creation order, which the searches below return. The unique_ptr keeps each address
  // fixed when the vector grows.
  std::vector<std::unique_ptr<HandleRec>> handles;
  // Keyed by address so that a pointer from a caller can be checked without dereferencing it.
  std::map<const void *, HandleRec *> handleIndex;

  // A registration keeps the instances installed since it was made that
  // SmmLocateProtocol or SmmLocateHandle have not handed out yet.
  struct Registration {
    SmmNotifyInfo info;
    // Holds the interface as well as the handle, so NextPending can tell a queued instance from a
    // later one on the same handle.
    std::deque<std::pair<HandleRec *, void *>> pending;
  };
  std::vector<std::unique_ptr<Registration>> registrations;
  std::map<const void *, Registration *> registrationIndex;

  // Keyed by buffer address; an entry exists exactly as long as the buffer is not freed.
  std::map<const void *, SmramAllocation> allocations;
  // Serials are not reused, while malloc may hand out the same address again.
  uint64_t nextSerial = 1;

  HandleRec *FindHandle(const void *handle) const {
    auto it = handleIndex.find(handle);
    return (it == handleIndex.end() || !it->second->live) ? nullptr : it->second;
  }
  Registration *FindRegistration(const void *key) const {
    auto it = registrationIndex.find(key);
    return (it == registrationIndex.end() || !it->second->info.live) ? nullptr : it->second;
  }
  // Unlike FindHandle, this also names dead handles, so a log line still shows which one a stale
  // call used.
  std::string Label(const void *handle) const {
    if (handle == nullptr) return "smm-handle#null";
    auto it = handleIndex.find(handle);
    return it == handleIndex.end() ? "smm-handle#?" : "smm-handle#" + std::to_string(it->second->id);
  }

  // A null *handle creates a handle, otherwise the protocol is added to an existing live one. A
  // dead or unknown handle, or a protocol already on it, is refused before anything changes.
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
    HandleRec *h = nullptr;
    if (*handle == nullptr) {
      auto created = std::make_unique<HandleRec>();
      // Records are never removed, so the ids run 1, 2, 3 without repeats.
      created->id = handles.size() + 1;
      h = created.get();
      handleIndex[h] = h;
      handles.push_back(std::move(created));
    } else {
      h = FindHandle(*handle);
      if (h == nullptr || h->Find(guid) != nullptr) return EFI_INVALID_PARAMETER;
    }
    // The entry and *handle must be in place before the functions below run, since those may look
    // the new protocol up.
    h->protocols.push_back(Entry{guid, interface});
    *handle = h;
    // SMM has no events: every registered function runs at once, in
    // registration order. A function may cancel registrations, so walk by index.
    for (size_t i = 0; i < registrations.size(); i++) {
      // This pointer survives growth of the vector if the function registers more. The loop reads
      // the size on each pass, so a registration added that way is reached too.
      Registration *r = registrations[i].get();
      if (!r->info.live || !SameGuid(r->info.protocol, guid)) continue;
      // Queued before the call, so that the function can already fetch this instance with its
      // registration.
      r->pending.emplace_back(h, interface);
      r->info.calls++;
      // The function takes a non-const pointer; a fresh copy on each pass keeps its writes away
      // from the GUID compared above.
      EFI_GUID copy = guid;
      r->info.function(&copy, interface, h);
    }
    return EFI_SUCCESS;
  }

  // Needs the exact interface pointer that was installed. Queues of registrations are left alone
  // here; NextPending drops entries that no longer hold.
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    HandleRec *h = FindHandle(handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    Entry *e = h->Find(guid);
    if (e == nullptr || e->interface != interface) return EFI_NOT_FOUND;
    h->protocols.erase(h->protocols.begin() + (e - h->protocols.data()));
    if (h->protocols.empty()) h->live = false;
    return EFI_SUCCESS;
  }

  // The next instance of r's protocol handed out, or NULL.
  std::pair<HandleRec *, void *> NextPending(Registration *r, bool consume) {
    // Stale entries at the front are dropped even when consume is false. With A and B queued and A
    // uninstalled, a peek drops A and returns B, and a consuming call then returns B again and
    // empties the queue.
    while (!r->pending.empty()) {
      auto next = r->pending.front();
      Entry *e = next.first->live ? next.first->Find(r->info.protocol) : nullptr;
      // After a reinstall with another interface the handle matches again but the old pair must
      // not; the new instance has its own entry.
      if (e != nullptr && e->interface == next.second) {
        if (consume) r->pending.pop_front();
        return next;
      }
      r->pending.pop_front();
    }
    return {nullptr, nullptr};
  }

  bool IsInterface(const void *address) const {
    for (const auto &h : handles) {
      if (!h->live) continue;
      for (const Entry &e : h->protocols) {
        if (e.interface == address) return true;
      }
    }
    return false;
  }
};

SmmModel &FromBase2(const EFI_SMM_BASE2_PROTOCOL *This);

namespace {

using Impl = SmmModel::Impl;
using HandleRecPair = std::pair<Impl::HandleRec *, void *>;

// Services log before they check arguments, so a null GUID has to be printable.
std::string GuidArg(const EFI_GUID *guid) { return guid == nullptr ? "(null)" : GuidText(*guid); }

// The SMM of the current simulator: the first Base2 in its boot database.
SmmModel &CurrentSmm(const char *service) {
  if (SmmModel *m = SmmOf(CurrentSimulator(service))) return *m;
  std::fprintf(stderr, "sim: %s called with no SMM in the current simulator\n", service);
  std::abort();
}

}  // namespace

SmmModel *SmmOf(Simulator &s) {
  for (EFI_HANDLE h : s.HandlesWith(EFI_SMM_BASE2_PROTOCOL_GUID)) {
    if (void *interface = s.ProtocolOn(h, EFI_SMM_BASE2_PROTOCOL_GUID)) {
      return &FromBase2(static_cast<EFI_SMM_BASE2_PROTOCOL *>(interface));
    }
  }
  return nullptr;
}

namespace {

// --- EFI_SMM_BASE2_PROTOCOL ---------------------------------------------------------

EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  Simulator &s = CurrentSimulator("SmmBase2.InSmm");
  s.Log("SmmBase2.InSmm");
  // Faults come before the argument checks, so an injected error wins over EFI_INVALID_PARAMETER.
  EFI_STATUS fault = s.Fault("SmmBase2.InSmm");
  if (EFI_ERROR(fault)) return fault;
  if (This == nullptr || InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = FromBase2(This).inSmm ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  Simulator &s = CurrentSimulator("SmmBase2.GetSmstLocation");
  s.Log("SmmBase2.GetSmstLocation");
  EFI_STATUS fault = s.Fault("SmmBase2.GetSmstLocation");
  if (This == nullptr || Smst == nullptr) return EFI_ERROR(fault) ? fault : EFI_INVALID_PARAMETER;
  SmmModel &m = FromBase2(This);
  if (EFI_ERROR(fault) || !m.inSmm) {
    if (m.smstWrittenOnFailure.has_value()) *Smst = *m.smstWrittenOnFailure;
    return EFI_ERROR(fault) ? fault : EFI_UNSUPPORTED;
  }
  *Smst = m.SystemTable();
  return EFI_SUCCESS;
}

// --- SMRAM --------------------------------------------------------------------------

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  SmmModel &m = CurrentSmm("SmmAllocatePool");
  Simulator &s = m.impl().sim;
  s.Log("SmmAllocatePool", "type=" + std::to_string(PoolType) + " size=" + std::to_string(Size));
  // Unlike in the other services, arguments are checked first, so a rejected call neither counts
  // as an attempt nor reaches fault injection.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // SMRAM holds runtime code and data only.
  if (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  s.impl().allocationAttempts()++;
  // Two faults can fail the call: the general allocation fault, which is given the size, then the
  // one under this service's name.
  EFI_STATUS fault = s.Fault(AllocationFault, nullptr, Size);
  if (!EFI_ERROR(fault)) fault = s.Fault("SmmAllocatePool");
  if (EFI_ERROR(fault)) return fault;
  // malloc(0) may return null, so one byte is requested. A zero-size buffer thus still has its own
  // address as key, while its recorded size stays 0.
  void *memory = std::malloc(Size == 0 ? 1 : Size);
  if (memory == nullptr) std::abort();
  // A fixed fill keeps results from depending on what the host heap held before.
  std::memset(memory, Simulator::FreshMemoryByte, Size);
  Impl &i = m.impl();
  i.allocations[memory] = SmramAllocation{i.nextSerial++, memory, Size, PoolType, false};
  *Buffer = memory;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  SmmModel &m = CurrentSmm("SmmFreePool");
  Simulator &s = m.impl().sim;
  Impl &i = m.impl();
  // A foreign or already freed pointer is not in the map, so it ends as noted misuse and never
  // reaches the host's free.
  auto it = i.allocations.find(Buffer);
  s.Log("SmmFreePool", it == i.allocations.end() ? "smram#?" : "smram#" + std::to_string(it->second.serial));
  if (it == i.allocations.end()) {
    s.NoteMisuse("SmmFreePool of a buffer the SMRAM pool did not hand out");
    return EFI_INVALID_PARAMETER;
  }
  std::free(it->second.address);
  i.allocations.erase(it);
  return EFI_SUCCESS;
}

// --- Protocol services --------------------------------------------------------------

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  SmmModel &m = CurrentSmm("SmmInstallProtocolInterface");
  Simulator &s = m.impl().sim;
  s.Log("SmmInstallProtocolInterface",
        (Handle == nullptr ? std::string("(null)") : m.HandleLabel(*Handle)) + " " + GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("SmmInstallProtocolInterface");
  if (EFI_ERROR(fault)) return fault;
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return m.impl().Install(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  SmmModel &m = CurrentSmm("SmmUninstallProtocolInterface");
  Simulator &s = m.impl().sim;
  s.Log("SmmUninstallProtocolInterface", m.HandleLabel(Handle) + " " + GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("SmmUninstallProtocolInterface");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return m.impl().Uninstall(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  SmmModel &m = CurrentSmm("SmmHandleProtocol");
  Simulator &s = m.impl().sim;
  s.Log("SmmHandleProtocol", m.HandleLabel(Handle) + " " + GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("SmmHandleProtocol");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // *Interface is already null, so both failures below leave it null: an unknown or dead handle
  // gives EFI_INVALID_PARAMETER, a live one without the protocol EFI_UNSUPPORTED.
  Impl::HandleRec *h = m.impl().FindHandle(Handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Impl::Entry *e = h->Find(*Protocol);
  if (e == nullptr) return EFI_UNSUPPORTED;
  *Interface = e->interface;
  return EFI_SUCCESS;
}

// With a Function this makes a registration whose queue starts empty, so instances installed
// earlier are not reported. With a null Function it cancels, and *Registration is then an input.
EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  SmmModel &m = CurrentSmm("SmmRegisterProtocolNotify");
  Simulator &s = m.impl().sim;
  s.Log("SmmRegisterProtocolNotify", GuidArg(Protocol) + (Function == nullptr ? " cancel" : ""));
  EFI_STATUS fault = s.Fault("SmmRegisterProtocolNotify");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  Impl &i = m.impl();
  if (Function == nullptr) {
    // Cancellation: the registration must exist and be for the same protocol.
    Impl::Registration *r = i.FindRegistration(*Registration);
    if (r == nullptr || !SameGuid(r->info.protocol, *Protocol)) return EFI_NOT_FOUND;
    // Only marked, not erased: Install may be walking the vector by index at this moment, and the
    // key must not come to name a later registration.
    r->info.live = false;
    r->pending.clear();
    return EFI_SUCCESS;
  }
  auto r = std::make_unique<Impl::Registration>();
  r->info = SmmNotifyInfo{i.registrations.size() + 1, *Protocol, Function, true, 0};
  Impl::Registration *raw = r.get();
  i.registrationIndex[raw] = raw;
  i.registrations.push_back(std::move(r));
  *Registration = raw;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                  UINTN *BufferSize, EFI_HANDLE *Buffer) {
  SmmModel &m = CurrentSmm("SmmLocateHandle");
  Simulator &s = m.impl().sim;
  s.Log("SmmLocateHandle", std::to_string(SearchType) + (SearchType == ByProtocol ? " " + GuidArg(Protocol) : ""));
  EFI_STATUS fault = s.Fault("SmmLocateHandle");
  if (EFI_ERROR(fault)) return fault;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  Impl &i = m.impl();
  std::vector<EFI_HANDLE> found;
  Impl::Registration *r = nullptr;
  switch (SearchType) {
    case AllHandles:
      for (const auto &h : i.handles) {
        if (h->live) found.push_back(h.get());
      }
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const auto &h : i.handles) {
        if (h->live && h->Find(*Protocol) != nullptr) found.push_back(h.get());
      }
      break;
    case ByRegisterNotify:
      r = i.FindRegistration(SearchKey);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      // Only a peek, so a call that fails below for lack of space does not lose the instance.
      if (HandleRecPair next = i.NextPending(r, false); next.first != nullptr) found.push_back(next.first);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // With 8-byte handles, three matches need 24 bytes. A first call with *BufferSize 0 gets 24 back
  // and EFI_BUFFER_TOO_SMALL.
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only once the size suffices, so a size query may pass a null Buffer.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (r != nullptr) i.NextPending(r, true);  // only now is the handle handed out
  std::memcpy(Buffer, found.data(), needed);
  *BufferSize = needed;
  return EFI_SUCCESS;
}

// Without a registration, returns the first live match in handle creation order. With one, takes
// the next queued instance; the registration's own protocol then decides and Protocol is only
// logged and checked for null.
EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  SmmModel &m = CurrentSmm("SmmLocateProtocol");
  Simulator &s = m.impl().sim;
  s.Log("SmmLocateProtocol", GuidArg(Protocol) + (Registration != nullptr ? " registration" : ""));
  EFI_STATUS fault = s.Fault("SmmLocateProtocol");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  Impl &i = m.impl();
  if (Registration != nullptr) {
    Impl::Registration *r = i.FindRegistration(Registration);
    if (r == nullptr) return EFI_NOT_FOUND;
    auto next = i.NextPending(r, true);
    if (next.first == nullptr) return EFI_NOT_FOUND;
    *Interface = next.second;
    return EFI_SUCCESS;
  }
  for (const auto &h : i.handles) {
    if (!h->live) continue;
    if (Impl::Entry *e = h->Find(*Protocol)) {
      *Interface = e->interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Each line supplies an Unprovided function that the constructor puts in the matching table slot,
// so the slot is not null.
SIM_UNPROVIDED(SmmInstallConfigurationTable)
SIM_UNPROVIDED(SmmIoMemRead)
SIM_UNPROVIDED(SmmIoMemWrite)
SIM_UNPROVIDED(SmmIoIoRead)
SIM_UNPROVIDED(SmmIoIoWrite)
SIM_UNPROVIDED(SmmAllocatePages)
SIM_UNPROVIDED(SmmFreePages)
SIM_UNPROVIDED(SmmStartupThisAp)
SIM_UNPROVIDED(SmiManage)
SIM_UNPROVIDED(SmiHandlerRegister)
SIM_UNPROVIDED(SmiHandlerUnRegister)
#undef SIM_UNPROVIDED

template <class F>
VOID *Slot(F function) {
  return reinterpret_cast<VOID *>(function);
}

// PI 1.70.
constexpr UINT32 SmstRevision = (1U << 16) | 70U;

}  // namespace

// The cast holds only for a This that is the protocol inside a Base2Instance, as the constructor
// sets up; the model pointer sits beside it.
SmmModel &FromBase2(const EFI_SMM_BASE2_PROTOCOL *This) {
  return *reinterpret_cast<const SmmModel::Base2Instance *>(This)->model;
}

SmmModel::SmmModel(Simulator &sim) : impl_(std::make_unique<Impl>(sim)) {
  base2_.protocol.InSmm = Base2InSmm;
  base2_.protocol.GetSmstLocation = Base2GetSmstLocation;
  // Ties the instance to this address, so the model must stay where it was built.
  base2_.model = this;

  EFI_SMM_SYSTEM_TABLE2 &t = table_;
  t.Hdr.Signature = EFI_SMM_SYSTEM_TABLE2_SIGNATURE;
  // The major version is in the upper 16 bits and the minor in the lower: 1 and 70 give
  // 0x00010046.
  t.Hdr.Revision = SmstRevision;
  t.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  // Static because the table keeps only the pointer.
  static const CHAR16 vendor[] = u"BootDeviceAlert simulator SMM";
  t.SmmFirmwareVendor = const_cast<CHAR16 *>(vendor);
  t.SmmFirmwareRevision = 0x00010000;
  t.SmmInstallConfigurationTable = Slot(UnprovidedSmmInstallConfigurationTable);
  t.SmmIo.Mem.Read = Slot(UnprovidedSmmIoMemRead);
  t.SmmIo.Mem.Write = Slot(UnprovidedSmmIoMemWrite);
  t.SmmIo.Io.Read = Slot(UnprovidedSmmIoIoRead);
  t.SmmIo.Io.Write = Slot(UnprovidedSmmIoIoWrite);
  t.SmmAllocatePool = SmmAllocatePool;
  t.SmmFreePool = SmmFreePool;
  t.SmmAllocatePages = reinterpret_cast<EFI_ALLOCATE_PAGES>(UnprovidedSmmAllocatePages);
  t.SmmFreePages = reinterpret_cast<EFI_FREE_PAGES>(UnprovidedSmmFreePages);
  t.SmmStartupThisAp = Slot(UnprovidedSmmStartupThisAp);
  t.CurrentlyExecutingCpu = 0;
  t.NumberOfCpus = 1;
  t.CpuSaveStateSize = &saveStateSize_;
  t.CpuSaveState = &saveState_;
  t.NumberOfTableEntries = 0;
  t.SmmConfigurationTable = nullptr;
  t.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  t.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  t.SmmHandleProtocol = SmmHandleProtocol;
  t.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  t.SmmLocateHandle = SmmLocateHandle;
  t.SmmLocateProtocol = SmmLocateProtocol;
  t.SmiManage = Slot(UnprovidedSmiManage);
  t.SmiHandlerRegister = Slot(UnprovidedSmiHandlerRegister);
  t.SmiHandlerUnRegister = Slot(UnprovidedSmiHandlerUnRegister);
  // The CRC is computed with its own field at zero and after all other fields are set. Any later
  // change to the table makes it stale.
  t.Hdr.CRC32 = 0;
  t.Hdr.CRC32 = Crc32Of(&t, t.Hdr.HeaderSize);
}

// Frees what the code under test left; buffers freed earlier are no longer in the map.
SmmModel::~SmmModel() {
  for (auto &entry : impl_->allocations) std::free(entry.second.address);
}

// Runs the registered functions just as the service does. Failure aborts, so the returned handle
// is valid.
EFI_HANDLE SmmModel::InstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  if (EFI_ERROR(impl_->Install(&handle, protocol, interface))) {
    std::fprintf(stderr, "sim: SMM InstallProtocol %s failed\n", GuidText(protocol).c_str());
    std::abort();
  }
  return handle;
}

// Null can mean an unknown or dead handle, a missing protocol, or a protocol installed with a null
// interface.
void *SmmModel::ProtocolOn(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Impl::HandleRec *h = impl_->FindHandle(handle);
  if (h == nullptr) return nullptr;
  Impl::Entry *e = h->Find(protocol);
  return e == nullptr ? nullptr : e->interface;
}

std::vector<EFI_HANDLE> SmmModel::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> found;
  for (const auto &h : impl_->handles) {
    if (h->live && h->Find(protocol) != nullptr) found.push_back(h.get());
  }
  return found;
}

// Returns copies, with cancelled registrations included and marked by live.
std::vector<SmmNotifyInfo> SmmModel::Notifies() const {
  std::vector<SmmNotifyInfo> all;
  for (const auto &r : impl_->registrations) all.push_back(r->info);
  return all;
}

std::string SmmModel::HandleLabel(const void *handle) const { return impl_->Label(handle); }

std::vector<SmramAllocation> SmmModel::LiveAllocations() const {
  std::vector<SmramAllocation> live;
  for (const auto &entry : impl_->allocations) live.push_back(entry.second);
  // The map is ordered by address, which varies between runs; serials restore allocation order.
  std::sort(live.begin(), live.end(),
            [](const SmramAllocation &a, const SmramAllocation &b) { return a.serial < b.serial; });
  return live;
}

std::vector<SmramAllocation> SmmModel::Leaks() const {
  std::vector<SmramAllocation> leaks;
  const ConfigDatabase *db = ConfigDatabase::Of(impl_->sim);
  for (const SmramAllocation &a : LiveAllocations()) {
    // The match is on the start address alone. An interface embedded at offset 16 of a buffer does
    // not keep that buffer off the list.
    if (a.testOwned || impl_->IsInterface(a.address)) continue;
    if (db != nullptr && db->HoldsAddress(a.address)) continue;  // published by address
    leaks.push_back(a);
  }
  return leaks;
}

// Unknown buffers are ignored. The mark belongs to the allocation and goes when it is freed.
void SmmModel::MarkTestOwned(const void *buffer) {
  auto it = impl_->allocations.find(buffer);
  if (it != impl_->allocations.end()) it->second.testOwned = true;
}

// The simulator owns the model. Installing Base2 in the boot database is what lets the services
// find it, and they use the first instance there.
SmmModel &InstallSmm(Simulator &sim, bool inSmm) {
  SmmModel &m = sim.Own<SmmModel>(sim);
  m.inSmm = inSmm;
  m.base2Handle = sim.InstallProtocol(nullptr, EFI_SMM_BASE2_PROTOCOL_GUID, m.Base2());
  return m;
}

}  // namespace sim
