#include "sim/Simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "hw/host/PmTimer.h"
#include "hw/host/SimHardware.h"
#include "platform/Settings.h"
#include "sim/SimulatorImpl.h"

namespace sim {

namespace {
// Set by the newest simulator or by MakeCurrent. Functions called through the firmware tables
// receive no simulator argument, so the current one has to be reachable globally.
Simulator *g_current = nullptr;

// Default revision: UEFI 2.70.
constexpr UINT32 DefaultRevision = (2U << 16) | 70U;

// The common reflected CRC-32, computed bit by bit: it starts from all ones and is complemented at
// the end, so the nine characters 123456789 give 0xCBF43926.
uint32_t Crc32(const void *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFU;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; i++) {
    crc ^= p[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

// HeaderSize must be set beforehand because it bounds the checksum. The CRC field lies inside the
// summed range and counts as zero, hence the clearing first.
template <class Table>
void SealHeader(Table *table) {
  table->Hdr.CRC32 = 0;
  table->Hdr.CRC32 = Crc32(table, table->Hdr.HeaderSize);
}
}  // namespace

uint32_t Crc32Of(const void *data, size_t size) { return Crc32(data, size); }

// A byte comparison is enough because EFI_GUID is 16 bytes with no padding between its fields.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

void AppendGuidText(std::string &text, const EFI_GUID &g) {
  // The call log formats a GUID for most calls it records, so this writes
  // the digits itself rather than through snprintf (the same text as
  // "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X").
  static constexpr char Digits[] = "0123456789ABCDEF";
  // The text is appended to, so positions are relative to its old end. All 36 characters start as
  // dashes, and those at offsets 8, 13, 18 and 23 are never overwritten.
  const size_t begin = text.size();
  text.append(36, '-');
  auto hex = [&](size_t at, uint64_t value, int digits) {
    // Digits are filled from the right, which pads with zeros: value 0x1A with 4 digits becomes
    // 001A.
    for (int i = digits - 1; i >= 0; i--, value >>= 4) text[begin + at + i] = Digits[value & 0xF];
  };
  hex(0, g.Data1, 8);
  hex(9, g.Data2, 4);
  hex(14, g.Data3, 4);
  hex(19, g.Data4[0], 2);
  hex(21, g.Data4[1], 2);
  for (int i = 2; i < 8; i++) hex(24 + 2 * (i - 2), g.Data4[i], 2);
}

void AppendHexText(std::string &text, uint64_t value) {
  // Most logged calls carry a number or two, so the digits are written here
  // rather than through snprintf.
  static constexpr char Digits[] = "0123456789ABCDEF";
  // Sixteen digits hold the largest 64-bit value.
  char digits[16];
  int count = 0;
  // Digits come out lowest first and are then appended in reverse: 0x2F is stored as F, 2 and
  // printed as 0x2F. Testing at the end of the loop makes zero print as 0x0.
  do {
    digits[count++] = Digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  text += "0x";
  while (count > 0) text += digits[--count];
}

std::string HexText(uint64_t value) {
  std::string text;
  AppendHexText(text, value);
  return text;
}

std::string GuidText(const EFI_GUID &g) {
  std::string text;
  AppendGuidText(text, g);
  return text;
}

// The result is plain ASCII. Each UTF-16 unit is escaped by itself, so a character outside the
// basic plane appears as two escapes, one per surrogate.
std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Six characters and the terminator need 7 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  return out;
}

// --- Construction -------------------------------------------------------------

Simulator::Simulator() : impl_(std::make_unique<Impl>(*this)) {
  // The hardware state is cleared first, since the timer mapping and timestamp settings that
  // follow would otherwise be lost.
  simhw::Reset();
  pmTimer_ = std::make_unique<simhw::PmTimer>();
  pmTimer_->MapAt(PmIoBase + 8);
  simhw::SetTimestamp(0, 0);
  simhw::SetTimestampFrequency(TscFrequencyHz);
  g_current = this;

  // The function pointers must be in place before the headers are sealed, because HeaderSize
  // covers the whole table. Replacing a slot later leaves the CRC stale until it is computed
  // again.
  impl_->FillBootServices(&bootServices_);
  impl_->FillRuntimeServices(&runtimeServices_);
  bootServices_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bootServices_.Hdr.Revision = DefaultRevision;
  bootServices_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  SealHeader(&bootServices_);
  runtimeServices_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtimeServices_.Hdr.Revision = DefaultRevision;
  runtimeServices_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  SealHeader(&runtimeServices_);

  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = DefaultRevision;
  systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // Static, because the system table keeps a pointer to it after the constructor returns.
  static const CHAR16 vendor[] = u"BootDeviceAlert simulator";
  systemTable_.FirmwareVendor = const_cast<CHAR16 *>(vendor);
  systemTable_.FirmwareRevision = 0x00010000;
  impl_->conOut = std::make_unique<TextConsole>(*this, "ConOut");
  systemTable_.ConOut = impl_->conOut->Protocol();
  // Standard error shares the ConOut console, so its output lands in the same ConsoleText.
  systemTable_.StdErr = impl_->conOut->Protocol();
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
  systemTable_.ConsoleOutHandle = InstallProtocol(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, systemTable_.ConOut);
  systemTable_.StandardErrorHandle = systemTable_.ConsoleOutHandle;
  // Seals the system table for the first time, so the console and service pointers have to be set
  // above this call.
  UpdateConfigurationPointers();

  EFI_LOADED_IMAGE_PROTOCOL &image = impl_->loadedImage;
  image.Revision = 0x1000;
  image.SystemTable = &systemTable_;
  image.ImageCodeType = EfiBootServicesCode;
  image.ImageDataType = EfiBootServicesData;
  imageHandle_ = InstallProtocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
}

Simulator::~Simulator() {
  // The timer is unmapped while it still exists; pmTimer_ is destroyed only after this body has
  // run.
  simhw::Unmap(pmTimer_.get());
  impl_->ReleaseMemory();
  // Another simulator may have become current in the meantime, and its pointer must survive this
  // one's destruction.
  if (g_current == this) g_current = nullptr;
}

Simulator *Simulator::Current() { return g_current; }
void Simulator::MakeCurrent() { g_current = this; }

EFI_LOADED_IMAGE_PROTOCOL &Simulator::LoadedImage() { return impl_->loadedImage; }
TextConsole &Simulator::Console() { return *impl_->conOut; }
const std::u16string &Simulator::ConsoleText() const { return impl_->conOut->Text(); }

// Changes the system table only; the boot and runtime service headers keep the default revision.
// The call below is needed for its new CRC.
void Simulator::SetRevision(UINT32 revision) {
  systemTable_.Hdr.Revision = revision;
  UpdateConfigurationPointers();
}

// Needed after every insertion or removal, since the vector may have moved its storage. The CRC
// covers the count and the pointer, not the entries they refer to.
void Simulator::UpdateConfigurationPointers() {
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  SealHeader(&systemTable_);
}

// --- Configuration tables -----------------------------------------------------

EFI_STATUS Simulator::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(configTables_.begin(), configTables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return SameGuid(e.VendorGuid, guid); });
  // A null table means removal, as in the UEFI service. Otherwise an existing entry is updated in
  // place and keeps its position.
  if (table == nullptr) {
    if (it == configTables_.end()) return EFI_NOT_FOUND;
    configTables_.erase(it);
  } else if (it != configTables_.end()) {
    it->VendorTable = table;
  } else {
    configTables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  UpdateConfigurationPointers();
  // Events created in the group of the table's GUID learn of the change.
  impl_->SignalGroup(guid);
  return EFI_SUCCESS;
}

// Adds the entry without looking for the same GUID, so duplicates are possible, and does not
// signal the GUID's event group.
void Simulator::AppendConfigurationTableEntry(const EFI_GUID &guid, void *table) {
  configTables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  UpdateConfigurationPointers();
}

// With duplicate GUIDs the first entry wins. An entry appended with a null table looks the same as
// a missing one.
void *Simulator::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &e : configTables_) {
    if (SameGuid(e.VendorGuid, guid)) return e.VendorTable;
  }
  return nullptr;
}

