// Fuzzes flash part identification over a catalogue taken from the input:
// values of any size and type in the four catalogue spaces, any remembered
// token, an SPI part answering any JEDEC ID and SFDP space, and parallel
// parts of types 0 and 1 on the memory bus.
//
// Input (missing bytes read as 0): byte 0 = options (bit 0: the SPI flash
// access protocol is installed; bit 1: LastFlashDeviceToken is held; bit 2:
// the catalogue space refuses enumeration; bit 3: each entry's type byte is
// taken modulo 5; bit 4: the catalogue space's enumeration loops back to its
// first token; bit 5: it answers each token with itself, so that only the
// first token is held as far as the enumeration tells); bytes 1-4 = LastFlashDeviceToken's value, or for a value
// of 1 to 8 the token Tokens[value - 1] below; bytes 5-12 = the SPI
// part's JEDEC ID. Then entries, while bytes remain: one byte picks the token
// (Tokens[b % 8]; LastFlashDeviceToken takes no entry, and a token given
// again keeps its first entry), four bytes give the sizes of its FlashDeviceConfig, its
// type-specific block and its two texts (0xFF: not in the database), then
// the values' bytes in that order (what is missing is zero). Whatever bytes
// an entry does not take are the SFDP space.
//
// The database answers garbage for what it does not hold, and notes any
// call about such a token as misuse.
//
// Invariants: the walk ends, within a few times the space's size when its
// enumeration loops or repeats; only tokens the database holds are read (a
// space that refuses enumeration holds none); the tokens whose description
// was read follow the walk's rules (the remembered token first when the
// database holds it, then tokens of the space in ascending order, the
// generic entry and LastFlashDeviceToken never inside the walk unless
// remembered, and the generic entry last after a fallback); the token
// written back, once and only when the database holds LastFlashDeviceToken,
// is the identified part's or else the generic entry's; a description is
// answered only for a type up to 3 whose last probe succeeded; every raw
// buffer holds the prefix of its value and zeros (AddressSanitizer catches a
// copy past a buffer or past a value); the record's marker is 0xFFFF and an
// SPI geometry's Flags bits 31-11 are 0; one POST code 0x41 per SPI probe;
// nothing is left allocated and the firmware sees no misuse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diag/SysT.h"
#include "flash/FlashDevice.h"
#include "flash/SpiRegionMap.h"
#include "services/ConfigDb.h"
#include "sim/ConfigDatabase.h"
#include "sim/DiagnosticDevices.h"
#include "sim/DriverImage.h"
#include "sim/FlashCatalog.h"
#include "sim/FuzzHarness.h"
#include "sim/ParallelFlash.h"
#include "sim/SpiFlash.h"

namespace {

using fuzz::Check;

constexpr UINTN Tokens[8] = {0x10, 0x20, 0x30, 0x40, SfdpDeviceToken, LastFlashDeviceToken, 0x50000000, 0x7};

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  sim::Bytes Take(size_t count) {
    sim::Bytes bytes(count, 0);
    for (size_t i = 0; i < count && at < size; i++) bytes[i] = data[at++];
    return bytes;
  }
};

