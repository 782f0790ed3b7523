// The EFIAPI boot services and the console of the simulator. Each service logs
// its call with its key arguments, applies its fault plan, checks its
// parameters as UEFI requires, then acts on the current simulator's state.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "hw/host/SimHardware.h"
#include "sim/SimulatorImpl.h"

namespace sim {

namespace {

using Impl = Simulator::Impl;

// The unit in which AllocatePages and FreePages count, and the alignment MapPagesBelow keeps; its
// mask works only while this is a power of two.
constexpr size_t PageSize = 4096;
// Byte offset at which NodePrefixLength stops walking a path that has shown no end node.
constexpr size_t PathLimit = 65536;

// Services log before they check their parameters, so a NULL GUID has to have a printable form
// here.
std::string GuidArg(const EFI_GUID *guid) { return guid == nullptr ? "(null)" : GuidText(*guid); }

std::string SearchText(EFI_LOCATE_SEARCH_TYPE type) {
  switch (type) {
    case AllHandles:
      return "AllHandles";
    case ByRegisterNotify:
      return "ByRegisterNotify";
    case ByProtocol:
      return "ByProtocol";
  }
  // The caller can pass a number outside the enum, and the call is logged before it is refused: 7
  // becomes "SearchType7".
  return "SearchType" + std::to_string(static_cast<int>(type));
}

// The length sits in bytes 2 and 3 of a node header, low byte first, and counts the header itself.
// Reading it by bytes needs no alignment: 0x04, 0x01 gives 0x0104 = 260.
uint16_t NodeLength(const uint8_t *node) { return static_cast<uint16_t>(node[2] | (node[3] << 8)); }

// Bytes of Prefix's nodes before its first end node when they equal, node by
// node, the leading nodes of Path; -1 when Prefix is not such a prefix.
long NodePrefixLength(const uint8_t *prefix, const uint8_t *path) {
  // Offset serves both paths: they only advance together, over nodes already found equal. A prefix
  // with nodes of 12 and 6 bytes that both match returns 18.
  size_t offset = 0;
  while (offset < PathLimit) {
    // Only the type byte is tested, so an end node of either subtype stops the walk. A prefix that
    // is nothing but an end node returns 0, which is a match and differs from -1.
    if (prefix[offset] == END_DEVICE_PATH_TYPE) return static_cast<long>(offset);
    uint16_t length = NodeLength(prefix + offset);
    // A node is at least its 4-byte header. A length of 0 would also leave offset where it is and
    // repeat the same node forever.
    if (length < 4) return -1;
    // Path ended first, so Prefix is the longer one and cannot lead it.
    if (path[offset] == END_DEVICE_PATH_TYPE) return -1;
    // Comparing lengths first keeps the memcmp below inside the current node of both paths.
    if (NodeLength(path + offset) != length) return -1;
    if (std::memcmp(prefix + offset, path + offset, length) != 0) return -1;
    offset += length;
  }
  return -1;
}

// --- TPL and memory -----------------------------------------------------------

// Size bytes of fresh pages whose last byte lies at or below Limit, or NULL.
// The host heap lies far above 4 GiB, so such pages are mapped on their own:
// first wherever the kernel puts a 32-bit mapping, else at the highest free
// place found below Limit. (Under AddressSanitizer the space from just below
// 2 GiB up to 4 GiB holds its shadow, so the search passes over it.)
void *MapPagesBelow(uint64_t limit, size_t size) {
  constexpr uint64_t Lowest = 0x100000;  // nothing below 1 MiB
  constexpr uint64_t Step = 0x100000;
  // Limit is the last usable address, inclusive: one page needs at least 0x100FFF. Passing this
  // test also means that limit + 1 - size below is not under Lowest.
  if (limit < Lowest + size - 1) return nullptr;
  const int protection = PROT_READ | PROT_WRITE;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
  // MAP_32BIT exists on x86-64 Linux and places the mapping in the first 2 GiB. The caller's limit
  // may be lower still, hence the test of the last byte and the unmapping when it fails.
  void *low = mmap(nullptr, size, protection, flags | MAP_32BIT, -1, 0);
  if (low != MAP_FAILED) {
    if (reinterpret_cast<uint64_t>(low) + size - 1 <= limit) return low;
    munmap(low, size);
  }
#endif
  // The search starts at the highest page boundary from which the block still ends at or below
  // limit: for limit 0xFFFFFFFF and size 0x2000 that is 0xFFFFE000. It then goes down 1 MiB at a
  // time, so smaller gaps between tries can be passed over.
  for (uint64_t at = (limit + 1 - size) & ~(uint64_t)(PageSize - 1); at >= Lowest; at -= Step) {
    void *hint = reinterpret_cast<void *>(at);
    // MAP_FIXED_NOREPLACE fails when the range is occupied. Plain MAP_FIXED would silently replace
    // whatever the host process has mapped there.
    void *placed = mmap(hint, size, protection, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (placed == hint) return placed;
    // A kernel that does not know the flag takes the address as a hint only.
    if (placed != MAP_FAILED) munmap(placed, size);
    // One more step would land below Lowest. Stopping before the subtraction also keeps the
    // unsigned address from wrapping round if the two constants are ever changed apart.
    if (at < Lowest + Step) break;
  }
  return nullptr;
}

// Returns the previous level, which the caller is expected to hand back to RestoreTPL. A call that
// would lower the level is noted as misuse but still takes effect, and no Dispatch follows it.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  Simulator &s = S("RaiseTPL");
  s.Log("RaiseTPL", std::to_string(NewTpl));
  Impl &i = s.impl();
  EFI_TPL old = i.tpl();
  if (NewTpl < old) s.NoteMisuse("RaiseTPL(" + std::to_string(NewTpl) + ") below the current " + std::to_string(old));
  i.tpl() = NewTpl;
  return old;
}

// The counterpart of RaiseTPL, and the one of the two that calls Dispatch. The new level must be
// stored before that call, since Dispatch works from the simulator's current level.
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  Simulator &s = S("RestoreTPL");
  s.Log("RestoreTPL", std::to_string(OldTpl));
  Impl &i = s.impl();
  // A restore to a higher level is recorded, then carried out like any other, so the run goes on
  // and the misuse shows in the simulator's record.
  if (OldTpl > i.tpl()) {
    s.NoteMisuse("RestoreTPL(" + std::to_string(OldTpl) + ") above the current " + std::to_string(i.tpl()));
  }
  i.tpl() = OldTpl;
  i.Dispatch();
}

// For AllocateMaxAddress, Memory is input as well as output: it holds the highest address the
// block may touch and is overwritten with the block's start. The parameters are checked before the
// fault plan is asked, so a malformed call neither counts as an attempt nor meets a planned fault.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  Simulator &s = S("AllocatePages");
  s.Log("AllocatePages",
        "type=" + std::to_string(Type) + " memory=" + std::to_string(MemoryType) + " pages=" + std::to_string(Pages));
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidMemoryType(MemoryType) || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Host memory cannot be placed at an address the caller picks.
  if (Type == AllocateAddress) return EFI_NOT_FOUND;
  Impl &i = s.impl();
  // Counted before the fault plan is consulted, so attempts that the plan fails are included.
  i.allocationAttempts()++;
  size_t size = Pages * PageSize;
  EFI_STATUS fault = s.Fault(AllocationFault, nullptr, size);
  // Only error codes stop the call; a warning from the plan is dropped and the allocation goes
  // ahead.
  if (EFI_ERROR(fault)) return fault;
  void *memory = nullptr;
  if (Type == AllocateMaxAddress) {
    memory = MapPagesBelow(*Memory, size);
    if (memory == nullptr) return EFI_NOT_FOUND;
    // These pages came from mmap, so they have to go back through munmap with their size and not
    // through free. This entry is what tells them apart from the aligned_alloc blocks below.
    i.mappedPages[memory] = size;
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment, which a whole number of
    // pages is.
    memory = std::aligned_alloc(PageSize, size);
    if (memory == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // Fresh mmap pages read as zero while heap memory holds anything; the fill gives both the same
  // known content, so a caller cannot come to rely on zeroed pages.
  std::memset(memory, Simulator::FreshMemoryByte, size);
  // The record is keyed by the start address, the only address by which the block can be freed.
  // Its pages flag is set, which FreePages requires and FreePool rejects.
  i.allocations[memory] = Allocation{i.nextAllocationSerial++, memory, size, MemoryType, true, "AllocatePages", false};
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(memory);
  return EFI_SUCCESS;
}

// Frees whole blocks only: the address must be the block's start and the page count the allocated
// one. Freeing 2 pages of a 4-page block compares 16384 with 8192, notes misuse, answers
// EFI_NOT_FOUND and leaves the block in place.
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Simulator &s = S("FreePages");
  Impl &i = s.impl();
  const void *address = reinterpret_cast<const void *>(Memory);
  // The label is looked up while the allocation record still exists; after the erase below there
  // would be nothing left to name the block by.
  s.Log("FreePages", i.AllocationLabel(address) + " pages=" + std::to_string(Pages));
  auto it = i.allocations.find(address);
  if (it == i.allocations.end() || !it->second.pages || it->second.size != Pages * PageSize) {
    s.NoteMisuse("FreePages of " + HexText(Memory) + " (" + std::to_string(Pages) + " pages) that were not allocated");
    return EFI_NOT_FOUND;
  }
  // The memory goes first because its address is read from the record that the next line erases.
  i.ReleaseBlock(it->second.address);
  i.allocations.erase(it);
  return EFI_SUCCESS;
}

// Does no checking and asks no fault plan of its own. AllocatePoolFor is shared with
// LocateHandleBuffer, and the last argument names the service on whose behalf it allocates.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Simulator &s = S("AllocatePool");
  s.Log("AllocatePool", "type=" + std::to_string(PoolType) + " size=" + std::to_string(Size));
  return s.impl().AllocatePoolFor(PoolType, Size, Buffer, "AllocatePool");
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  Simulator &s = S("FreePool");
  Impl &i = s.impl();
  s.Log("FreePool", i.AllocationLabel(Buffer));
  auto it = i.allocations.find(Buffer);
  // Blocks from AllocatePages sit in the same map, so an address match is not enough: a page block
  // may be an mmap mapping, which free must not be given.
  if (it == i.allocations.end() || it->second.pages) {
    s.NoteMisuse("FreePool of " + HexText(reinterpret_cast<uint64_t>(Buffer)) + ", which the pool did not hand out");
    return EFI_INVALID_PARAMETER;
  }
  std::free(it->second.address);
  i.allocations.erase(it);
  return EFI_SUCCESS;
}

