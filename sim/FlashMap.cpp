#include "sim/FlashMap.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "services/ConfigDb.h"
#include "sim/ConfigDatabase.h"
#include "sim/DxeServices.h"
#include "sim/Hash.h"
#include "sim/SimulatorImpl.h"

namespace sim {

RegionId BoardRecord(uint16_t boardId, uint16_t recordId, uint16_t flags) {
  RegionId id{};
  BoardRecordId record{};
  record.BoardId = boardId;
  record.RecordId = recordId;
  record.Flags = flags;
  // Any bytes of the identity beyond the record stay zero from the initialization.
  std::memcpy(id.data(), &record, sizeof(record));
  return id;
}

namespace {

// The header byte that makes the sum come out: the last reserved one.
constexpr size_t ChecksumByte = offsetof(FlashMapHeader, Reserved) + 2;

// The sum wraps modulo 256 and leaves out the checksum byte, so that byte's old content never
// matters and the checksum can be redone at any time.
uint8_t SumOfTheOthers(const uint8_t *header) {
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(FlashMapHeader); i++) {
    if (i != ChecksumByte) sum = static_cast<uint8_t>(sum + header[i]);
  }
  return sum;
}

}  // namespace

// --- Builder -------------------------------------------------------------------------

FlashMapBuilder &FlashMapBuilder::Region(const EFI_GUID &type, uint64_t offset, const Bytes &contents,
                                         uint32_t attributes, const RegionId &id) {
  // The bytes and the entry are kept separately: changing the entry through Last() afterwards does
  // not move the contents in the flash.
  FlashBytes(offset, contents);
  FlashMapEntryFields entry;
  entry.type = type;
  entry.id = id;
  entry.offset = offset;
  entry.size = contents.size();
  entry.attributes = attributes;
  return Entry(entry);
}

FlashMapBuilder &FlashMapBuilder::Record(uint16_t boardId, uint16_t recordId, uint16_t flags, uint64_t offset,
                                         const Bytes &contents, uint32_t attributes) {
  return Region(BoardRecordRegionType, offset, contents, attributes, BoardRecord(boardId, recordId, flags));
}

FlashMapBuilder &FlashMapBuilder::Entry(const FlashMapEntryFields &entry) {
  entries_.push_back(entry);
  return *this;
}

FlashMapBuilder &FlashMapBuilder::FlashBytes(uint64_t offset, const Bytes &bytes) {
  flashBytes_.emplace_back(offset, bytes);
  return *this;
}

uint32_t FlashMapBuilder::EntriesEnd() const {
  // With the defaults and two entries this is 28 + 2 * 84 = 196.
  return entriesEnd.value_or(EntriesStart() + static_cast<uint32_t>(entries_.size()) * EntrySize());
}

Bytes FlashMapBuilder::Flash() const {
  size_t size = flashSize;
  // Grows the image to the furthest placed byte: 0x20 bytes at 0x1F0 need 0x210 even when
  // flashSize is 0x100.
  for (const auto &placed : flashBytes_) size = std::max<size_t>(size, placed.first + placed.second.size());
  Bytes flash(size, 0xFF);  // erased flash
  // Copied in the order added, so where two placements overlap the later one wins.
  for (const auto &placed : flashBytes_)
    std::copy(placed.second.begin(), placed.second.end(), flash.begin() + placed.first);
  return flash;
}

Bytes FlashMapBuilder::Map(uint64_t flashAddress) const {
  const Bytes flash = Flash();
  const uint32_t start = EntriesStart(), size = EntrySize(), end = EntriesEnd();
  // The header always fits, even when a test sets EntriesEnd below its size. Entries beyond
  // EntriesEnd do not enlarge the map.
  Bytes map(std::max<size_t>(sizeof(FlashMapHeader), end), 0);

  FlashMapHeader header{};
  std::memcpy(header.Signature, signature.data(), 4);
  header.EntriesEnd = end;
  header.EntriesStart = start;
  header.EntrySize = size;
  header.HashKind = hashKind;
  std::memcpy(header.Reserved, reserved.data(), 3);
  header.FlashBase = flashBase.value_or(flashAddress);
  std::memcpy(map.data(), &header, sizeof(header));
  // Has to follow the header copy, since it sums the finished bytes. If the others add up to 0x3A
  // and checksumError is 0, the byte becomes 0xC6. It replaces the last reserved byte the test
  // gave.
  if (fixChecksum) map[ChecksumByte] = static_cast<uint8_t>(checksumError - SumOfTheOthers(map.data()));

  for (size_t i = 0; i < entries_.size(); i++) {
    const FlashMapEntryFields &fields = entries_[i];
    FlashMapEntry fixed{};
    fixed.RegionType = fields.type;
    std::memcpy(fixed.RegionId, fields.id.data(), 16);
    fixed.Offset = fields.offset;
    fixed.Size = fields.size;
    fixed.Attributes = fields.attributes;
    Bytes digest(32, 0);
    if (fields.hash) {
      digest = *fields.hash;
    } else if (fields.offset <= flash.size() && fields.size <= flash.size() - fields.offset) {
      digest = Sha256(flash.data() + fields.offset, fields.size);
    }
    // A given hash shorter than 32 bytes is padded with zeros and a longer one is cut.
    std::memcpy(fixed.Hash, digest.data(), std::min<size_t>(digest.size(), 32));
    // The scratch entry holds at least the full fixed part, so the copy below fits even when
    // EntrySize is smaller; only the first EntrySize bytes then reach the map.
    Bytes entry(std::max<size_t>(size, sizeof(FlashMapEntry)), 0);
    std::memcpy(entry.data(), &fixed, sizeof(fixed));
    // The tail is cut to the room left: an EntrySize of 100 leaves 16 bytes after the 84 fixed
    // ones.
    std::copy_n(fields.tail.begin(), std::min(fields.tail.size(), entry.size() - sizeof(fixed)),
                entry.begin() + sizeof(fixed));
    // The 64-bit position cannot wrap for large 32-bit header values; bytes that fall past the
    // map's end are dropped.
    uint64_t at = start + static_cast<uint64_t>(i) * size;
    for (size_t b = 0; b < size && at + b < map.size(); b++) map[at + b] = entry[b];
  }
  return map;
}

