// The simulator's internal state: events and their dispatch by TPL, the
// protocol database with its notify registrations, and pool accounting.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/ConfigDatabase.h"
#include "sim/SimulatorImpl.h"

namespace sim {

bool ValidMemoryType(EFI_MEMORY_TYPE type) {
  UINT32 value = static_cast<UINT32>(type);
  // Free memory, persistent memory and memory not yet accepted cannot be
  // allocated; neither can the reserved range between the standard types
  // and those for operating system vendors.
  if (value == EfiConventionalMemory || value == EfiPersistentMemory || value == EfiUnacceptedMemoryType) {
    return false;
  }
  return value < EfiMaxMemoryType || value >= 0x70000000U;
}

// Aborts rather than returning an error, so callers can use the reference without a check.
Simulator &CurrentSimulator(const char *service) {
  Simulator *s = Simulator::Current();
  if (s == nullptr) {
    std::fprintf(stderr, "sim: %s called with no current simulator\n", service);
    std::abort();
  }
  return *s;
}

// --- Events -------------------------------------------------------------------

Simulator::Impl::EventRec *Simulator::Impl::NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                                                     const EFI_GUID *group) {
  auto e = std::make_unique<EventRec>();
  // Ids start at 1 and are not reused, because Close only marks a record and leaves it in
  // `events`.
  e->info = EventInfo{events.size() + 1, type, tpl, notify, context, group != nullptr, {}, false, false, 0};
  if (group != nullptr) e->info.group = *group;
  EventRec *raw = e.get();
  // The record's address doubles as the event handle. The unique_ptr keeps that address stable
  // while the vector grows.
  eventIndex[raw] = raw;
  events.push_back(std::move(e));
  return raw;
}

// Also finds closed events, so that EventLabel can still name them; FindOpenEvent is the lookup
// that refuses them.
Simulator::Impl::EventRec *Simulator::Impl::FindEventAny(const void *event) const {
  auto it = eventIndex.find(event);
  return it == eventIndex.end() ? nullptr : it->second;
}

Simulator::Impl::EventRec *Simulator::Impl::FindOpenEvent(const void *event) const {
  EventRec *e = FindEventAny(event);
  return (e == nullptr || e->info.closed) ? nullptr : e;
}

std::string Simulator::Impl::EventLabel(const void *event) const {
  EventRec *e = FindEventAny(event);
  return e == nullptr ? "event#?" : "event#" + std::to_string(e->info.id);
}

void Simulator::Impl::SignalOne(EventRec *e) {
  // An event already signaled is not queued again, so it waits in the queue at most once until
  // Dispatch clears the flag.
  if (e->info.closed || e->info.signaled) return;
  e->info.signaled = true;
  // An event of another type, or one without a notify function, just stays signaled.
  if ((e->info.type & EVT_NOTIFY_SIGNAL) && e->info.notify != nullptr) {
    queue[e->info.tpl].push_back(e);
    e->queued = true;
  }
}

void Simulator::Impl::Signal(EventRec *e) {
  if (e->info.hasGroup) {
    EFI_GUID group = e->info.group;
    // The whole group is queued before Dispatch runs anything, so TPL decides the order: a member
    // at TPL 16 runs before one at TPL 8 even if it was created later.
    for (size_t i = 0; i < events.size(); i++) {
      EventRec *member = events[i].get();
      if (member->info.hasGroup && SameGuid(member->info.group, group)) SignalOne(member);
    }
  } else {
    SignalOne(e);
  }
  Dispatch();
}

void Simulator::Impl::SignalGroup(const EFI_GUID &group) {
  for (size_t i = 0; i < events.size(); i++) {
    EventRec *member = events[i].get();
    if (member->info.hasGroup && SameGuid(member->info.group, group)) SignalOne(member);
  }
  Dispatch();
}

void Simulator::Impl::Close(EventRec *e) {
  e->info.closed = true;
  // A notification still waiting is withdrawn, so the function does not run after the close.
  if (e->queued) {
    auto &level = queue[e->info.tpl];
    level.erase(std::remove(level.begin(), level.end(), e), level.end());
    e->queued = false;
  }
  // Registrations tied to the event die with it: FindRegistration no longer returns them and
  // NotifyArrival skips them.
  for (auto &r : registrations) {
    if (r->live && r->event == e) r->live = false;
  }
}