// Buffer holds the prefix of value and zeros after it.
bool HoldsPrefix(const uint8_t *buffer, size_t bufferSize, const sim::Bytes *value) {
  for (size_t i = 0; i < bufferSize; i++) {
    uint8_t expected = value != nullptr && i < value->size() ? (*value)[i] : 0;
    if (buffer[i] != expected) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t options = in.Byte();
  const sim::Bytes lastBytes = in.Take(4);
  uint32_t last = 0;
  std::memcpy(&last, lastBytes.data(), 4);
  if (last >= 1 && last <= 8) last = static_cast<uint32_t>(Tokens[last - 1]);
  const sim::Bytes jedecId = in.Take(8);

  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  sim::PostCodePortModel port;
  // Each part's window just holds its command and ID addresses: the model
  // keeps an array of the window's size, made afresh for every input.
  sim::ParallelFlashModel jedec(sim::ParallelFlashModel::Kind::JedecThreeAddress, 0x80000000, 0x6000, 0x22DA,
                                0x80000000, 0x80005555, 0x80002AAA);
  sim::ParallelFlashModel identify(sim::ParallelFlashModel::Kind::IdentifyCommand, 0x90000000, 0x1000, 0x8889,
                                   0x90000000);
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.AnswerLikeFirmware();
  if (options & 2) sim::PutLastFlashDeviceToken(db, last);
  if (options & 4) db.RefuseEnumeration(FlashDeviceTokenSpace);
  const bool loops = (options & 0x30) != 0;
  if (options & 0x10) db.EnumerateAs(FlashDeviceTokenSpace, sim::ConfigDatabase::Enumeration::Loops);
  if (options & 0x20) db.EnumerateAs(FlashDeviceTokenSpace, sim::ConfigDatabase::Enumeration::Repeats);

  // The entries; a token given again keeps its first entry.
  std::map<UINTN, sim::FlashCatalogEntry> entries;
  for (int n = 0; n < 12 && in.at + 5 <= size; n++) {
    const UINTN token = Tokens[in.Byte() % 8];
    uint8_t sizes[4];
    for (uint8_t &s : sizes) s = in.Byte();
    sim::FlashCatalogEntry entry;
    std::optional<sim::Bytes> *values[4] = {&entry.config, &entry.block, &entry.text1, &entry.text2};
    for (int v = 0; v < 4; v++) {
      if (sizes[v] != 0xFF) *values[v] = in.Take(sizes[v]);
    }
    if ((options & 8) && entry.config && !entry.config->empty()) (*entry.config)[0] %= 5;
    if (token == LastFlashDeviceToken) continue;  // a 32-bit value, held or not, never a description
    if (entries.count(token) != 0) continue;      // the first one given for a token stays
    entries[token] = entry;
    sim::PutFlashDevice(db, token, entry);
  }
  sim::SpiFlashAccessModel *spi = nullptr;
  if (options & 1) {
    spi = &sim::InstallSpiFlashAccess(sim);
    spi->jedecId = jedecId;
    spi->sfdp.assign(data + in.at, data + size);
  }
  PrepareSpiRuntimeAccess();
  sim.ClearCalls();

  FlashDeviceDescription *found = SelectFlashDevice();

  // The tokens whose FlashDeviceConfig was asked for.
  std::vector<UINTN> tried;
  const std::string space = sim::GuidText(FlashDeviceTokenSpace) + " ";
  for (const sim::Call &call : sim.Calls()) {
    if (call.service == "Pcd.GetSize" && call.args.rfind(space, 0) == 0) {
      tried.push_back(std::stoull(call.args.substr(space.size()), nullptr, 16));
    }
  }
  std::set<UINTN> held;  // the tokens of the catalogue space, when it enumerates
  if (!(options & 4)) {
    if (options & 2) held.insert(LastFlashDeviceToken);
    for (const auto &entry : entries) {
      if (entry.second.config) held.insert(entry.first);
    }
  }
  // An enumeration that answers each token with itself reaches only the first.
  if ((options & 0x20) && !held.empty()) held = {*held.begin()};
  const uint32_t remembered = (options & 2) && held.count(last) != 0 ? last : 0;
  for (UINTN token : tried) Check(held.count(token) != 0, "only held tokens are read");
  Check(tried.size() <= 4 * held.size() + 2, "the walk ends within a few laps of the space");
  size_t walkEnd = tried.size();
  const bool fellBack =
      !tried.empty() && tried.back() == SfdpDeviceToken && !(tried.size() == 1 && remembered == SfdpDeviceToken);
  if (fellBack) walkEnd--;
  for (size_t i = 0; i < walkEnd; i++) {
    if (i == 0 && remembered != 0) {
      Check(tried[0] == remembered, "the remembered token first");
      continue;
    }
    Check(loops || i == 0 || tried[i] > tried[i - 1], "the walk goes up the space");
    Check(tried[i] != SfdpDeviceToken, "the generic entry is passed over in the walk");
    Check(tried[i] != LastFlashDeviceToken, "LastFlashDeviceToken is passed over in the walk");
  }
  const bool lastHeld = held.count(LastFlashDeviceToken) != 0;
  Check(sim.CountCalls("Pcd.Get32") == (lastHeld ? 1u : 0u), "LastFlashDeviceToken read once when held");
  Check(sim.CountCalls("Pcd.Set32") == (lastHeld ? 1u : 0u), "one write of LastFlashDeviceToken when held");
  if (lastHeld) {
    Check(db.Value(FlashDeviceTokenSpace, LastFlashDeviceToken) == (found != nullptr ? tried.back() : SfdpDeviceToken),
          "the identified part's token is written, or the generic entry's");
  }

  if (!tried.empty() && CurrentFlashDevice != nullptr) {
    Check(CurrentFlashDevice == &TheFlashDeviceRecord, "the static record");
    Check(TheFlashDeviceRecord.Marker == 0xFFFF, "record marker");
    Check(TheFlashDeviceRecord.Type <= FlashTypeSpi, "only types up to 3 are built");
    if (TheFlashDeviceRecord.Type == FlashTypeSpi) {
      Check(TheFlashDeviceRecord.Block == &TheSpiFlashGeometry, "SPI geometry");
      Check((TheSpiFlashGeometry.Flags & ~0x7FFu) == 0, "Flags bits 31-11 clear");
    } else {
      Check(TheFlashDeviceRecord.Block == &TheParallelFlashCommands, "parallel commands");
    }
  }
  if (found != nullptr) {
    Check(found == &TheFlashDeviceDescription, "the static description");
    // The description answered is the last token tried, copied as the
    // buffers allow.
    auto it = entries.find(tried.back());
    Check(it != entries.end(), "a description of a held token");
    const FlashDeviceDescription &d = *found;
    const sim::FlashCatalogEntry &e = it->second;
    Check(HoldsPrefix(d.Config, sizeof(d.Config), e.config ? &*e.config : nullptr), "config buffer");
    const bool spiType = d.Config[0] == FlashTypeSpi;
    Check(HoldsPrefix(spiType ? d.SpiBlock : d.ParallelBlock, spiType ? sizeof(d.SpiBlock) : sizeof(d.ParallelBlock),
                      e.block ? &*e.block : nullptr),
          "type block buffer");
    Check(HoldsPrefix(d.Text1, sizeof(d.Text1), e.text1 ? &*e.text1 : nullptr), "first text buffer");
    Check(HoldsPrefix(d.Text2, sizeof(d.Text2), e.text2 ? &*e.text2 : nullptr), "second text buffer");
    Check(d.Config[0] <= FlashTypeSpi && d.Config[0] != FlashTypeNeverIdentified, "only a probed type answers");
  }

  // One POST code per SPI probe that reached the part.
  if (spi != nullptr) {
    // Each SFDP probe starts with a 16-byte header read at address 0; a
    // parameter table that itself lies at address 0 with 4 double words is
    // read the same way right after its header, so two such reads in a row
    // may be one probe or two.
    const size_t jedecProbes = spi->Count("ReadJedecId");
    size_t headerLike = 0;
    for (const sim::SpiFlashCall &c : spi->calls)
      headerLike += c.member == "ReadSfdp" && c.address == 0 && c.count == 16;
    Check(port.writes.size() <= jedecProbes + headerLike, "no POST code without an SPI probe");
    Check(port.writes.size() >= jedecProbes + (headerLike + 1) / 2, "POST code 0x41 before each SPI probe");
    for (const sim::SpiFlashCall &c : spi->calls) Check(c.member != "ReadJedecId" || c.count <= 7, "ID length");
  }
  for (const sim::PortWrite &w : port.writes) Check(w.value == 0x41 && w.width == 2, "POST code 0x41");

  if (TraceDriverHandle != nullptr && TraceDriverHandle != &NullTraceHandle) sim.MarkTestOwned(TraceDriverHandle);
  Check(sim.DriverLeaks().empty() && sim.Misuse().empty(), "no leak, no misuse");
  return 0;
}
