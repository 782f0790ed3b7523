// The simulator's internal state: events, handles, protocol registrations and
// allocations, shared by Simulator.cpp and the EFIAPI services in Services.cpp.
// Not for tests: they use Simulator.h.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Console.h"
#include "sim/Simulator.h"

namespace sim {

uint32_t Crc32Of(const void *data, size_t size);
// The memory types AllocatePool and AllocatePages accept.
bool ValidMemoryType(EFI_MEMORY_TYPE type);

struct Simulator::Impl {
  explicit Impl(Simulator &s) : sim(s) {}
  Simulator &sim;

  // Events. An EFI_EVENT is the address of its EventRec; records live as long
  // as the simulator, so a closed event's handle never names another event.
  struct EventRec {
    EventInfo info;
    bool queued = false;
  };
  std::vector<std::unique_ptr<EventRec>> events;
  std::map<const void *, EventRec *> eventIndex;
  // Lists, not deques: a deque allocates on construction, and a simulator
  // made for every fuzz input would make 32 of them.
  std::list<EventRec *> queue[TPL_HIGH_LEVEL + 1];

  EventRec *NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, const EFI_GUID *group);
  EventRec *FindEventAny(const void *event) const;   // closed ones too
  EventRec *FindOpenEvent(const void *event) const;  // NULL when closed or unknown
  void SignalOne(EventRec *e);
  void Signal(EventRec *e);  // the event, or its whole group; then dispatch
  void SignalGroup(const EFI_GUID &group);
  void Close(EventRec *e);
  // Runs queued notifies whose TPL is above the current one, highest first.
  void Dispatch();
  std::string EventLabel(const void *event) const;

  // Protocol database. An EFI_HANDLE is the address of its HandleRec.
  struct ProtocolEntry {
    EFI_GUID guid;
    void *interface;
  };
  struct HandleRec {
    uint64_t id;
    bool live = true;
    std::vector<ProtocolEntry> protocols;
    ProtocolEntry *Find(const EFI_GUID &guid);
    const ProtocolEntry *Find(const EFI_GUID &guid) const;
  };
  std::vector<std::unique_ptr<HandleRec>> handles;
  std::map<const void *, HandleRec *> handleIndex;
  HandleRec *FindHandle(const void *handle) const;  // live handles only
  std::string HandleLabel(const void *handle) const;

  // RegisterProtocolNotify registrations: each keeps the instances installed
  // since it was made that LocateProtocol has not handed out yet.
  struct Registration {
    uint64_t id;
    EFI_GUID guid;
    EventRec *event;
    bool live = true;
    std::deque<std::pair<HandleRec *, void *>> pending;
  };
  std::vector<std::unique_ptr<Registration>> registrations;
  std::map<const void *, Registration *> registrationIndex;
  Registration *FindRegistration(const void *key) const;

  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID &guid, void *oldInterface, void *newInterface);
  void NotifyArrival(HandleRec *h, const EFI_GUID &guid, void *interface);
  // Handles for a LocateHandle search, in creation order.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, bool consume,
                    std::vector<EFI_HANDLE> *found);
  bool IsPublished(const void *address) const { return !PublishedAs(address).empty(); }
  std::string PublishedAs(const void *address) const;

  // Memory, keyed by address.
  std::map<const void *, Allocation> allocations;
  uint64_t nextAllocationSerial = 1;
  void *NewPool(EFI_MEMORY_TYPE type, size_t size, const char *by);
  // The shared path of the allocating services: counts the attempt, applies
  // the allocation fault plan, checks the type.
  EFI_STATUS AllocatePoolFor(EFI_MEMORY_TYPE type, size_t size, void **buffer, const char *by);
  // Pages placed at or below a highest address are mapped apart from the
  // host heap (which lies above 4 GiB); this holds their sizes.
  std::map<const void *, size_t> mappedPages;
  // Gives a block of either kind back to the host.
  void ReleaseBlock(void *address);
  void ReleaseMemory();
  std::string AllocationLabel(const void *address) const;

  // The console (the system table's ConOut) and the image handle's
  // loaded-image protocol.
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  std::unique_ptr<TextConsole> conOut;

  // Simulator state the services change (Impl is the simulator's friend).
  EFI_TPL &tpl() { return sim.tpl_; }
  uint64_t &clock() { return sim.clockMicroseconds_; }
  uint64_t &allocationAttempts() { return sim.allocationAttempts_; }
  uint64_t &monotonicCount() { return sim.monotonicCount_; }
  bool &exitedBootServices() { return sim.exitedBootServices_; }
  std::vector<ResetRecord> &resets() { return sim.resets_; }

  void FillBootServices(EFI_BOOT_SERVICES *bs);
  void FillRuntimeServices(EFI_RUNTIME_SERVICES *rt);
};

// The current simulator; aborts with a message when there is none.
Simulator &CurrentSimulator(const char *service);
inline Simulator &S(const char *service) { return CurrentSimulator(service); }

// A service the driver has no use for: a call shows up in the log and as misuse.
#define SIM_UNPROVIDED(Name)                                 \
  EFI_STATUS EFIAPI Unprovided##Name() {                     \
    Simulator &s = S(#Name);                                 \
    s.Log(#Name);                                            \
    s.NoteMisuse(#Name " is not provided by the simulator"); \
    return EFI_UNSUPPORTED;                                  \
  }

}  // namespace sim