// --- Events -------------------------------------------------------------------

EFI_STATUS CreateCommon(Simulator &s, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                        const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  // Common part of CreateEvent and CreateEventEx, which differ in their log entry, their fault
  // plan and whether they can name a group. Event is written only after every check has passed.
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *group = EventGroup;
  // Compared as whole values, not as bits: both types are fixed combinations that carry
  // EVT_NOTIFY_SIGNAL together with bits of their own. They would fail the known-bits test in the
  // other branch, yet still go through the notify checks further down.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These types name their group themselves and take no other.
    if (EventGroup != nullptr) return EFI_INVALID_PARAMETER;
    group = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &EventGroupExitBootServices : &EventGroupVirtualAddressChange;
  } else {
    const UINT32 known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
    if ((Type & ~known) != 0) return EFI_INVALID_PARAMETER;
    // An event notifies either when it is waited on or when it is signaled; the two bits exclude
    // each other.
    if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  }
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    // The level must lie strictly between TPL_APPLICATION (4) and TPL_HIGH_LEVEL (31), so
    // TPL_CALLBACK (8) and TPL_NOTIFY (16) pass. An event without a notify bit skips this block,
    // and its level and function are not checked at all.
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  *Event = s.impl().NewEvent(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), group);
  return EFI_SUCCESS;
}