// --- Memory -------------------------------------------------------------------

void *Simulator::TestAllocatePool(size_t size, EFI_MEMORY_TYPE type) {
  void *buffer = impl_->NewPool(type, size, "test");
  // The mark keeps this buffer out of DriverLeaks; at() throws instead of quietly creating a
  // record if the address is unknown.
  impl_->allocations.at(buffer).testOwned = true;
  return buffer;
}

void Simulator::MarkTestOwned(const void *buffer) {
  auto it = impl_->allocations.find(buffer);
  if (it != impl_->allocations.end()) it->second.testOwned = true;
}

std::vector<Allocation> Simulator::LiveAllocations() const {
  std::vector<Allocation> live;
  for (const auto &entry : impl_->allocations) live.push_back(entry.second);
  // Ordering by serial rather than by address keeps reports in the order of allocation.
  std::sort(live.begin(), live.end(), [](const Allocation &a, const Allocation &b) { return a.serial < b.serial; });
  return live;
}

const Allocation *Simulator::FindAllocation(const void *address) const {
  auto it = impl_->allocations.find(address);
  return it == impl_->allocations.end() ? nullptr : &it->second;
}

std::string Simulator::PublishedAs(const void *address) const { return impl_->PublishedAs(address); }

// A leak is a live allocation that is neither owned by the test nor published, so memory handed
// over to the firmware does not count.
std::vector<Allocation> Simulator::DriverLeaks() const {
  std::vector<Allocation> leaks;
  for (const Allocation &a : LiveAllocations()) {
    if (a.testOwned) continue;
    if (impl_->IsPublished(a.address)) continue;
    leaks.push_back(a);
  }
  return leaks;
}

