// The simulated UEFI firmware: a system table, boot services and runtime
// services held in the real table layouts, so the driver calls them exactly as
// it calls firmware. One Simulator is "current" at a time; the EFIAPI services
// reach it through Simulator::Current(), since the tables carry no context.
//
// Everything a test sets up or inspects goes through the C++ members below;
// those never appear in the call log, which records only what the driver (or
// a test calling the driver's functions) asked of the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Variables.h"
#include "uefi/Uefi.h"

namespace simhw {
class PmTimer;
}

namespace sim {

using Bytes = std::vector<uint8_t>;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);
// Registry form, upper case: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C.
std::string GuidText(const EFI_GUID &guid);
// Appends GuidText(guid) to text.
void AppendGuidText(std::string &text, const EFI_GUID &guid);
// "0x" and the value's hexadecimal digits in capitals ("0x%llX"): how the
// call log writes addresses, sizes and tokens.
std::string HexText(uint64_t value);
// Appends HexText(value) to text.
void AppendHexText(std::string &text, uint64_t value);
std::string Utf8(const std::u16string &text);

// Event groups the simulator signals itself.
inline constexpr EFI_GUID EventGroupExitBootServices = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID EventGroupVirtualAddressChange = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// OpenProtocol attributes.
inline constexpr UINT32 OpenByHandleProtocol = 0x01;
inline constexpr UINT32 OpenGetProtocol = 0x02;
inline constexpr UINT32 OpenTestProtocol = 0x04;

// One firmware service call: the service (or "Protocol.Member") and its key
// arguments as text, e.g. {"GetVariable", "BootCurrent 8BE4DF61-... size=2"}.
struct Call {
  std::string service;
  std::string args;
};

// How a service fails: the nth call (1-based, counted from when the plan is
// armed) or, with onwards, every call from the nth on. For GetVariable and
// SetVariable a variable name narrows the count to calls for that name.
struct FaultPlan {
  uint64_t nth = 1;
  bool onwards = false;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  std::u16string variableName;
  // Not 0: only allocations of exactly this many bytes count.
  size_t allocationSize = 0;

  // The nth call only / every call from the nth on.
  static FaultPlan Once(uint64_t nth, EFI_STATUS status = EFI_OUT_OF_RESOURCES) { return {nth, false, status, u"", 0}; }
  static FaultPlan From(uint64_t nth, EFI_STATUS status = EFI_OUT_OF_RESOURCES) { return {nth, true, status, u"", 0}; }
  FaultPlan ForVariable(std::u16string name) const {
    FaultPlan plan = *this;
    plan.variableName = std::move(name);
    return plan;
  }
  FaultPlan ForAllocationSize(size_t size) const {
    FaultPlan plan = *this;
    plan.allocationSize = size;
    return plan;
  }
};

// The key under which all memory allocations (AllocatePool, AllocatePages
// and the buffer of LocateHandleBuffer) share one fault plan.
inline constexpr const char *AllocationFault = "Allocation";

struct Allocation {
  uint64_t serial;  // 1, 2, ... in allocation order
  void *address;
  size_t size;  // bytes (pages * 4096 for page allocations)
  EFI_MEMORY_TYPE type;
  bool pages;
  std::string by;  // the service that allocated it
  bool testOwned;
};

struct EventInfo {
  uint64_t id;
  UINT32 type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool hasGroup;
  EFI_GUID group;
  bool closed;
  bool signaled;
  unsigned notifyRuns;  // how often its notify function ran
};

class TextConsole;

struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  Bytes data;
};