// --- Publication ---------------------------------------------------------------------

namespace {

// Memory of exactly the size asked for (AddressSanitizer guards its ends).
struct ExactBuffer {
  explicit ExactBuffer(const Bytes &bytes) : data(new uint8_t[bytes.size()]), size(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

}  // namespace

// Uses the header as it stands now, so a test that edits EntriesStart or EntrySize shifts the
// result. The index is not checked against the map's size.
FlashMapEntry &PublishedFlashMap::EntryAt(size_t index) const {
  const FlashMapHeader &h = Header();
  return *reinterpret_cast<FlashMapEntry *>(map + h.EntriesStart + index * h.EntrySize);
}

bool PublishedFlashMap::InFlash(const void *address, uint64_t size) const {
  uint64_t at = reinterpret_cast<uint64_t>(address);
  // Written with subtractions so that no sum can overflow. An empty range exactly at the flash's
  // end counts as inside.
  return at >= FlashAddress() && at - FlashAddress() <= flashSize && size <= flashSize - (at - FlashAddress());
}

// Aims for a sum of 0 whatever checksumError the builder used.
void PublishedFlashMap::FixChecksum() const { map[ChecksumByte] = static_cast<uint8_t>(0 - SumOfTheOthers(map)); }

void SetFlashMapAddress(Simulator &sim, uint64_t address) {
  ConfigDatabase *db = ConfigDatabase::Of(sim);
  if (db == nullptr) db = &AddConfigDatabase(sim);
  db->Put64(FlashMapTokenSpace, FlashMapHeaderToken, address);
}

PublishedFlashMap PublishFlashMap(Simulator &sim, const FlashMapBuilder &builder) {
  PublishedFlashMap published;
  ExactBuffer &flash = sim.Own<ExactBuffer>(builder.Flash());
  published.flash = flash.data.get();
  published.flashSize = flash.size;
  ExactBuffer &map = sim.Own<ExactBuffer>(builder.Map(published.FlashAddress()));
  published.map = map.data.get();
  published.mapSize = map.size;
  // Memory of the platform's: the GCD map describes both (the flash as
  // memory-mapped I/O).
  DescribeHostMemory(sim, published.flash, published.flashSize, EfiGcdMemoryTypeMemoryMappedIo);
  DescribeHostMemory(sim, published.map, published.mapSize);
  SetFlashMapAddress(sim, published.MapAddress());
  return published;
}

// --- BoardIdProtocol -------------------------------------------------------------

namespace {

// Holds plain pointers and owns nothing; each model enters itself on construction and leaves on
// destruction.
std::map<Simulator *, BoardIdModel *> &BoardIds() {
  static std::map<Simulator *, BoardIdModel *> models;
  return models;
}

UINT16 EFIAPI GetBoardId() {
  Simulator &s = CurrentSimulator("BoardId.GetBoardId");
  s.Log("BoardId.GetBoardId");
  BoardIdModel *m = BoardIdModel::Of(s);
  if (m == nullptr) {
    s.NoteMisuse("BoardId.GetBoardId with no board ID model in the simulator");
    return 0;
  }
  // Counts calls that a planned fault then fails, but not calls made while no model exists.
  m->calls++;
  // The member has no status: a failing call answers 0, no board.
  if (EFI_ERROR(s.Fault("BoardId.GetBoardId"))) return 0;
  return m->boardId;
}

SIM_UNPROVIDED(BoardId_Member1)
SIM_UNPROVIDED(BoardId_Member2)
#undef SIM_UNPROVIDED

}  // namespace

BoardIdModel::BoardIdModel(Simulator &sim) : sim_(sim) {
  protocol_.Member1 = reinterpret_cast<VOID *>(UnprovidedBoardId_Member1);
  protocol_.Member2 = reinterpret_cast<VOID *>(UnprovidedBoardId_Member2);
  protocol_.GetBoardId = GetBoardId;
  // Replaces an earlier model's entry for the same simulator, so the newest one answers.
  BoardIds()[&sim] = this;
}

BoardIdModel::~BoardIdModel() {
  auto it = BoardIds().find(&sim_);
  // Leaves the entry alone if a newer model has taken it. Destroying that newer one does not bring
  // an older model back.
  if (it != BoardIds().end() && it->second == this) BoardIds().erase(it);
}

BoardIdModel *BoardIdModel::Of(Simulator &sim) {
  auto it = BoardIds().find(&sim);
  return it == BoardIds().end() ? nullptr : it->second;
}

BoardIdModel &NewBoardId(Simulator &sim, uint16_t boardId) {
  // The model registers itself here, so GetBoardId already answers for it before any protocol is
  // installed.
  BoardIdModel &m = sim.Own<BoardIdModel>(sim);
  m.boardId = boardId;
  return m;
}

BoardIdModel &InstallBoardId(Simulator &sim, uint16_t boardId) {
  BoardIdModel &m = NewBoardId(sim, boardId);
  // The null handle asks for a new one, which the model keeps for the test to use.
  m.handle = sim.InstallProtocol(nullptr, BoardIdProtocolGuid, m.Protocol());
  return m;
}

}  // namespace sim
