// Fuzzes every flash map lookup over an outside map and an outside flash. The
// map lies in memory of exactly its size and the flash in memory of exactly
// its size, so AddressSanitizer reports any read past either; the hash
// protocol reads only what lies inside the flash (anything else is misuse).
//
// Input: byte 0 = options (bit 0: the hash protocol is installed, bit 1: the
// board identifier protocol is, bit 2: the header's signature is made
// "QFDM", bit 3: its checksum is made right, bit 4: every entry's digest is
// made right, bit 5: the hash kind is made 0); byte 1 = the board identifier
// (mod 3); bytes 2-3 = the map's length (at least 28, at most what follows);
// then the map's bytes; the rest is the flash.
//
// The harness then shapes what lies inside the map, keeping the rest as it
// came: FlashBase is the flash's address; EntriesEnd is taken modulo the
// map's length + 1, EntriesStart lies from 28 to the length + 63 (entries
// never overlap the header the harness shapes), EntrySize modulo 512; in each whole entry, the first byte of the type
// picks TypeA, TypeB, the board-record type or leaves it as it is, the region's offset and size are reduced to lie
// inside the flash, and a board record's board and record numbers are taken modulo 3.
//
// Invariants: FlashMapBase, FlashMapEntryCount, FlashMapFindEntry (every
// type and instance 0 to 4 and 255, instance 1 also without outputs),
// FlashMapGetRegion with its two wrappers and FlashMapGetBoardRecord
// (records 0 to 2, instances 0 to 2; record 0 instance 1 also through its
// address wrapper, record 0 instance 2 also without outputs) answer as the harness's own
// reading of the map; every lookup ends; nothing is left
// allocated and the firmware sees no misuse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "flash/FlashMap.h"
#include "sim/DriverImage.h"
#include "sim/FlashMap.h"
#include "sim/FuzzHarness.h"
#include "sim/Hash.h"