// Failure points reached, by service name.
using FaultPointCounts = std::map<std::string, uint64_t, std::less<>>;

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // The simulator the EFIAPI services act on: the latest one created, or the
  // one made current since. NULL once it is destroyed.
  static Simulator *Current();
  void MakeCurrent();

  // --- Tables ----------------------------------------------------------------
  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  // The driver's image handle; it carries EFI_LOADED_IMAGE_PROTOCOL.
  EFI_HANDLE ImageHandle() const { return imageHandle_; }
  // That protocol (ImageCodeType EfiBootServicesCode unless a test sets another).
  EFI_LOADED_IMAGE_PROTOCOL &LoadedImage();
  void SetRevision(UINT32 revision);  // system table Hdr.Revision (CRC updated)
  // The system table's ConOut: modes, screen and call log (sim/Console.h).
  TextConsole &Console();
  // Everything written to ConOut, in order.
  const std::u16string &ConsoleText() const;

  // --- Configuration tables --------------------------------------------------
  // InstallConfigurationTable semantics (add, replace, remove with NULL).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &guid, void *table);
  // Appends an entry even when the GUID is already present (firmware bugs
  // and first-match tests).
  void AppendConfigurationTableEntry(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;

  // --- Memory ----------------------------------------------------------------
  // A pool buffer the test hands to the driver; never counted as a leak.
  void *TestAllocatePool(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
  void MarkTestOwned(const void *buffer);
  std::vector<Allocation> LiveAllocations() const;
  const Allocation *FindAllocation(const void *address) const;
  bool IsLive(const void *address) const { return FindAllocation(address) != nullptr; }
  // Live allocations the driver made and still owns: not test-owned, not
  // published as a configuration table or as a protocol interface.
  std::vector<Allocation> DriverLeaks() const;
  // How a buffer is published: "configuration table <GUID>" or
  // "protocol <GUID>" (a live handle's interface); empty when it is not.
  std::string PublishedAs(const void *address) const;
  // Allocation attempts so far (pool, pages, handle buffers), failed ones
  // included. A failure sweep runs a story once to learn this count.
  uint64_t AllocationAttempts() const { return allocationAttempts_; }
  // Freshly allocated memory is filled with this byte, so a missing clear shows.
  static constexpr uint8_t FreshMemoryByte = 0xAF;

  // --- Faults ----------------------------------------------------------------
  // service: a boot or runtime service name ("CreateEventEx", "GetVariable",
  // "LocateProtocol", ...) or AllocationFault.
  void FailService(const std::string &service, const FaultPlan &plan);
  void ClearFaults() { faults_.clear(); }
  // How often service consulted its fault plan, armed or not: the failure
  // points a run reached, counted since construction. Every call of a
  // service in the list above counts, whatever its variable name.
  uint64_t FaultPoints(std::string_view service) const;
  // Every key whose plan was consulted so far, with its count.
  const FaultPointCounts &AllFaultPoints() const { return faultPoints_; }

  // --- Events and TPL --------------------------------------------------------
  EFI_TPL CurrentTpl() const { return tpl_; }
  std::vector<EventInfo> Events() const;  // every event ever created, closed ones too
  std::optional<EventInfo> FindEvent(EFI_EVENT event) const;
  size_t OpenEventCount() const;
  // Signals every open event of the group from the current TPL, as another
  // firmware component would (not logged). Queued notifies run before this
  // returns when the TPL allows.
  void SignalEventGroup(const EFI_GUID &group);
  // The boot manager's ReadyToBoot: the group signalled at TPL_APPLICATION.
  void SignalReadyToBoot();
  // ExitBootServices as the boot manager calls it.
  void ExitBootServices();
  bool BootServicesExited() const { return exitedBootServices_; }

  // --- Protocol database -----------------------------------------------------
  // A handle with the given protocols (an existing handle when handle is not
  // NULL). Registered protocol notifies are signalled, as for the service.
  EFI_HANDLE InstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  // A new handle with a device path (kept by the simulator) and protocols.
  EFI_HANDLE AddDevice(const Bytes &devicePath, const std::vector<std::pair<const EFI_GUID *, void *>> &protocols = {});
  void *ProtocolOn(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  // A short label for logs: "handle#3".
  std::string HandleLabel(EFI_HANDLE handle) const;
  // Keeps bytes alive for the simulator's lifetime at a stable address.
  void *Keep(const Bytes &bytes);
  // Keeps an object alive for the simulator's lifetime.
  template <class T, class... Args>
  T &Own(Args &&...args) {
    auto holder = std::make_shared<T>(std::forward<Args>(args)...);
    T &ref = *holder;
    owned_.push_back(holder);
    return ref;
  }

  // --- Variables -------------------------------------------------------------
  VariableStore &Variables() { return variables_; }
  const VariableStore &Variables() const { return variables_; }
  // What survives a reboot: the non-volatile variables.
  VariableStore NextBootVariables() const { return variables_.NonVolatile(); }

  // --- Clock, reset ----------------------------------------------------------
  uint64_t ClockMicroseconds() const { return clockMicroseconds_; }
  // The platform's ACPI power-management timer, counting at PmIoBase + 8 on
  // the hardware's virtual clock (simhw::ClockPicoseconds, which Stall also
  // advances) from construction on. A test covers it with a device of its
  // own, or removes it with simhw::Unmap or simhw::Reset.
  simhw::PmTimer &PmTimer() { return *pmTimer_; }
  // The platform's TSC runs on the same clock at this rate from construction on.
  static constexpr uint64_t TscFrequencyHz = 2000000000;
  // Called by Stall after the clock advanced (e.g. to move simulated hardware).
  std::function<void(UINTN microseconds)> onStall;
  const std::vector<ResetRecord> &Resets() const { return resets_; }

  // --- Call log --------------------------------------------------------------
  // When not 0: a run that makes more firmware calls than this does not
  // stop; the simulator prints the last calls and aborts the process.
  size_t callLimit = 0;
  const std::vector<Call> &Calls() const { return calls_; }
  std::vector<std::string> CallNames() const;
  // Calls of service whose args contain argsPart.
  size_t CountCalls(const std::string &service, const std::string &argsPart = "") const;
  void ClearCalls() { calls_.clear(); }
  // The whole log, one call per line, for failure messages.
  std::string CallLogText() const;
  // Runs with every call as it is logged, before the service acts on it (for
  // models that react to what is asked, such as a protocol published late).
  void AddCallObserver(std::function<void(const Call &)> observer) { callObservers_.push_back(std::move(observer)); }

  // The driver image unloaded, as the dispatcher unloads an image whose
  // entry failed (LoadDriverImage calls this): [begin, end) is the image's
  // memory that the driver's own variables lie in. Each observer runs once
  // with the range, so a model can note as misuse what still refers into it.
  void ImageUnloaded(const void *begin, const void *end);
  void AddImageUnloadObserver(std::function<void(const void *begin, const void *end)> observer) {
    unloadObservers_.push_back(std::move(observer));
  }

  // Firmware misuse seen: freeing an unknown buffer, an unprovided service,
  // TPL raised downwards. Tests check that this stays empty.
  const std::vector<std::string> &Misuse() const { return misuse_; }
  void ClearMisuse() { misuse_.clear(); }

  // --- For the services and device models ------------------------------------
  void Log(std::string service, std::string args = "");
  void NoteMisuse(std::string what);
  // EFI_SUCCESS, or the injected status when the plan for service says so.
  EFI_STATUS Fault(std::string_view service, const CHAR16 *variableName = nullptr, size_t allocationSize = 0);
  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  friend struct Impl;
  void UpdateConfigurationPointers();

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  EFI_HANDLE imageHandle_ = nullptr;
  EFI_TPL tpl_ = TPL_APPLICATION;
  bool exitedBootServices_ = false;
  uint64_t allocationAttempts_ = 0;
  uint64_t clockMicroseconds_ = 0;
  uint64_t monotonicCount_ = 0;
  struct FaultState {
    FaultPlan plan;
    uint64_t seen = 0;
  };
  // Keyed for lookups by a service's name as the services pass it, without a
  // string made for each call.
  std::map<std::string, FaultState, std::less<>> faults_;
  FaultPointCounts faultPoints_;
  VariableStore variables_;
  std::vector<ResetRecord> resets_;
  std::vector<Call> calls_;
  std::vector<std::function<void(const Call &)>> callObservers_;
  std::vector<std::function<void(const void *, const void *)>> unloadObservers_;
  // The call the observers are shown (a copy that keeps its capacity from
  // call to call), and whether they are being shown one now.
  Call observed_;
  bool observing_ = false;
  std::vector<std::string> misuse_;
  std::vector<std::shared_ptr<void>> owned_;
  std::unique_ptr<simhw::PmTimer> pmTimer_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