// --- Faults -------------------------------------------------------------------

void Simulator::FailService(const std::string &service, const FaultPlan &plan) {
  // A new plan for the same service replaces the old one and starts its count of matching calls at
  // zero; the FaultPoints total carries on.
  faults_[service] = FaultState{plan, 0};
}

uint64_t Simulator::FaultPoints(std::string_view service) const {
  auto it = faultPoints_.find(service);
  return it == faultPoints_.end() ? 0 : it->second;
}

// Every call raises the FaultPoints total, even with no plan set. Only calls that pass the plan's
// variable name and allocation size filters advance seen, which decides about failure.
EFI_STATUS Simulator::Fault(std::string_view service, const CHAR16 *variableName, size_t allocationSize) {
  auto point = faultPoints_.find(service);
  if (point == faultPoints_.end()) point = faultPoints_.emplace(std::string(service), 0).first;
  point->second++;
  auto it = faults_.find(service);
  if (it == faults_.end()) return EFI_SUCCESS;
  FaultState &state = it->second;
  if (!state.plan.variableName.empty()) {
    if (variableName == nullptr || state.plan.variableName != std::u16string(variableName)) return EFI_SUCCESS;
  }
  if (state.plan.allocationSize != 0 && state.plan.allocationSize != allocationSize) return EFI_SUCCESS;
  state.seen++;
  // Counting starts at 1. With nth 2, the first matching call passes and the second fails; the
  // third fails only if onwards is set.
  bool fail = state.seen == state.plan.nth || (state.plan.onwards && state.seen >= state.plan.nth);
  return fail ? state.plan.status : EFI_SUCCESS;
}

// --- Events -------------------------------------------------------------------

std::vector<EventInfo> Simulator::Events() const {
  std::vector<EventInfo> all;
  for (const auto &e : impl_->events) all.push_back(e->info);
  return all;
}

std::optional<EventInfo> Simulator::FindEvent(EFI_EVENT event) const {
  Impl::EventRec *e = impl_->FindEventAny(event);
  if (e == nullptr) return std::nullopt;
  return e->info;
}

// Closed events stay in the list with a flag, so the size of the list would be too high.
size_t Simulator::OpenEventCount() const {
  size_t open = 0;
  for (const auto &e : impl_->events) open += e->info.closed ? 0 : 1;
  return open;
}

void Simulator::SignalEventGroup(const EFI_GUID &group) { impl_->SignalGroup(group); }

// The group is signalled at TPL_APPLICATION whatever level is in force, and that level is put back
// afterwards.
void Simulator::SignalReadyToBoot() {
  EFI_TPL saved = tpl_;
  tpl_ = TPL_APPLICATION;
  impl_->SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  tpl_ = saved;
}

void Simulator::ExitBootServices() {
  // Set before signalling, so notification functions run by the signal already find boot services
  // marked as exited.
  exitedBootServices_ = true;
  impl_->SignalGroup(EventGroupExitBootServices);
}

// --- Protocol database --------------------------------------------------------

EFI_HANDLE Simulator::InstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  // A null handle asks for a new one, which Install writes into the local copy; that is why the
  // handle is returned. A failure here aborts the test run.
  EFI_STATUS status = impl_->Install(&handle, protocol, interface);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "sim: InstallProtocol %s failed\n", GuidText(protocol).c_str());
    std::abort();
  }
  return handle;
}