// Runs queued notifications strictly above the current TPL, highest level first and in queue order
// within a level. At TPL 4 with entries at 4, 8 and 16, it runs 16, then 8, and leaves 4 queued.
// The levels are scanned afresh each round because a notify function may queue more.
void Simulator::Impl::Dispatch() {
  for (;;) {
    int level = -1;
    for (int l = TPL_HIGH_LEVEL; l > static_cast<int>(sim.tpl_); l--) {
      if (!queue[l].empty()) {
        level = l;
        break;
      }
    }
    if (level < 0) return;
    EventRec *e = queue[level].front();
    queue[level].pop_front();
    e->queued = false;
    EFI_TPL saved = sim.tpl_;
    // Raising the TPL to the event's level means that a nested Dispatch inside the notify function
    // runs only higher levels.
    sim.tpl_ = static_cast<EFI_TPL>(level);
    // Cleared before the call, so the function can signal its own event again; that run waits
    // until this one has returned.
    e->info.signaled = false;
    e->info.notifyRuns++;
    e->info.notify(e, e->info.context);
    sim.tpl_ = saved;
  }
}

// --- Handles and protocols ----------------------------------------------------

Simulator::Impl::ProtocolEntry *Simulator::Impl::HandleRec::Find(const EFI_GUID &guid) {
  // The result points into the `protocols` vector, so adding or erasing an entry can invalidate
  // it.
  for (ProtocolEntry &p : protocols) {
    if (SameGuid(p.guid, guid)) return &p;
  }
  return nullptr;
}

const Simulator::Impl::ProtocolEntry *Simulator::Impl::HandleRec::Find(const EFI_GUID &guid) const {
  for (const ProtocolEntry &p : protocols) {
    if (SameGuid(p.guid, guid)) return &p;
  }
  return nullptr;
}

Simulator::Impl::HandleRec *Simulator::Impl::FindHandle(const void *handle) const {
  auto it = handleIndex.find(handle);
  // A handle whose last protocol is gone stays in the index but counts as unknown here;
  // HandleLabel still gives its id.
  return (it == handleIndex.end() || !it->second->live) ? nullptr : it->second;
}

std::string Simulator::Impl::HandleLabel(const void *handle) const {
  if (handle == nullptr) return "handle#null";
  auto it = handleIndex.find(handle);
  return it == handleIndex.end() ? "handle#?" : "handle#" + std::to_string(it->second->id);
}

Simulator::Impl::Registration *Simulator::Impl::FindRegistration(const void *key) const {
  auto it = registrationIndex.find(key);
  return (it == registrationIndex.end() || !it->second->live) ? nullptr : it->second;
}

// Records an arrival with every live registration for the GUID. Each gets its pending entry before
// Dispatch runs a notify function. Two arrivals before the event is dispatched give one run but
// two pending entries, so a notify function has to keep searching until nothing is found.
void Simulator::Impl::NotifyArrival(HandleRec *h, const EFI_GUID &guid, void *interface) {
  bool signalled = false;
  for (size_t i = 0; i < registrations.size(); i++) {
    Registration *r = registrations[i].get();
    if (!r->live || !SameGuid(r->guid, guid)) continue;
    r->pending.emplace_back(h, interface);
    SignalOne(r->event);
    signalled = true;
  }
  if (signalled) Dispatch();
}

EFI_STATUS Simulator::Impl::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  HandleRec *h = nullptr;
  // A null handle asks for a new one; otherwise the handle must be live and must not carry this
  // GUID yet.
  if (*handle == nullptr) {
    auto created = std::make_unique<HandleRec>();
    created->id = handles.size() + 1;
    h = created.get();
    handleIndex[h] = h;
    handles.push_back(std::move(created));
  } else {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (h->Find(guid) != nullptr) return EFI_INVALID_PARAMETER;
  }
  h->protocols.push_back(ProtocolEntry{guid, interface});
  *handle = h;
  // Comes last because notify functions may run here: by now the protocol can be found and the
  // caller's handle is set.
  NotifyArrival(h, guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS Simulator::Impl::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  HandleRec *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *p = h->Find(guid);
  // The interface must match as well as the GUID, so a caller holding an outdated pointer removes
  // nothing.
  if (p == nullptr || p->interface != interface) return EFI_NOT_FOUND;
  h->protocols.erase(h->protocols.begin() + (p - h->protocols.data()));
  // Pending arrivals of this interface go too. Otherwise, installing it again on the same live
  // handle would make a registration report it twice.
  for (auto &r : registrations) {
    auto &pending = r->pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const std::pair<HandleRec *, void *> &e) {
                                   return e.first == h && e.second == interface && SameGuid(r->guid, guid);
                                 }),
                  pending.end());
  }
  // A handle without protocols leaves the database.
  if (h->protocols.empty()) h->live = false;
  return EFI_SUCCESS;
}