std::string EventArgs(UINT32 Type, EFI_TPL NotifyTpl) {
  return "type=" + HexText(Type) + " tpl=" + std::to_string(NotifyTpl);
}

// The plain form cannot name an event group, so it passes none; only the two special types then
// end up in one.
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                              EFI_EVENT *Event) {
  Simulator &s = S("CreateEvent");
  s.Log("CreateEvent", EventArgs(Type, NotifyTpl));
  EFI_STATUS fault = s.Fault("CreateEvent");
  if (EFI_ERROR(fault)) return fault;
  return CreateCommon(s, Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  Simulator &s = S("CreateEventEx");
  s.Log("CreateEventEx", EventArgs(Type, NotifyTpl) + " group=" + GuidArg(EventGroup));
  EFI_STATUS fault = s.Fault("CreateEventEx");
  if (EFI_ERROR(fault)) return fault;
  return CreateCommon(s, Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Simulator &s = S("SetTimer");
  s.Log("SetTimer",
        s.impl().EventLabel(Event) + " type=" + std::to_string(Type) + " time=" + std::to_string(TriggerTime));
  Impl::EventRec *e = s.impl().FindOpenEvent(Event);
  // An event that is closed, unknown or created without EVT_TIMER is refused, so a caller's
  // mistake still shows although no timer ever fires.
  if (e == nullptr || !(e->info.type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  // Timers are accepted but never fire: the simulator has no timer tick.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *, UINTN *) {
  Simulator &s = S("WaitForEvent");
  s.Log("WaitForEvent", std::to_string(NumberOfEvents));
  // Nothing would ever signal the events while the caller waits.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  Simulator &s = S("SignalEvent");
  Impl &i = s.impl();
  s.Log("SignalEvent", i.EventLabel(Event));
  Impl::EventRec *e = i.FindOpenEvent(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  i.Signal(e);
  return EFI_SUCCESS;
}

// Closed events stay findable through FindEventAny but not through FindOpenEvent. That difference
// separates a second close, which is misuse, from a value that was no event to begin with; both
// answer EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  Simulator &s = S("CloseEvent");
  Impl &i = s.impl();
  s.Log("CloseEvent", i.EventLabel(Event));
  Impl::EventRec *e = i.FindOpenEvent(Event);
  if (e == nullptr) {
    // Firmware frees a closed event: closing it again reaches freed memory.
    if (i.FindEventAny(Event) != nullptr) s.NoteMisuse("CloseEvent of " + i.EventLabel(Event) + ", already closed");
    return EFI_INVALID_PARAMETER;
  }
  i.Close(e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  Simulator &s = S("CheckEvent");
  Impl &i = s.impl();
  s.Log("CheckEvent", i.EventLabel(Event));
  Impl::EventRec *e = i.FindOpenEvent(Event);
  // An EVT_NOTIFY_SIGNAL event cannot be polled; its notify function is the way it reports.
  if (e == nullptr || (e->info.type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!e->info.signaled) return EFI_NOT_READY;
  // A successful check consumes the signal: after one SignalEvent the first CheckEvent succeeds
  // and the next answers EFI_NOT_READY until the event is signaled again.
  e->info.signaled = false;
  return EFI_SUCCESS;
}

// --- Protocols ----------------------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  Simulator &s = S("InstallProtocolInterface");
  Impl &i = s.impl();
  s.Log("InstallProtocolInterface",
        (Handle == nullptr ? std::string("(null)") : i.HandleLabel(*Handle)) + " " + GuidArg(Protocol));
  // In the protocol services the plan is asked before the parameters are checked, so a planned
  // error hides EFI_INVALID_PARAMETER. The log entry above comes earlier still, which is why it
  // has to cope with a NULL Handle itself.
  EFI_STATUS fault = s.Fault("InstallProtocolInterface");
  if (EFI_ERROR(fault)) return fault;
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return i.Install(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                             VOID *NewInterface) {
  Simulator &s = S("ReinstallProtocolInterface");
  Impl &i = s.impl();
  s.Log("ReinstallProtocolInterface", i.HandleLabel(Handle) + " " + GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("ReinstallProtocolInterface");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return i.Reinstall(Handle, *Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  Simulator &s = S("UninstallProtocolInterface");
  Impl &i = s.impl();
  s.Log("UninstallProtocolInterface", i.HandleLabel(Handle) + " " + GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("UninstallProtocolInterface");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return i.Uninstall(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  Simulator &s = S("HandleProtocol");
  Impl &i = s.impl();
  s.Log("HandleProtocol", i.HandleLabel(Handle) + " " + GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("HandleProtocol");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // Two failures are kept apart: an unknown handle is EFI_INVALID_PARAMETER, a known handle
  // without the protocol is EFI_UNSUPPORTED. In both cases the caller's pointer has already been
  // cleared.
  Impl::HandleRec *h = i.FindHandle(Handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const Impl::ProtocolEntry *p = h->Find(*Protocol);
  if (p == nullptr) return EFI_UNSUPPORTED;
  *Interface = p->interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Simulator &s = S("RegisterProtocolNotify");
  Impl &i = s.impl();
  s.Log("RegisterProtocolNotify", GuidArg(Protocol) + " " + i.EventLabel(Event));
  EFI_STATUS fault = s.Fault("RegisterProtocolNotify");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  // The event must be open now; the registration keeps a pointer to its record, not the caller's
  // handle value.
  Impl::EventRec *e = i.FindOpenEvent(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<Impl::Registration>();
  // Ids count from 1 in order of registration, given that entries are only appended here.
  r->id = i.registrations.size() + 1;
  r->guid = *Protocol;
  r->event = e;
  // The caller's token is the record's own address. It has to be taken before the move, which
  // leaves r empty, and it stays valid as the vector grows because the record lives on the heap.
  Impl::Registration *raw = r.get();
  i.registrationIndex[raw] = raw;
  i.registrations.push_back(std::move(r));
  *Registration = raw;
  return EFI_SUCCESS;
}

// Supports the usual two calls: one to learn the size, one to fetch the handles. With three
// handles found and 8-byte pointers, a BufferSize of 16 is raised to 24 and answered with
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Simulator &s = S("LocateHandle");
  Impl &i = s.impl();
  s.Log("LocateHandle", SearchText(SearchType) + (SearchType == ByProtocol ? " " + GuidArg(Protocol) : ""));
  EFI_STATUS fault = s.Fault("LocateHandle");
  if (EFI_ERROR(fault)) return fault;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // The false argument makes this a look only. If a ByRegisterNotify search handed out its handle
  // here, a caller that merely asked for the size would lose it.
  EFI_STATUS status = i.Search(SearchType, Protocol, SearchKey, false, &found);
  if (EFI_ERROR(status)) return status;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so that a query with a NULL Buffer and a size of 0 gets the needed size
  // instead of an error.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Only now does a ByRegisterNotify search hand its handle out.
  if (SearchType == ByRegisterNotify) i.Search(SearchType, Protocol, SearchKey, true, &found);
  std::memcpy(Buffer, found.data(), needed);
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device) {
  Simulator &s = S("LocateDevicePath");
  Impl &i = s.impl();
  s.Log("LocateDevicePath", GuidArg(Protocol));
  EFI_STATUS fault = s.Fault("LocateDevicePath");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *source = reinterpret_cast<const uint8_t *>(*DevicePath);
  // Starting at -1 lets a path that is only an end node (length 0) count as a match, while the -1
  // of a path that does not match can never win.
  long best = -1;
  Impl::HandleRec *match = nullptr;
  for (const auto &h : i.handles) {
    // A candidate needs both the requested protocol and a device path on the same live handle.
    if (!h->live || h->Find(*Protocol) == nullptr) continue;
    const Impl::ProtocolEntry *path = h->Find(EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (path == nullptr || path->interface == nullptr) continue;
    long length = NodePrefixLength(static_cast<const uint8_t *>(path->interface), source);
    // The longest match wins, and on a tie the earlier handle is kept. If paths of 12 and 18 bytes
    // both lead the source, the 18-byte one is chosen and the caller's pointer moves on by 18, to
    // the first node that was not matched.
    if (length > best) {
      best = length;
      match = h.get();
    }
  }
  if (match == nullptr) return EFI_NOT_FOUND;
  *Device = match;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(source) + best);
  return EFI_SUCCESS;
}

// A NULL Table is a request to remove the entry, not an error. The suffix in the name matters:
// FillBootServices is a member of a class nested in Simulator, where the plain name would find
// Simulator's own method first.
EFI_STATUS EFIAPI InstallConfigurationTableService(const EFI_GUID *Guid, VOID *Table) {
  Simulator &s = S("InstallConfigurationTable");
  s.Log("InstallConfigurationTable", GuidArg(Guid) + (Table == nullptr ? " remove" : ""));
  EFI_STATUS fault = s.Fault("InstallConfigurationTable");
  if (EFI_ERROR(fault)) return fault;
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  return s.InstallConfigurationTable(*Guid, Table);
}

// Logged and refused whatever the arguments; image loading is not simulated, and the same holds
// for the three image services that follow.
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  S("LoadImage").Log("LoadImage");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  S("StartImage").Log("StartImage");
  return EFI_UNSUPPORTED;
}

// Unlike the real service on success, this one returns to its caller, so code after a call to Exit
// does run here.
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS ExitStatus, UINTN, CHAR16 *) {
  S("Exit").Log("Exit", HexText(ExitStatus));
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) {
  S("UnloadImage").Log("UnloadImage");
  return EFI_UNSUPPORTED;
}

// MapKey is logged but not compared with anything, as GetMemoryMap is one of the unprovided
// services and hands out no key. The suffix keeps the name apart from the Simulator method called
// below.
EFI_STATUS EFIAPI ExitBootServicesService(EFI_HANDLE, UINTN MapKey) {
  Simulator &s = S("ExitBootServices");
  s.Log("ExitBootServices", std::to_string(MapKey));
  s.ExitBootServices();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  Simulator &s = S("GetNextMonotonicCount");
  s.Log("GetNextMonotonicCount");
  // Checked before the increment, so a refused call does not use up a count.
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ++s.impl().monotonicCount();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  Simulator &s = S("Stall");
  s.Log("Stall", std::to_string(Microseconds));
  // No real time passes; the two clocks are moved instead and have to move together. Stall(10)
  // adds 10 here and hands 10,000,000 to AdvanceClock.
  s.impl().clock() += Microseconds;
  simhw::AdvanceClock((uint64_t)Microseconds * 1000000);  // the hardware's clock (timers, TSC) too
  // The hook runs last, so it sees both clocks already advanced and can change simulated state as
  // if it had happened during the wait.
  if (s.onStall) s.onStall(Microseconds);
  return EFI_SUCCESS;
}

// The call is only logged: no watchdog is armed, so no timeout will follow.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN, CHAR16 *) {
  S("SetWatchdogTimer").Log("SetWatchdogTimer", std::to_string(Timeout) + " code=" + HexText(WatchdogCode));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE, EFI_HANDLE,
                               UINT32 Attributes) {
  Simulator &s = S("OpenProtocol");
  Impl &i = s.impl();
  s.Log("OpenProtocol", i.HandleLabel(Handle) + " " + GuidArg(Protocol) + " attributes=" + HexText(Attributes));
  EFI_STATUS fault = s.Fault("OpenProtocol");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes are matched as whole values. Besides the single UEFI flags only 0x30 passes, the
  // driver and exclusive flags together; a mix such as 0x03 is refused. Who opened the protocol is
  // not recorded, so an earlier open does not make a later one fail.
  switch (Attributes) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x08:
    case 0x10:
    case 0x20:
    case 0x30:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // A test open only asks whether the protocol is there. It may pass a NULL Interface, and a
  // non-NULL one is left unwritten below.
  if (Attributes != OpenTestProtocol && Interface == nullptr) return EFI_INVALID_PARAMETER;
  Impl::HandleRec *h = i.FindHandle(Handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const Impl::ProtocolEntry *p = h->Find(*Protocol);
  if (p == nullptr) {
    if (Interface != nullptr && Attributes != OpenTestProtocol) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (Attributes != OpenTestProtocol) *Interface = p->interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE, EFI_HANDLE) {
  Simulator &s = S("CloseProtocol");
  Impl &i = s.impl();
  s.Log("CloseProtocol", i.HandleLabel(Handle) + " " + GuidArg(Protocol));
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Impl::HandleRec *h = i.FindHandle(Handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // OpenProtocol keeps no record of opens, so there is nothing to undo: the answer only tells
  // whether the handle carries the protocol.
  return h->Find(*Protocol) == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  Simulator &s = S("LocateHandleBuffer");
  Impl &i = s.impl();
  s.Log("LocateHandleBuffer", SearchText(SearchType) + (SearchType == ByProtocol ? " " + GuidArg(Protocol) : ""));
  EFI_STATUS fault = s.Fault("LocateHandleBuffer");
  if (EFI_ERROR(fault)) return fault;
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  // Here the search may hand out a ByRegisterNotify handle at once, since the service sizes the
  // buffer itself and the caller needs no second call.
  EFI_STATUS status = i.Search(SearchType, Protocol, SearchKey, true, &found);
  if (EFI_ERROR(status)) return status;
  void *memory = nullptr;
  // The array is recorded as a pool allocation under this service's name. It belongs to the
  // caller, who must return it with FreePool or it stays in the allocation map.
  status = i.AllocatePoolFor(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory, "LocateHandleBuffer");
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  std::memcpy(memory, found.data(), found.size() * sizeof(EFI_HANDLE));
  *NoHandles = found.size();
  *Buffer = static_cast<EFI_HANDLE *>(memory);
  return EFI_SUCCESS;
}

// Finds an interface in one of two ways: with a registration, the next arrival queued for it;
// without one, the first live handle carrying the protocol. The caller's pointer is cleared first,
// so it is NULL after EFI_NOT_FOUND.
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Simulator &s = S("LocateProtocol");
  Impl &i = s.impl();
  s.Log("LocateProtocol", GuidArg(Protocol) + (Registration != nullptr ? " registration" : ""));
  // An error from the plan fails the call; a warning lets it do its work and
  // is answered in place of EFI_SUCCESS.
  EFI_STATUS fault = s.Fault("LocateProtocol");
  if (EFI_ERROR(fault)) return fault;
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) {
    Impl::Registration *r = i.FindRegistration(Registration);
    if (r == nullptr) return EFI_NOT_FOUND;
    // The next instance installed since the registration that has not been
    // handed out yet, if it is still installed.
    while (!r->pending.empty()) {
      // Each entry pairs a handle with the interface installed on it. It is removed before it is
      // examined, so an outdated arrival is skipped once and not met again by later calls.
      auto next = r->pending.front();
      r->pending.pop_front();
      const Impl::ProtocolEntry *p = next.first->live ? next.first->Find(r->guid) : nullptr;
      // The interface has to be the very one that was queued: if the handle now carries another
      // pointer for this GUID, the entry is outdated and the loop goes on.
      if (p != nullptr && p->interface == next.second) {
        *Interface = p->interface;
        return fault;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Handles are tried in the order of the list, so with several instances the same one is returned
  // until it goes away.
  for (const auto &h : i.handles) {
    if (!h->live) continue;
    if (const Impl::ProtocolEntry *p = h->Find(*Protocol)) {
      *Interface = p->interface;
      return fault;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  Simulator &s = S("CalculateCrc32");
  s.Log("CalculateCrc32", "size=" + std::to_string(DataSize));
  // An empty range is refused rather than given a checksum, and Crc32 stays unwritten on each
  // refusal.
  if (Data == nullptr || Crc32 == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  *Crc32 = Crc32Of(Data, DataSize);
  return EFI_SUCCESS;
}

// memmove, not memcpy, because UEFI lets the source and destination of CopyMem overlap.
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  S("CopyMem").Log("CopyMem", "size=" + std::to_string(Length));
  std::memmove(Destination, Source, Length);
}

// Size comes before Value here and after it in memset, so the arguments change places in the call
// below.
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  S("SetMem").Log("SetMem", "size=" + std::to_string(Size) + " value=" + HexText(Value));
  std::memset(Buffer, Value, Size);
}

// Each line yields a function called Unprovided plus the given name, which FillBootServices puts
// in the matching slot. The slot is thus not left NULL for a service the simulator does not act
// out.
SIM_UNPROVIDED(GetMemoryMap)
SIM_UNPROVIDED(ConnectController)
SIM_UNPROVIDED(DisconnectController)
SIM_UNPROVIDED(OpenProtocolInformation)
SIM_UNPROVIDED(ProtocolsPerHandle)
SIM_UNPROVIDED(InstallMultipleProtocolInterfaces)
SIM_UNPROVIDED(UninstallMultipleProtocolInterfaces)
SIM_UNPROVIDED(ReservedBootService)
#undef SIM_UNPROVIDED

template <class F>
VOID *Slot(F function) {
  return reinterpret_cast<VOID *>(function);
}

}  // namespace

// Connects the services above to the table the driver calls through. Only function slots are set,
// so the table's header is left to the caller, and a service added to this file stays unreachable
// until it is assigned here.
void Simulator::Impl::FillBootServices(EFI_BOOT_SERVICES *bs) {
  bs->RaiseTPL = RaiseTPL;
  bs->RestoreTPL = RestoreTPL;
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = Slot(UnprovidedGetMemoryMap);
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
  bs->CreateEvent = CreateEvent;
  bs->SetTimer = SetTimer;
  bs->WaitForEvent = WaitForEvent;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  bs->Reserved = Slot(UnprovidedReservedBootService);
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = LocateDevicePath;
  bs->InstallConfigurationTable = InstallConfigurationTableService;
  bs->LoadImage = LoadImage;
  bs->StartImage = StartImage;
  bs->Exit = Exit;
  bs->UnloadImage = UnloadImage;
  bs->ExitBootServices = ExitBootServicesService;
  bs->GetNextMonotonicCount = GetNextMonotonicCount;
  bs->Stall = Stall;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  bs->ConnectController = Slot(UnprovidedConnectController);
  bs->DisconnectController = Slot(UnprovidedDisconnectController);
  bs->OpenProtocol = OpenProtocol;
  bs->CloseProtocol = CloseProtocol;
  bs->OpenProtocolInformation = Slot(UnprovidedOpenProtocolInformation);
  bs->ProtocolsPerHandle = Slot(UnprovidedProtocolsPerHandle);
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = Slot(UnprovidedInstallMultipleProtocolInterfaces);
  bs->UninstallMultipleProtocolInterfaces = Slot(UnprovidedUninstallMultipleProtocolInterfaces);
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  // Completes the pair with CreateEvent: both slots lead to CreateCommon, so a rule changed there
  // holds for either way of creating an event.
  bs->CreateEventEx = CreateEventEx;
}

}  // namespace sim
