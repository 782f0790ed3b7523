// The flash device map of a simulated platform: a builder for the map's bytes
// (header with its byte checksum, entries of any EntrySize, hash kind,
// attributes, board records) and for the flash part the map describes, and
// the platform's BoardIdProtocol.
//
// PublishFlashMap puts the flash and the map into memory of their own, each
// exactly as large as it is (so AddressSanitizer sees a read past either),
// with the header's FlashBase at the flash's first byte unless the builder
// says otherwise, describes both to the GCD map of the DXE services
// (sim/DxeServices.h: the map as system memory, the flash as memory-mapped
// I/O), and stores the map's address in configuration database token
// FlashMapHeaderToken (adding a database when the simulator has none).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "flash/FlashMap.h"
#include "sim/Simulator.h"

namespace sim {

using RegionId = std::array<uint8_t, 16>;

RegionId BoardRecord(uint16_t boardId, uint16_t recordId, uint16_t flags = 0);

// One entry of the map. Its digest is the SHA-256 of the flash bytes it names
// as built, unless hash says otherwise (a region outside the flash has an
// all-zero digest then). tail fills the bytes after the digest when
// EntrySize is above 84 (zeros after it).
struct FlashMapEntryFields {
  EFI_GUID type{};
  RegionId id{};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
  std::optional<Bytes> hash;
  Bytes tail;
};

class FlashMapBuilder {
 public:
  // Puts contents into the flash at offset and adds an entry naming them.
  FlashMapBuilder &Region(const EFI_GUID &type, uint64_t offset, const Bytes &contents, uint32_t attributes = 0,
                          const RegionId &id = {});
  // A region of the board-record type whose identity is {board, record, flags}.
  FlashMapBuilder &Record(uint16_t boardId, uint16_t recordId, uint16_t flags, uint64_t offset, const Bytes &contents,
                          uint32_t attributes = 0);
  // An entry as given; its bytes in the flash come from FlashBytes, if at all.
  FlashMapBuilder &Entry(const FlashMapEntryFields &entry);
  FlashMapBuilder &FlashBytes(uint64_t offset, const Bytes &bytes);
  // The entry added last, to change it.
  FlashMapEntryFields &Last() { return entries_.back(); }
  const std::vector<FlashMapEntryFields> &Entries() const { return entries_; }

  // Header fields. Unset: EntriesStart 28, EntrySize 84, EntriesEnd right
  // after the last entry, FlashBase the flash's address.
  std::array<uint8_t, 4> signature{'Q', 'F', 'D', 'M'};
  std::optional<uint32_t> entriesStart, entriesEnd, entrySize;
  uint8_t hashKind = 0;
  std::array<uint8_t, 3> reserved{};
  std::optional<uint64_t> flashBase;
  // The header has no checksum field of its own: with fixChecksum, the last
  // reserved byte (header byte 19) is set so that the 28 bytes add up to
  // checksumError (0: a correct map); without, the reserved bytes stay as
  // given.
  bool fixChecksum = true;
  uint8_t checksumError = 0;
  // The flash is at least this large (and always large enough for the bytes
  // placed in it).
  size_t flashSize = 0;

  uint32_t EntrySize() const { return entrySize.value_or(FlashMapEntryMinimumSize); }
  uint32_t EntriesStart() const { return entriesStart.value_or(sizeof(FlashMapHeader)); }
  uint32_t EntriesEnd() const;
  // The flash as built, and the map's bytes for a flash at flashAddress.
  Bytes Flash() const;
  Bytes Map(uint64_t flashAddress) const;

 private:
  std::vector<FlashMapEntryFields> entries_;
  std::vector<std::pair<uint64_t, Bytes>> flashBytes_;
};

// Where a published map and its flash lie. Both stay alive as long as the
// simulator.
struct PublishedFlashMap {
  uint8_t *map = nullptr;
  size_t mapSize = 0;
  uint8_t *flash = nullptr;
  size_t flashSize = 0;

  uint64_t MapAddress() const { return reinterpret_cast<uint64_t>(map); }
  uint64_t FlashAddress() const { return reinterpret_cast<uint64_t>(flash); }
  FlashMapHeader &Header() const { return *reinterpret_cast<FlashMapHeader *>(map); }
  // The entry at index (from 0) in map order, at EntriesStart + index * EntrySize.
  FlashMapEntry &EntryAt(size_t index) const;
  // Whether [address, address + size) lies inside the flash.
  bool InFlash(const void *address, uint64_t size) const;
  // Makes the header's bytes add up to 0 again after a test changed it.
  void FixChecksum() const;
};

PublishedFlashMap PublishFlashMap(Simulator &sim, const FlashMapBuilder &builder);
// Stores address in token FlashMapHeaderToken (0: no map).
void SetFlashMapAddress(Simulator &sim, uint64_t address);

// --- BoardIdProtocol -------------------------------------------------------------
// Member 3 has no interface pointer: it answers for the latest model made in
// the current simulator, wherever it is installed. Logged as
// "BoardId.GetBoardId"; members 1 and 2 are not provided. The member has no
// status: its fault plan (same name) makes it answer 0, no board.
class BoardIdModel {
 public:
  explicit BoardIdModel(Simulator &sim);
  ~BoardIdModel();
  BoardIdModel(const BoardIdModel &) = delete;
  BoardIdModel &operator=(const BoardIdModel &) = delete;

  BOARD_ID_PROTOCOL *Protocol() { return &protocol_; }
  uint16_t boardId = 0;
  unsigned calls = 0;
  EFI_HANDLE handle = nullptr;  // set by InstallBoardId

  static BoardIdModel *Of(Simulator &sim);

 private:
  Simulator &sim_;
  BOARD_ID_PROTOCOL protocol_{};
};

// A model reporting boardId, not installed.
BoardIdModel &NewBoardId(Simulator &sim, uint16_t boardId);
// The same, installed on a new handle of the boot-services database.
BoardIdModel &InstallBoardId(Simulator &sim, uint16_t boardId);

}  // namespace sim