EFI_STATUS Simulator::Impl::Reinstall(EFI_HANDLE handle, const EFI_GUID &guid, void *oldInterface, void *newInterface) {
  HandleRec *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *p = h->Find(guid);
  if (p == nullptr || p->interface != oldInterface) return EFI_NOT_FOUND;
  // The entry is replaced in place, so the handle never lacks the protocol, and registrations then
  // see the new interface as an arrival.
  p->interface = newInterface;
  NotifyArrival(h, guid, newInterface);
  return EFI_SUCCESS;
}

// Fills `found` from scratch. The first two search types list live handles in creation order,
// while ByRegisterNotify yields at most one handle per call.
EFI_STATUS Simulator::Impl::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, bool consume,
                                   std::vector<EFI_HANDLE> *found) {
  found->clear();
  switch (type) {
    case AllHandles:
      for (const auto &h : handles) {
        if (h->live) found->push_back(h.get());
      }
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const auto &h : handles) {
        if (h->live && h->Find(*protocol) != nullptr) found->push_back(h.get());
      }
      break;
    case ByRegisterNotify: {
      Registration *r = FindRegistration(key);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      // One handle per call: the next new one.
      while (!r->pending.empty()) {
        auto next = r->pending.front();
        if (next.first->live && next.first->Find(r->guid) != nullptr) {
          found->push_back(next.first);
          // Without `consume` the entry stays at the front, and the next search finds the same
          // handle again.
          if (consume) r->pending.pop_front();
          break;
        }
        // Entries whose handle or protocol has since gone are dropped even when `consume` is
        // false.
        r->pending.pop_front();
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

std::string Simulator::Impl::PublishedAs(const void *address) const {
  // The first match wins: the configuration database, then configuration tables, then protocols on
  // live handles.
  if (const ConfigDatabase *db = ConfigDatabase::Of(sim); db != nullptr && db->HoldsAddress(address)) {
    return "configuration database token";
  }
  for (UINTN i = 0; i < sim.systemTable_.NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = sim.systemTable_.ConfigurationTable[i];
    if (entry.VendorTable == address) return "configuration table " + GuidText(entry.VendorGuid);
  }
  for (const auto &h : handles) {
    if (!h->live) continue;
    for (const ProtocolEntry &p : h->protocols) {
      if (p.interface == address) return "protocol " + GuidText(p.guid);
    }
  }
  return "";
}

// --- Memory -------------------------------------------------------------------

void *Simulator::Impl::NewPool(EFI_MEMORY_TYPE type, size_t size, const char *by) {
  // malloc(0) may return null, which would be taken for exhaustion below, so an empty request
  // still gets one byte and an address of its own.
  void *buffer = std::malloc(size == 0 ? 1 : size);
  if (buffer == nullptr) std::abort();
  // The fill makes a read of memory the caller never wrote show up as a known byte instead of
  // chance content.
  std::memset(buffer, FreshMemoryByte, size);
  allocations[buffer] = Allocation{nextAllocationSerial++, buffer, size, type, false, by, false};
  return buffer;
}

EFI_STATUS Simulator::Impl::AllocatePoolFor(EFI_MEMORY_TYPE type, size_t size, void **buffer, const char *by) {
  if (buffer == nullptr || !ValidMemoryType(type)) return EFI_INVALID_PARAMETER;
  // Only requests with valid arguments count as attempts, and a planned fault returns before
  // `*buffer` is touched.
  allocationAttempts()++;
  EFI_STATUS fault = sim.Fault(AllocationFault, nullptr, size);
  if (EFI_ERROR(fault)) return fault;
  *buffer = NewPool(type, size, by);
  return EFI_SUCCESS;
}

void Simulator::Impl::ReleaseBlock(void *address) {
  // Blocks listed in `mappedPages` came from mmap and need munmap with their recorded length; the
  // rest belong to malloc.
  auto mapped = mappedPages.find(address);
  if (mapped == mappedPages.end()) {
    std::free(address);
    return;
  }
  munmap(address, mapped->second);
  // The entry must go, or a later malloc block at the same address would be unmapped instead of
  // freed. The record in `allocations` is left to the caller.
  mappedPages.erase(mapped);
}

void Simulator::Impl::ReleaseMemory() {
  for (auto &entry : allocations) ReleaseBlock(entry.second.address);
  allocations.clear();
}

std::string Simulator::Impl::AllocationLabel(const void *address) const {
  // Only a block's start address matches; a pointer into its middle gives "buffer#?".
  auto it = allocations.find(address);
  return it == allocations.end() ? "buffer#?" : "buffer#" + std::to_string(it->second.serial);
}

}  // namespace sim