namespace {

using fuzz::Check;

using sim::Bytes;

constexpr EFI_GUID TypeA = {0xA0A0A0A0, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID TypeB = {0xB0B0B0B0, 0x0002, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID Unknown = {0xC0C0C0C0, 0x0003, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};

uint32_t Load32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Load64(const uint8_t *p) { return Load32(p) | static_cast<uint64_t>(Load32(p + 4)) << 32; }
void Store32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store64(uint8_t *p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}
void Store16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Load16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// --- The harness's reading of a map ------------------------------------------------

struct Reference {
  const uint8_t *map;
  const uint8_t *flash;
  size_t flashSize;
  bool hashProtocol;
  // Whether each whole entry's digest matches its region (-1: not yet
  // known), by entry index: the lookups below ask for the same entries many
  // times, and one SHA-256 an entry is enough.
  mutable std::vector<int8_t> digestMatches;

  bool DigestMatches(const uint8_t *entry) const {
    size_t index = static_cast<size_t>(entry - map - Start()) / EntrySize();
    if (index >= digestMatches.size()) digestMatches.resize(index + 1, -1);
    if (digestMatches[index] < 0) {
      uint64_t offset = Load64(entry + 32), size = Load64(entry + 40);
      digestMatches[index] = std::memcmp(sim::Sha256(flash + offset, size).data(), entry + 52, 32) == 0;
    }
    return digestMatches[index] != 0;
  }

  uint32_t End() const { return Load32(map + 4); }
  uint32_t Start() const { return Load32(map + 8); }
  uint32_t EntrySize() const { return Load32(map + 12); }

  EFI_STATUS Open() const {
    if (std::memcmp(map, "QFDM", 4) != 0) return EFI_NOT_FOUND;
    uint8_t sum = 0;
    for (int i = 0; i < 28; i++) sum = static_cast<uint8_t>(sum + map[i]);
    if (sum != 0) return EFI_SECURITY_VIOLATION;
    if (EntrySize() < 84 || End() < Start()) return EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }

  EFI_STATUS Count(uint8_t *count) const {
    EFI_STATUS status = Open();
    if (status == EFI_SUCCESS) *count = static_cast<uint8_t>((End() - Start()) / EntrySize());
    return status;
  }

  // The entry found, or NULL with the status.
  const uint8_t *Find(const EFI_GUID &type, unsigned instance, EFI_STATUS *status) const {
    *status = Open();
    if (*status != EFI_SUCCESS) return nullptr;
    if (!hashProtocol) return *status = EFI_NOT_READY, nullptr;
    if (instance == 0) return *status = EFI_INVALID_PARAMETER, nullptr;
    unsigned matches = 0;
    const uint8_t *found = nullptr;
    for (uint64_t at = Start(); at + EntrySize() <= End(); at += EntrySize()) {
      if (std::memcmp(map + at, &type, 16) == 0 && ++matches == instance) {
        found = map + at;
        break;
      }
    }
    if (found == nullptr) return *status = EFI_NOT_FOUND, nullptr;
    if ((Load32(found + 48) & 1) == 0) {
      if (map[16] != 0 || !DigestMatches(found)) return *status = EFI_SECURITY_VIOLATION, nullptr;
    }
    *status = EFI_SUCCESS;
    return found;
  }

  EFI_STATUS Board(uint16_t wanted, unsigned instance, std::optional<uint16_t> boardId, const uint8_t **record) const {
    uint8_t count = 0;
    if (Count(&count) != EFI_SUCCESS || instance == 0) return EFI_NOT_FOUND;
    uint16_t board = boardId.value_or(0);
    for (;;) {
      unsigned matches = 0;
      for (unsigned j = 1; j <= count; j++) {
        EFI_STATUS status;
        const uint8_t *entry = Find(BoardRecordRegionType, j, &status);
        if (entry == nullptr) break;
        if ((Load16(entry + 20) & 0x8000) != 0 || Load16(entry + 16) != board || Load16(entry + 18) != wanted) {
          continue;
        }
        if (++matches == instance) {
          *record = entry;
          return EFI_SUCCESS;
        }
      }
      if (board == 0) return EFI_NOT_FOUND;
      board = 0;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 + 28) return 0;
  const uint8_t options = data[0];
  const bool hashProtocol = options & 1, boardProtocol = options & 2;
  const uint16_t boardId = data[1] % 3;
  size_t mapSize = Load16(data + 2);
  if (mapSize < 28 || mapSize > size - 4) mapSize = 28 + mapSize % (size - 4 - 28 + 1);
  Bytes mapBytes(data + 4, data + 4 + mapSize);
  Bytes flashBytes(data + 4 + mapSize, data + size);

  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  std::unique_ptr<uint8_t[]> map(new uint8_t[mapSize]);
  std::unique_ptr<uint8_t[]> flash(new uint8_t[flashBytes.size()]);
  if (!flashBytes.empty()) std::memcpy(flash.get(), flashBytes.data(), flashBytes.size());
  const size_t flashSize = flashBytes.size();

  // Shape the header.
  uint8_t *m = mapBytes.data();
  if (options & 4) std::memcpy(m, "QFDM", 4);
  Store32(m + 4, Load32(m + 4) % (mapSize + 1));
  Store32(m + 8, 28 + Load32(m + 8) % (mapSize + 64 - 28));
  Store32(m + 12, Load32(m + 12) % 512);
  if (options & 32) m[16] = 0;
  Store64(m + 20, reinterpret_cast<uint64_t>(flash.get()));
  // Shape the whole entries.
  const uint32_t start = Load32(m + 8), end = Load32(m + 4), entrySize = Load32(m + 12);
  if (entrySize >= 84 && start <= end) {
    for (uint64_t at = start; at + entrySize <= end; at += entrySize) {
      uint8_t *e = m + at;
      switch (e[0] % 4) {
        case 0:
          std::memcpy(e, &TypeA, 16);
          break;
        case 1:
          std::memcpy(e, &TypeB, 16);
          break;
        case 2:
          std::memcpy(e, &BoardRecordRegionType, 16);
          Store16(e + 16, Load16(e + 16) % 3);
          Store16(e + 18, Load16(e + 18) % 3);
          break;
        default:
          break;
      }
      uint64_t offset = Load64(e + 32) % (flashSize + 1);
      uint64_t length = Load64(e + 40) % (flashSize - offset + 1);
      Store64(e + 32, offset);
      Store64(e + 40, length);
      if (options & 16) std::memcpy(e + 52, sim::Sha256(flash.get() + offset, length).data(), 32);
    }
  }
  if (options & 8) {
    uint8_t sum = 0;
    for (int i = 0; i < 28; i++) sum = static_cast<uint8_t>(sum + (i == 19 ? 0 : m[i]));
    m[19] = static_cast<uint8_t>(0 - sum);
  }
  std::memcpy(map.get(), mapBytes.data(), mapSize);
  sim::SetFlashMapAddress(sim, reinterpret_cast<uint64_t>(map.get()));

  const uint8_t *flashStart = flash.get();
  if (hashProtocol) {
    sim::HashModel &hash = sim::InstallHashProtocol(sim);
    hash.readable = [flashStart, flashSize](const UINT8 *message, UINT64 length) {
      uint64_t at = reinterpret_cast<uint64_t>(message) - reinterpret_cast<uint64_t>(flashStart);
      return message >= flashStart && at <= flashSize && length <= flashSize - at;
    };
  }
  if (boardProtocol) sim::InstallBoardId(sim, boardId);
  const Reference ref{map.get(), flash.get(), flashSize, hashProtocol, {}};

  // The base needs only the signature: no checksum, no geometry.
  Check(FlashMapBase() == (std::memcmp(map.get(), "QFDM", 4) == 0 ? reinterpret_cast<uint64_t>(flash.get()) : 0),
        "FlashMapBase");
  uint8_t count = 0xEE, expectedCount = 0xEE;
  Check(FlashMapEntryCount(&count) == ref.Count(&expectedCount), "entry count status");
  Check(count == expectedCount, "entry count");

  const EFI_GUID *types[] = {&TypeA, &TypeB, &BoardRecordRegionType, &Unknown};
  const unsigned instances[] = {0, 1, 2, 3, 4, 255};
  for (const EFI_GUID *type : types) {
    for (unsigned instance : instances) {
      EFI_STATUS expected;
      const uint8_t *entry = ref.Find(*type, instance, &expected);
      UINT8 id[16];
      UINT64 offset = 0, length = 0;
      UINT32 attributes = 0;
      EFI_STATUS status = FlashMapFindEntry(type, static_cast<UINT8>(instance), id, &offset, &length, &attributes);
      Check(status == expected, "FlashMapFindEntry status");
      if (instance == 1) {
        Check(FlashMapFindEntry(type, 1, nullptr, nullptr, nullptr, nullptr) == expected,
              "FlashMapFindEntry status without outputs");
      }
      UINT64 address = 0, regionSize = 0;
      EFI_STATUS regionStatus = FlashMapGetRegion(type, static_cast<UINT8>(instance), &address, &regionSize);
      Check(regionStatus == (entry == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS), "FlashMapGetRegion status");
      VOID *wrapped = FlashMapRegionAddress(type, static_cast<UINT8>(instance));
      UINT64 wrappedSize = FlashMapRegionSize(type, static_cast<UINT8>(instance));
      if (entry == nullptr) {
        Check(wrapped == nullptr && wrappedSize == 0, "wrappers of a failed lookup");
        continue;
      }
      Check(std::memcmp(id, entry + 16, 16) == 0, "region identity");
      Check(offset == Load64(entry + 32) && length == Load64(entry + 40), "region offset and size");
      Check(attributes == Load32(entry + 48), "region attributes");
      Check(address == reinterpret_cast<uint64_t>(flash.get()) + offset && regionSize == length, "region address");
      Check(wrapped == reinterpret_cast<VOID *>(address) && wrappedSize == length, "wrappers");
    }
  }

  std::optional<uint16_t> reported;
  if (boardProtocol) reported = boardId;
  for (uint16_t record = 0; record < 3; record++) {
    for (unsigned instance = 0; instance < 3; instance++) {
      const uint8_t *expectedRecord = nullptr;
      EFI_STATUS expected = ref.Board(record, instance, reported, &expectedRecord);
      UINT64 address = 0, length = 0;
      Check(FlashMapGetBoardRecord(record, static_cast<UINT8>(instance), &address, &length) == expected,
            "FlashMapGetBoardRecord status");
      // The thin wrappers once an input: each costs a whole walk.
      if (record == 0 && instance == 1) {
        VOID *wrapped = FlashMapBoardRecordAddress(record, 1);
        Check(wrapped == (expected == EFI_SUCCESS ? reinterpret_cast<VOID *>(address) : nullptr), "record wrapper");
      } else if (record == 0 && instance == 2) {
        Check(FlashMapGetBoardRecord(record, 2, nullptr, nullptr) == expected, "record status without outputs");
      }
      if (expected != EFI_SUCCESS) continue;
      Check(address == reinterpret_cast<uint64_t>(flash.get()) + Load64(expectedRecord + 32), "record address");
      Check(length == Load64(expectedRecord + 40), "record size");
    }
  }

  Check(sim.DriverLeaks().empty(), "nothing left allocated");
  Check(sim.Misuse().empty(), "no firmware misuse");
  return 0;
}