EFI_STATUS Simulator::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  return impl_->Uninstall(handle, protocol, interface);
}

EFI_HANDLE Simulator::AddDevice(const Bytes &devicePath,
                                const std::vector<std::pair<const EFI_GUID *, void *>> &protocols) {
  // Installing the device path creates the handle that the remaining protocols join. The path is
  // copied by Keep, so the caller's bytes may go away.
  EFI_HANDLE handle = InstallProtocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, Keep(devicePath));
  for (const auto &p : protocols) InstallProtocol(handle, *p.first, p.second);
  return handle;
}

// Null can mean an unknown handle, a missing protocol, or a protocol installed with a null
// interface.
void *Simulator::ProtocolOn(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Impl::HandleRec *h = impl_->FindHandle(handle);
  if (h == nullptr) return nullptr;
  const Impl::ProtocolEntry *p = h->Find(protocol);
  return p == nullptr ? nullptr : p->interface;
}

std::vector<EFI_HANDLE> Simulator::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> found;
  for (const auto &h : impl_->handles) {
    // The address of the record serves as the handle. Records of handles that are no longer live
    // remain in the list and must be skipped.
    if (h->live && h->Find(protocol) != nullptr) found.push_back(h.get());
  }
  return found;
}

std::string Simulator::HandleLabel(EFI_HANDLE handle) const { return impl_->HandleLabel(handle); }

void *Simulator::Keep(const Bytes &bytes) {
  // At least one byte, so an empty buffer still has a distinct address.
  auto stored = std::make_shared<Bytes>(bytes);
  if (stored->empty()) stored->push_back(0);
  // Each buffer is a separate heap object, so its address stays valid when owned_ grows.
  owned_.push_back(stored);
  return stored->data();
}

// --- Call log -----------------------------------------------------------------

void Simulator::Log(std::string service, std::string args) {
  calls_.push_back(Call{std::move(service), std::move(args)});
  // A limit of 0 turns the check off. With a limit of 1000, the 1001st call prints entries 981 to
  // 1000 and aborts, which ends a run caught in a loop.
  if (callLimit != 0 && calls_.size() > callLimit) {
    std::fprintf(stderr, "sim: more than %zu firmware calls, the run does not stop; the last ones:\n", callLimit);
    for (size_t i = calls_.size() - std::min<size_t>(calls_.size(), 20); i < calls_.size(); i++) {
      std::fprintf(stderr, "  %s %s\n", calls_[i].service.c_str(), calls_[i].args.c_str());
    }
    std::abort();
  }
  if (callObservers_.empty()) return;
  // The observers see a copy: one may log calls of its own, which moves
  // calls_. The outermost call reuses observed_'s strings, so a log with an
  // observer allocates no copy per call; a call logged by an observer gets a
  // copy of its own.
  if (observing_) {
    Call logged = calls_.back();
    for (size_t i = 0; i < callObservers_.size(); i++) callObservers_[i](logged);
    return;
  }
  observed_.service = calls_.back().service;
  observed_.args = calls_.back().args;
  // While this is set, a call logged by an observer takes the branch above; otherwise it would
  // overwrite observed_ while other observers still have to read it.
  observing_ = true;
  for (size_t i = 0; i < callObservers_.size(); i++) callObservers_[i](observed_);
  observing_ = false;
}

void Simulator::NoteMisuse(std::string what) { misuse_.push_back(std::move(what)); }

void Simulator::ImageUnloaded(const void *begin, const void *end) {
  for (const auto &observer : unloadObservers_) observer(begin, end);
}

std::vector<std::string> Simulator::CallNames() const {
  std::vector<std::string> names;
  for (const Call &c : calls_) names.push_back(c.service);
  return names;
}

// The service name must match exactly, while argsPart may occur anywhere in the arguments; an
// empty argsPart matches every call of the service.
size_t Simulator::CountCalls(const std::string &service, const std::string &argsPart) const {
  size_t count = 0;
  for (const Call &c : calls_) {
    if (c.service == service && c.args.find(argsPart) != std::string::npos) count++;
  }
  return count;
}

std::string Simulator::CallLogText() const {
  std::ostringstream text;
  for (const Call &c : calls_) text << "  " << c.service << (c.args.empty() ? "" : " ") << c.args << "\n";
  return text.str();
}

}  // namespace sim
