// The flash device map: the header checks and the maps that are refused, the
// walk over the entries and instance numbers, the hash check with its
// attribute bit and hash kinds, board records with and without the platform's
// board identifier, the phase the lookups run in, and the refusal after
// ExitBootServices.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/FlashMap.h"
#include "services/PhaseTestSupport.h"
#include "services/SmmAwareness.h"
#include "sim/ConfigDatabase.h"
#include "sim/DxeServices.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"

namespace {

using phase_test::Where;
using sim::Bytes;

constexpr EFI_GUID TypeA = {0xA0A0A0A0, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID TypeB = {0xB0B0B0B0, 0x0002, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
// Differs from TypeA in the last byte only: the whole GUID is compared.
constexpr EFI_GUID TypeANear = {0xA0A0A0A0, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 8}};

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

sim::RegionId Id(uint8_t first) {
  sim::RegionId id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// What one FlashMapFindEntry answered, with its outputs.
struct Found {
  EFI_STATUS status;
  sim::RegionId id;
  UINT64 offset, size;
  UINT32 attributes;
};

Found Find(const EFI_GUID &type, UINT8 instance) {
  Found f{};
  f.offset = f.size = 0x5A5A5A5A;
  f.attributes = 0x5A5A5A5A;
  f.id.fill(0x5A);
  f.status = FlashMapFindEntry(&type, instance, f.id.data(), &f.offset, &f.size, &f.attributes);
  return f;
}

class FlashMapTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }

  const sim::PublishedFlashMap &Publish(const sim::FlashMapBuilder &builder) {
    map = sim::PublishFlashMap(sim, builder);
    return map;
  }
  // The hash protocol, reading only the simulated flash.
  sim::HashModel &Hash() {
    hash = &sim::InstallHashProtocol(sim);
    Guard(*hash);
    return *hash;
  }
  void Guard(sim::HashModel &model) {
    model.readable = [this](const UINT8 *message, UINT64 size) { return map.InFlash(message, size); };
  }
  // Regions A (0x000), B (0x100), A (0x200, other attribute bits) of a
  // 0x400-byte flash.
  sim::FlashMapBuilder ThreeRegions() {
    sim::FlashMapBuilder b;
    b.flashSize = 0x400;
    b.Region(TypeA, 0x000, Pattern(0x40, 1), 0, Id(0x10));
    b.Region(TypeB, 0x100, Pattern(0x80, 2), 0, Id(0x20));
    b.Region(TypeA, 0x200, Pattern(0x30, 3), 0xFFFF0000, Id(0x30));
    return b;
  }
  uint8_t *FlashAt(uint64_t offset) const { return map.flash + offset; }

  sim::PublishedFlashMap map;
  sim::HashModel *hash = nullptr;
};

// --- Header checks and refused maps -------------------------------------------------

struct HeaderCase {
  const char *name;
  void (*change)(sim::FlashMapBuilder &);
  EFI_STATUS countStatus;  // FlashMapEntryCount
  UINT8 count;
  EFI_STATUS findStatus;  // FlashMapFindEntry of the first TypeA entry
};

class Header : public FlashMapTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(Header, DecidesEveryLookup) {
  const HeaderCase &c = GetParam();
  sim::FlashMapBuilder b = ThreeRegions();
  c.change(b);
  Publish(b);
  Hash();

  UINT8 count = 0xEE;
  EXPECT_EQ(FlashMapEntryCount(&count), c.countStatus);
  EXPECT_EQ(count, EFI_ERROR(c.countStatus) ? 0xEE : c.count);
  Found f = Find(TypeA, 1);
  EXPECT_EQ(f.status, c.findStatus);
  if (EFI_ERROR(c.findStatus)) {
    sim::RegionId untouched;
    untouched.fill(0x5A);
    EXPECT_EQ(f.offset, 0x5A5A5A5Au) << "outputs are written only on success";
    EXPECT_EQ(f.size, 0x5A5A5A5Au);
    EXPECT_EQ(f.id, untouched);
    EXPECT_EQ(f.attributes, 0x5A5A5A5Au);
  }

  // The wrappers fold every failure into EFI_NOT_FOUND, NULL and 0.
  bool found = !EFI_ERROR(c.findStatus);
  UINT64 address = 0x77, size = 0x77;
  EXPECT_EQ(FlashMapGetRegion(&TypeA, 1, &address, &size), found ? EFI_SUCCESS : EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 1), found ? static_cast<VOID *>(FlashAt(0)) : nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeA, 1), found ? 0x40u : 0u);
  EXPECT_EQ(FlashMapGetBoardRecord(0xFFFF, 1, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapBoardRecordAddress(0xFFFF, 1), nullptr);
  // A map that is not accepted is never walked, so nothing is hashed.
  if (EFI_ERROR(c.countStatus)) EXPECT_EQ(hash->HashCalls(), 0u);
}

void Keep(sim::FlashMapBuilder &) {}

INSTANTIATE_TEST_SUITE_P(
    FlashMap, Header,
    ::testing::Values(
        HeaderCase{"Correct", Keep, EFI_SUCCESS, 3, EFI_SUCCESS},
        HeaderCase{"ReservedBytesCoveredByTheSum", [](sim::FlashMapBuilder &b) { b.reserved = {0x12, 0x34, 0}; },
                   EFI_SUCCESS, 3, EFI_SUCCESS},
        HeaderCase{"ChecksumOffByOne", [](sim::FlashMapBuilder &b) { b.checksumError = 1; }, EFI_SECURITY_VIOLATION, 0,
                   EFI_SECURITY_VIOLATION},
        HeaderCase{"ChecksumOffBy0x80", [](sim::FlashMapBuilder &b) { b.checksumError = 0x80; },
                   EFI_SECURITY_VIOLATION, 0, EFI_SECURITY_VIOLATION},
        HeaderCase{"SignatureLastByte", [](sim::FlashMapBuilder &b) { b.signature = {'Q', 'F', 'D', 'N'}; },
                   EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        HeaderCase{"SignatureLowerCase", [](sim::FlashMapBuilder &b) { b.signature = {'q', 'f', 'd', 'm'}; },
                   EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        // A wrong signature is reported before a wrong checksum.
        HeaderCase{"SignatureAndChecksum",
                   [](sim::FlashMapBuilder &b) {
                     b.signature = {'Q', 'F', 'D', 0};
                     b.checksumError = 3;
                   },
                   EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        // Maps the walk could not follow: refused as if there were none.
        HeaderCase{"EntrySizeZero", [](sim::FlashMapBuilder &b) { b.entrySize = 0; }, EFI_NOT_FOUND, 0,
                   EFI_NOT_FOUND},
        HeaderCase{"EntrySizeOne", [](sim::FlashMapBuilder &b) { b.entrySize = 1; }, EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        HeaderCase{"EntrySizeWithoutTheWholeDigest", [](sim::FlashMapBuilder &b) { b.entrySize = 83; },
                   EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        HeaderCase{"EntrySizeWithoutAnyDigest", [](sim::FlashMapBuilder &b) { b.entrySize = 52; }, EFI_NOT_FOUND, 0,
                   EFI_NOT_FOUND},
        HeaderCase{"EndBeforeStart", [](sim::FlashMapBuilder &b) { b.entriesEnd = b.EntriesStart() - 1; },
                   EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        HeaderCase{"EndFarBeforeStart",
                   [](sim::FlashMapBuilder &b) {
                     b.entriesStart = 0x1000;
                     b.entriesEnd = 28;
                   },
                   EFI_NOT_FOUND, 0, EFI_NOT_FOUND},
        // A checksum fault in a refused map still reads as one.
        HeaderCase{"EntrySizeZeroAndChecksum",
                   [](sim::FlashMapBuilder &b) {
                     b.entrySize = 0;
                     b.checksumError = 1;
                   },
                   EFI_SECURITY_VIOLATION, 0, EFI_SECURITY_VIOLATION},
        // The smallest accepted geometry, and longer entries.
        HeaderCase{"EntrySize84", [](sim::FlashMapBuilder &b) { b.entrySize = 84; }, EFI_SUCCESS, 3, EFI_SUCCESS},
        HeaderCase{"EntrySize200", [](sim::FlashMapBuilder &b) { b.entrySize = 200; }, EFI_SUCCESS, 3, EFI_SUCCESS},
        // No entries at all.
        HeaderCase{"EndEqualsStart", [](sim::FlashMapBuilder &b) { b.entriesEnd = b.EntriesStart(); }, EFI_SUCCESS, 0,
                   EFI_NOT_FOUND},
        // Two and a half entries: the half is not part of the map.
        HeaderCase{"PartialLastEntry",
                   [](sim::FlashMapBuilder &b) { b.entriesEnd = b.EntriesStart() + 2 * 84 + 42; }, EFI_SUCCESS, 2,
                   EFI_SUCCESS},
        // Entries start after a gap behind the header.
        HeaderCase{"GapAfterHeader", [](sim::FlashMapBuilder &b) { b.entriesStart = 100; }, EFI_SUCCESS, 3,
                   EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// --- Every header byte takes part in the checksum -----------------------------------

// Offsets 20 to 27 hold FlashBase, whose top bytes are 0 for every flash the
// other tests map: only a byte changed on purpose shows that they count.
class HeaderByte : public FlashMapTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HeaderByte, TakesPartInTheChecksum) {
  const size_t at = GetParam();
  Publish(ThreeRegions());
  Hash();
  UINT8 *header = map.map;
  UINT8 count = 0;
  ASSERT_EQ(FlashMapEntryCount(&count), EFI_SUCCESS);

  // The byte changed alone breaks the sum; a signature byte is refused before
  // the sum is taken.
  const UINT8 kept = header[at];
  header[at] = static_cast<UINT8>(kept + 1);
  const EFI_STATUS changed = at < sizeof(FlashMapSignature) ? EFI_NOT_FOUND : EFI_SECURITY_VIOLATION;
  EXPECT_EQ(FlashMapEntryCount(&count), changed);
  EXPECT_EQ(Find(TypeA, 1).status, changed);
  header[at] = kept;

  // The other 27 bytes add up to 0 and this one is not 0 (byte 19, or byte
  // 18 for byte 19 itself, makes up the rest): a sum without this byte would
  // accept the map.
  if (header[at] == 0) header[at] = 0x5A;
  const size_t rest = at == 19 ? 18 : 19;
  header[rest] = 0;
  UINT8 others = 0;
  for (size_t i = 0; i < sizeof(FlashMapHeader); i++) {
    if (i != at) others = static_cast<UINT8>(others + header[i]);
  }
  header[rest] = static_cast<UINT8>(0 - others);
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Find(TypeA, 1).status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(hash->HashCalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FlashMap, HeaderByte, ::testing::Range<size_t>(0, sizeof(FlashMapHeader)),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return "Byte" + std::to_string(info.param);
                         });

TEST_F(FlashMapTest, NoMapAddressFindsNothing) {
  sim::AddConfigDatabase(sim);  // holds no token 0x30000017, nor its space
  Hash();
  UINT8 count = 0xEE;
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_NOT_FOUND);
  EXPECT_EQ(Find(TypeA, 1).status, EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 1), nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeA, 1), 0u);
  EXPECT_EQ(FlashMapBase(), 0u);
  EXPECT_EQ(FlashMapGetBoardRecord(1, 1, nullptr, nullptr), EFI_NOT_FOUND);
  // The space was asked about once; the token it does not hold is never read.
  EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken", "C51F1883-DF00-4F6A-08A0-369F6098FDAF 0x0"), 1u);
  EXPECT_EQ(sim.CountCalls("Pcd.Get64"), 0u);
}

TEST_F(FlashMapTest, NoConfigurationDatabaseFindsNothing) {
  Hash();
  UINT8 count = 0xEE;
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_NOT_FOUND);
  EXPECT_EQ(Find(TypeA, 1).status, EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapGetBoardRecord(1, 1, nullptr, nullptr), EFI_NOT_FOUND);
}

// With DXE services the map is used only where the memory space map
// describes memory for its header and for its entries up to EntriesEnd;
// else it counts as no map, and its bytes are never read.
TEST_F(FlashMapTest, AMapOutsideDescribedMemoryIsNone) {
  Hash();
  const sim::PublishedFlashMap &published = Publish(ThreeRegions());
  sim::PublishDxeServices(sim);
  ASSERT_EQ(DxeServicesStartup(), EFI_SUCCESS);
  const size_t size = published.mapSize;
  ASSERT_GT(size, sizeof(FlashMapHeader) + 1);
  struct Case {
    const char *name;
    size_t described;  // bytes of a copy of the map the memory space map describes (0: an address of no memory)
    uint64_t address;  // when not a copy
    EFI_STATUS status;
    bool base;  // FlashMapBase, which reads the header alone, answers the map's base
  };
  const Case cases[] = {
      {"the map as published", 0, published.MapAddress(), EFI_SUCCESS, true},
      {"an address in no memory", 0, 0x700000000000ULL, EFI_NOT_FOUND, false},
      {"what firmware answers for a space it does not know", 0, sim::ConfigDatabase::FirmwareGarbage, EFI_NOT_FOUND,
       false},
      {"a header straddling the end of memory", sizeof(FlashMapHeader) - 1, 0, EFI_NOT_FOUND, false},
      {"the header in memory, its last entry not", size - 1, 0, EFI_NOT_FOUND, true},
      {"a copy wholly in memory", size, 0, EFI_SUCCESS, true},
  };
  std::vector<std::unique_ptr<uint8_t[]>> copies;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t address = c.address;
    if (c.described != 0) {
      copies.push_back(std::make_unique<uint8_t[]>(size + 64));
      std::memcpy(copies.back().get(), published.map, size);
      sim::DescribeHostMemory(sim, copies.back().get(), c.described);
      address = reinterpret_cast<uint64_t>(copies.back().get());
    }
    sim::SetFlashMapAddress(sim, address);
    UINT8 count = 0xEE;
    EXPECT_EQ(FlashMapEntryCount(&count), c.status);
    EXPECT_EQ(count, c.status == EFI_SUCCESS ? 3 : 0xEE);
    EXPECT_EQ(Find(TypeB, 1).status, c.status);
    EXPECT_EQ(FlashMapBase() != 0, c.base);
  }
}

TEST_F(FlashMapTest, EntryCountIsTruncatedToEightBits) {
  sim::FlashMapBuilder b;
  for (int i = 0; i < 257; i++) b.Region(i == 256 ? TypeB : TypeA, 0x10 * i, Pattern(0x10, i), FlashMapNoHashCheck);
  Publish(b);
  UINT8 count = 0;
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  // The walk itself is not limited by the count: the 257th entry is found.
  Hash();
  Found f = Find(TypeB, 1);
  EXPECT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(f.offset, 0x1000u);
  EXPECT_EQ(Find(TypeA, 255).offset, 0xFE0u);
}

// The map ends inside its third entry (the map's memory ends there too): that
// entry is not looked at, although its type lies inside the map.
TEST_F(FlashMapTest, APartialEntryIsNotPartOfTheMap) {
  sim::FlashMapBuilder b = ThreeRegions();
  b.Last().attributes = FlashMapNoHashCheck;
  b.entriesEnd = b.EntriesStart() + 2 * 84 + 42;
  Publish(b);
  Hash();
  ASSERT_EQ(map.mapSize, b.EntriesStart() + 2 * 84 + 42u);
  EXPECT_EQ(Find(TypeA, 1).status, EFI_SUCCESS);
  EXPECT_EQ(Find(TypeA, 2).status, EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 2), nullptr);
}

TEST_F(FlashMapTest, EntryCountWithoutAPlaceForIt) {
  Publish(ThreeRegions());
  EXPECT_EQ(FlashMapEntryCount(nullptr), EFI_INVALID_PARAMETER);
}

// --- The walk and instance numbers --------------------------------------------------

struct InstanceCase {
  const char *name;
  const EFI_GUID *type;
  UINT8 instance;
  EFI_STATUS status;
  int entry;  // index of the entry found, -1 for none
};

class Instances : public FlashMapTest, public ::testing::WithParamInterface<InstanceCase> {};

// A, B, A, A', A: four of TypeA in map order, one near miss.
TEST_P(Instances, CountInMapOrder) {
  const InstanceCase &c = GetParam();
  sim::FlashMapBuilder b;
  b.Region(TypeA, 0x000, Pattern(0x20, 1), 0, Id(0x10));
  b.Region(TypeB, 0x100, Pattern(0x20, 2), 0, Id(0x20));
  b.Region(TypeA, 0x200, Pattern(0x20, 3), 0x06, Id(0x30));
  b.Region(TypeANear, 0x300, Pattern(0x20, 4), 0, Id(0x40));
  b.Region(TypeA, 0x400, Pattern(0x10, 5), 0x80000000, Id(0x50));
  Publish(b);
  Hash();

  Found f = Find(*c.type, c.instance);
  EXPECT_EQ(f.status, c.status);
  if (c.entry < 0) {
    EXPECT_EQ(f.offset, 0x5A5A5A5Au);
    EXPECT_EQ(hash->HashCalls(), 0u);
    return;
  }
  const sim::FlashMapEntryFields &e = b.Entries()[c.entry];
  EXPECT_EQ(f.id, e.id);
  EXPECT_EQ(f.offset, e.offset);
  EXPECT_EQ(f.size, e.size);
  EXPECT_EQ(f.attributes, e.attributes);
  // Exactly the region found was hashed.
  ASSERT_EQ(hash->HashCalls(), 1u);
  EXPECT_EQ(hash->calls.back().message, FlashAt(e.offset));
  EXPECT_EQ(hash->calls.back().messageSize, e.size);
}

INSTANTIATE_TEST_SUITE_P(
    FlashMap, Instances,
    ::testing::Values(InstanceCase{"A1", &TypeA, 1, EFI_SUCCESS, 0}, InstanceCase{"A2", &TypeA, 2, EFI_SUCCESS, 2},
                      InstanceCase{"A3SkipsTheNearMiss", &TypeA, 3, EFI_SUCCESS, 4},
                      InstanceCase{"A4", &TypeA, 4, EFI_NOT_FOUND, -1}, InstanceCase{"B1", &TypeB, 1, EFI_SUCCESS, 1},
                      InstanceCase{"B2", &TypeB, 2, EFI_NOT_FOUND, -1},
                      InstanceCase{"NearMiss1", &TypeANear, 1, EFI_SUCCESS, 3},
                      InstanceCase{"A255", &TypeA, 255, EFI_NOT_FOUND, -1},
                      InstanceCase{"InstanceZero", &TypeA, 0, EFI_INVALID_PARAMETER, -1}),
    [](const ::testing::TestParamInfo<InstanceCase> &info) { return std::string(info.param.name); });

TEST_F(FlashMapTest, TwoEntriesOfOneTypeAndTheWrappers) {
  Publish(ThreeRegions());
  Hash();
  UINT64 address = 0, size = 0;
  ASSERT_EQ(FlashMapGetRegion(&TypeA, 1, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(address, map.FlashAddress());
  EXPECT_EQ(size, 0x40u);
  ASSERT_EQ(FlashMapGetRegion(&TypeA, 2, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(address, map.FlashAddress() + 0x200);
  EXPECT_EQ(size, 0x30u);
  EXPECT_EQ(FlashMapGetRegion(&TypeA, 3, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapRegionAddress(&TypeB, 1), FlashAt(0x100));
  EXPECT_EQ(FlashMapRegionSize(&TypeB, 1), 0x80u);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 3), nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeA, 3), 0u);
  // Instance 0 is a bad argument of the lookup, and no region of the wrappers.
  EXPECT_EQ(FlashMapGetRegion(&TypeA, 0, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapBase(), map.FlashAddress());
}

// FlashBase is the header's, not where the map lies: the address moves with it.
TEST_F(FlashMapTest, AddressesFollowFlashBase) {
  sim::FlashMapBuilder b = ThreeRegions();
  b.Last().attributes |= FlashMapNoHashCheck;
  b.flashBase = 0xFF000000;
  Publish(b);
  Hash();
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 2), reinterpret_cast<VOID *>(0xFF000200));
  EXPECT_EQ(FlashMapBase(), 0xFF000000u);
  // Entry 1 is verified: the hash protocol is asked to read 0xFF000000,
  // which this platform does not map (the model refuses), and the lookup fails.
  EXPECT_EQ(Find(TypeA, 1).status, EFI_SECURITY_VIOLATION);
  ASSERT_EQ(hash->HashCalls(), 1u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(hash->calls.back().message), 0xFF000000u);
  sim.ClearMisuse();
}

TEST_F(FlashMapTest, TheLongestEntriesKeepTheirPlaces) {
  sim::FlashMapBuilder b = ThreeRegions();
  b.entrySize = 0x1000;
  b.entriesStart = 0x40;
  // What follows the digest is not interpreted, whatever it holds.
  b.Last().tail = Bytes(0x1000 - 84, 0xA5);
  Publish(b);
  Hash();
  EXPECT_EQ(Find(TypeA, 2).offset, 0x200u);
  EXPECT_EQ(Find(TypeB, 1).offset, 0x100u);
  EXPECT_EQ(map.mapSize, 0x40u + 3 * 0x1000);
}

// The map is read again at every call: nothing of an earlier answer is kept.
TEST_F(FlashMapTest, NothingIsCached) {
  Publish(ThreeRegions());
  Hash();
  ASSERT_EQ(Find(TypeB, 1).status, EFI_SUCCESS);
  FlashAt(0x100)[5] ^= 1;
  EXPECT_EQ(Find(TypeB, 1).status, EFI_SECURITY_VIOLATION);
  FlashAt(0x100)[5] ^= 1;
  map.EntryAt(1).Size = 0x7F;
  EXPECT_EQ(Find(TypeB, 1).status, EFI_SECURITY_VIOLATION);
  map.EntryAt(1).Attributes = FlashMapNoHashCheck;
  EXPECT_EQ(Find(TypeB, 1).size, 0x7Fu);
  map.Header().FlashBase += 1;
  UINT8 count = 0;
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_SECURITY_VIOLATION);
  map.FixChecksum();
  EXPECT_EQ(FlashMapRegionAddress(&TypeB, 1), FlashAt(0x101));
  EXPECT_EQ(hash->HashCalls(), 3u);
}

// A read of the map's address that fails halfway through a lookup: the
// address handed out is FlashBase of the map the entry was found (and
// hashed) in, or there is none. Each read of the token fails in turn.
// FlashBase + Offset may wrap to address 0. Such an entry is found: its
// status and size say so, while the address wrappers answer NULL as for no
// region. A hash over address 0 is never taken: a checked entry there is
// refused.
TEST_F(FlashMapTest, ARegionOrBoardRecordAtAddressZero) {
  sim::FlashMapBuilder b;
  b.flashSize = 0x200;
  b.flashBase = 0 - static_cast<uint64_t>(0x100);
  b.Region(TypeA, 0x100, Pattern(0x40, 1), FlashMapNoHashCheck);
  b.Region(TypeB, 0x100, Pattern(0x40, 1));
  b.Record(0, 0xFFFF, 0, 0x100, Pattern(0x40, 1), FlashMapNoHashCheck);
  b.Record(0, 0xFFFE, 0, 0x100, Pattern(0x40, 1));
  Publish(b);
  Hash();

  UINT64 address = 0x77, size = 0x77;
  EXPECT_EQ(FlashMapGetRegion(&TypeA, 1, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0x40u);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 1), nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeA, 1), 0x40u);
  EXPECT_EQ(Find(TypeB, 1).status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(FlashMapRegionAddress(&TypeB, 1), nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeB, 1), 0u);

  address = size = 0x77;
  EXPECT_EQ(FlashMapGetBoardRecord(0xFFFF, 1, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0x40u);
  EXPECT_EQ(FlashMapBoardRecordAddress(0xFFFF, 1), nullptr);
  address = size = 0x77;
  EXPECT_EQ(FlashMapGetBoardRecord(0xFFFE, 1, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(address, 0x77u);
  EXPECT_EQ(FlashMapBoardRecordAddress(0xFFFE, 1), nullptr);
  EXPECT_EQ(hash->HashCalls(), 0u);
}

TEST_F(FlashMapTest, AnAddressIsFromTheMapItsEntryCameFrom) {
  sim::FlashMapBuilder b = ThreeRegions();
  b.Record(0, 0xFFFF, 0, 0x300, Pattern(0x20, 9));
  Publish(b);
  Hash();
  sim::InstallBoardId(sim, 7);
  struct Lookup {
    const char *name;
    EFI_STATUS (*call)(UINT64 *address);
    UINT64 offset;
  };
  const Lookup lookups[] = {
      {"region", [](UINT64 *a) { return FlashMapGetRegion(&TypeB, 1, a, nullptr); }, 0x100},
      {"board record", [](UINT64 *a) { return FlashMapGetBoardRecord(0xFFFF, 1, a, nullptr); }, 0x300},
  };
  for (const Lookup &l : lookups) {
    const size_t before = sim.CountCalls("Pcd.Get64");
    UINT64 address = 0;
    ASSERT_EQ(l.call(&address), EFI_SUCCESS) << l.name;
    ASSERT_EQ(address, map.FlashAddress() + l.offset) << l.name;
    const size_t reads = sim.CountCalls("Pcd.Get64") - before;
    ASSERT_GE(reads, 1u);
    for (size_t n = 1; n <= reads; n++) {
      SCOPED_TRACE(std::string(l.name) + ", read " + std::to_string(n) + " fails");
      sim.FailService("Pcd.Get64", sim::FaultPlan::Once(n, EFI_DEVICE_ERROR));
      address = 0x77;
      EFI_STATUS status = l.call(&address);
      sim.ClearFaults();
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(address, map.FlashAddress() + l.offset);
      } else {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(address, 0x77u);
      }
    }
  }
}

// --- The hash check --------------------------------------------------------------

struct HashCase {
  const char *name;
  uint8_t hashKind;
  uint32_t attributes;
  bool regionChanged;  // a byte of the region differs from what was hashed
  bool digestChanged;  // a byte of the stored digest differs
  EFI_STATUS status;
  size_t hashCalls;
};

class HashCheck : public FlashMapTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P(HashCheck, GuardsTheRegionUnlessBitZeroIsSet) {
  const HashCase &c = GetParam();
  sim::FlashMapBuilder b = ThreeRegions();
  b.hashKind = c.hashKind;
  b.Last().attributes = c.attributes;
  Publish(b);
  Hash();
  if (c.regionChanged) FlashAt(0x200 + 0x2F)[0] ^= 0x01;
  if (c.digestChanged) map.EntryAt(2).Hash[31] ^= 0x80;

  Found f = Find(TypeA, 2);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(hash->HashCalls(), c.hashCalls);
  if (!EFI_ERROR(c.status)) EXPECT_EQ(f.attributes, c.attributes);
  for (const sim::HashCall &call : hash->calls) {
    EXPECT_TRUE(sim::SameGuid(call.algorithm, EFI_HASH_ALGORITHM_SHA256_GUID));
    EXPECT_FALSE(call.extend);
  }
  // The other entries are not touched by the change.
  EXPECT_EQ(Find(TypeB, 1).status, c.hashKind == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
}

INSTANTIATE_TEST_SUITE_P(
    FlashMap, HashCheck,
    ::testing::Values(HashCase{"Verified", 0, 0, false, false, EFI_SUCCESS, 1},
                      HashCase{"RegionByteChanged", 0, 0, true, false, EFI_SECURITY_VIOLATION, 1},
                      HashCase{"DigestByteChanged", 0, 0, false, true, EFI_SECURITY_VIOLATION, 1},
                      HashCase{"BitZeroSkipsTheCheck", 0, FlashMapNoHashCheck, true, true, EFI_SUCCESS, 0},
                      // Only bit 0 says so; the other bits are the caller's and change nothing.
                      HashCase{"OtherBitsStillVerified", 0, 0xFFFFFFFE, true, false, EFI_SECURITY_VIOLATION, 1},
                      HashCase{"AllBitsHandedOut", 0, 0xFFFFFFFF, true, false, EFI_SUCCESS, 0},
                      // An unknown hash kind fails every entry that needs a check, before
                      // the protocol is asked anything.
                      HashCase{"HashKindOne", 1, 0, false, false, EFI_SECURITY_VIOLATION, 0},
                      HashCase{"HashKindOneBitZero", 1, FlashMapNoHashCheck, false, false, EFI_SUCCESS, 0},
                      HashCase{"HashKind0xFF", 0xFF, 0, false, false, EFI_SECURITY_VIOLATION, 0}),
    [](const ::testing::TestParamInfo<HashCase> &info) { return std::string(info.param.name); });

TEST_F(FlashMapTest, WithoutAHashProtocolNothingIsFound) {
  sim::FlashMapBuilder b = ThreeRegions();
  for (int i = 0; i < 3; i++) b.Record(0, 0xFFFF, 0, 0x300 + i * 0x10, Pattern(0x10, i), FlashMapNoHashCheck);
  Publish(b);
  UINT8 count = 0;
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_SUCCESS);  // needs no hash
  EXPECT_EQ(count, 6);
  // Needed even where the entry's bit 0 would skip the check.
  EXPECT_EQ(Find(BoardRecordRegionType, 1).status, EFI_NOT_READY);
  EXPECT_EQ(Find(TypeA, 1).status, EFI_NOT_READY);
  // Reported before a bad instance.
  EXPECT_EQ(Find(TypeA, 0).status, EFI_NOT_READY);
  EXPECT_EQ(FlashMapGetRegion(&TypeA, 1, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 1), nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeA, 1), 0u);
  EXPECT_EQ(FlashMapGetBoardRecord(0xFFFF, 1, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(sim.CountCalls("LocateProtocol", sim::GuidText(EFI_HASH_PROTOCOL_GUID)), 7u);
  // Installed later, it is found: a failed lookup is not remembered.
  Hash();
  EXPECT_EQ(Find(BoardRecordRegionType, 1).status, EFI_SUCCESS);
}

// Every failure of the protocol or the pool fails the lookup, and leaves no
// digest buffer behind (the fixture checks for leaks).
struct ProtocolFaultCase {
  const char *name;
  const char *service;
  std::optional<UINTN> reportedSize;
};

class ProtocolFault : public FlashMapTest, public ::testing::WithParamInterface<ProtocolFaultCase> {};

TEST_P(ProtocolFault, FailsTheLookup) {
  const ProtocolFaultCase &c = GetParam();
  Publish(ThreeRegions());
  Hash().reportedSize = c.reportedSize;
  if (c.service != nullptr && std::string(c.service) == sim::AllocationFault) {
    sim.FailService(c.service, sim::FaultPlan::Once(1).ForAllocationSize(32));
  } else if (c.service != nullptr) {
    sim.FailService(c.service, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  }
  EXPECT_EQ(Find(TypeA, 1).status, EFI_SECURITY_VIOLATION);
  // The next lookup is not hurt by the last.
  hash->reportedSize.reset();
  EXPECT_EQ(Find(TypeA, 1).status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(FlashMap, ProtocolFault,
                         ::testing::Values(ProtocolFaultCase{"GetHashSizeFails", "Hash.GetHashSize", {}},
                                           ProtocolFaultCase{"HashFails", "Hash.Hash", {}},
                                           ProtocolFaultCase{"NoPoolForTheDigest", sim::AllocationFault, {}},
                                           // A digest size other than SHA-256's would compare beyond the
                                           // stored digest, or (0) compare nothing at all.
                                           ProtocolFaultCase{"SizeZero", nullptr, UINTN{0}},
                                           ProtocolFaultCase{"SizeTwenty", nullptr, UINTN{20}},
                                           ProtocolFaultCase{"SizeSixtyFour", nullptr, UINTN{64}}),
                         [](const ::testing::TestParamInfo<ProtocolFaultCase> &info) {
                           return std::string(info.param.name);
                         });

// --- FlashMapVerifyHash on its own ---------------------------------------------------

class VerifyHash : public FlashMapTest {
 protected:
  void SetUp() override {
    FlashMapTest::SetUp();
    region = Pattern(100, 9);
    digest = sim::Sha256(region);
    Hash().readable = {};
  }
  EFI_STATUS Verify(UINT8 kind = 0) {
    return FlashMapVerifyHash(hash->Protocol(), kind, digest.data(), reinterpret_cast<UINT64>(region.data()),
                              region.size());
  }
  Bytes region, digest;
};

TEST_F(VerifyHash, AsksForSha256OfTheRangeIntoAPoolBuffer) {
  EXPECT_EQ(Verify(), EFI_SUCCESS);
  ASSERT_EQ(hash->calls.size(), 2u);
  EXPECT_FALSE(hash->calls[0].hash);
  EXPECT_TRUE(sim::SameGuid(hash->calls[0].algorithm, EFI_HASH_ALGORITHM_SHA256_GUID));
  const sim::HashCall &call = hash->calls[1];
  EXPECT_TRUE(call.hash);
  EXPECT_TRUE(sim::SameGuid(call.algorithm, EFI_HASH_ALGORITHM_SHA256_GUID));
  EXPECT_FALSE(call.extend);
  EXPECT_EQ(call.message, region.data());
  EXPECT_EQ(call.messageSize, 100u);
  // The digest went into 32 bytes of boot-services pool, freed again.
  EXPECT_EQ(sim.CountCalls("AllocatePool", "size=32"), 1u) << sim.CallLogText();
  EXPECT_EQ(sim.CountCalls("FreePool"), 1u);
  EXPECT_FALSE(sim.IsLive(call.digest));
}

TEST_F(VerifyHash, ArgumentsAndFailures) {
  UINT64 address = reinterpret_cast<UINT64>(region.data());
  EXPECT_EQ(FlashMapVerifyHash(nullptr, 0, digest.data(), address, 100), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FlashMapVerifyHash(hash->Protocol(), 0, nullptr, address, 100), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FlashMapVerifyHash(hash->Protocol(), 0, digest.data(), 0, 100), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Verify(1), EFI_UNSUPPORTED);
  EXPECT_TRUE(hash->calls.empty());

  // The protocol's failures come back as they came.
  sim.FailService("Hash.GetHashSize", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(Verify(), EFI_DEVICE_ERROR);
  sim.FailService("Hash.Hash", sim::FaultPlan::Once(1, EFI_ACCESS_DENIED));
  EXPECT_EQ(Verify(), EFI_ACCESS_DENIED);
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  EXPECT_EQ(Verify(), EFI_OUT_OF_RESOURCES);
  hash->reportedSize = 48;
  EXPECT_EQ(Verify(), EFI_UNSUPPORTED);
  hash->reportedSize.reset();

  digest[0] ^= 1;
  EXPECT_EQ(Verify(), EFI_SECURITY_VIOLATION);
  digest[0] ^= 1;
  digest[31] ^= 1;
  EXPECT_EQ(Verify(), EFI_SECURITY_VIOLATION);
  digest[31] ^= 1;
  EXPECT_EQ(Verify(), EFI_SUCCESS);
  // An empty range is hashed too: its digest is SHA-256 of nothing.
  Bytes empty = sim::Sha256(Bytes{});
  EXPECT_EQ(FlashMapVerifyHash(hash->Protocol(), 0, empty.data(), reinterpret_cast<UINT64>(region.data()), 0),
            EFI_SUCCESS);
  EXPECT_EQ(sim.CountCalls("AllocatePool"), sim.CountCalls("FreePool") + 1) << "one allocation failed";
}

// --- Board records ---------------------------------------------------------------

struct RecordFields {
  uint16_t board, record, flags;
  bool badDigest = false;
};

struct BoardCase {
  const char *name;
  std::vector<RecordFields> records;
  bool boardIdProtocol;
  uint16_t boardId;
  uint16_t wanted;
  UINT8 instance;
  int found;  // index of the record returned, -1 for EFI_NOT_FOUND
};

class BoardRecords : public FlashMapTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardRecords, BoardSpecificBeforeGeneric) {
  const BoardCase &c = GetParam();
  sim::FlashMapBuilder b;
  b.Region(TypeA, 0x000, Pattern(0x20, 1));  // other types are passed over
  for (size_t i = 0; i < c.records.size(); i++) {
    const RecordFields &r = c.records[i];
    b.Record(r.board, r.record, r.flags, 0x100 + 0x40 * i, Pattern(0x18 + i, static_cast<uint8_t>(i)));
    if (r.badDigest) b.Last().hash = Bytes(32, 0xBD);
  }
  b.Region(TypeB, 0x80, Pattern(0x20, 2));
  Publish(b);
  Hash();
  sim::BoardIdModel *board = c.boardIdProtocol ? &sim::InstallBoardId(sim, c.boardId) : nullptr;

  UINT64 address = 0x77, size = 0x77;
  EFI_STATUS status = FlashMapGetBoardRecord(c.wanted, c.instance, &address, &size);
  if (c.found < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x77u);
    EXPECT_EQ(FlashMapBoardRecordAddress(c.wanted, c.instance), nullptr);
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address, map.FlashAddress() + 0x100 + 0x40 * c.found);
    EXPECT_EQ(size, 0x18u + c.found);
    EXPECT_EQ(FlashMapBoardRecordAddress(c.wanted, c.instance), reinterpret_cast<VOID *>(address));
  }
  if (board != nullptr) EXPECT_EQ(board->calls, c.instance == 0 ? 0u : 2u);
}

constexpr uint16_t Ignored = BoardRecordIgnored;

INSTANTIATE_TEST_SUITE_P(
    FlashMap, BoardRecords,
    ::testing::Values(
        BoardCase{"BoardRecordWins", {{0, 0xFFFF, 0}, {7, 0xFFFF, 0}}, true, 7, 0xFFFF, 1, 1},
        BoardCase{"NoBoardIdProtocolTakesGeneric", {{7, 0xFFFF, 0}, {0, 0xFFFF, 0}}, false, 0, 0xFFFF, 1, 1},
        BoardCase{"OtherBoardTakesGeneric", {{7, 0xFFFF, 0}, {0, 0xFFFF, 0}}, true, 8, 0xFFFF, 1, 1},
        BoardCase{"IgnoredBoardRecordTakesGeneric", {{7, 0xFFFF, Ignored}, {0, 0xFFFF, 0}}, true, 7, 0xFFFF, 1, 1},
        BoardCase{"IgnoredGenericNeverReturned", {{0, 0xFFFF, Ignored}}, false, 0, 0xFFFF, 1, -1},
        BoardCase{"OtherFlagBitsDoNotIgnore", {{0, 0xFFFF, 0x7FFF}}, false, 0, 0xFFFF, 1, 0},
        BoardCase{"AllIgnored", {{7, 1, Ignored}, {0, 1, Ignored}, {7, 1, 0xFFFF}}, true, 7, 1, 1, -1},
        BoardCase{"OtherRecordIdsPassedOver", {{7, 2, 0}, {0, 2, 0}, {7, 1, 0}}, true, 7, 1, 1, 2},
        BoardCase{"SecondBoardRecord", {{7, 1, 0}, {0, 1, 0}, {7, 1, 0}}, true, 7, 1, 2, 2},
        // One board record and one generic do not make two: the generic pass
        // counts from 1 again.
        BoardCase{"SecondInstanceAcrossPassesIsNotFound", {{7, 1, 0}, {0, 1, 0}}, true, 7, 1, 2, -1},
        BoardCase{"SecondGeneric", {{7, 1, 0}, {0, 1, 0}, {0, 1, 0}}, true, 7, 1, 2, 2},
        BoardCase{"BoardZeroReportedSearchesOnce", {{0, 1, 0}}, true, 0, 1, 1, 0},
        // A record whose hash fails ends the pass: later records are not seen.
        BoardCase{"FailedRecordEndsEachPass", {{0, 1, 0, true}, {7, 1, 0}, {0, 1, 0}}, true, 7, 1, 1, -1},
        BoardCase{"FailedRecordAfterTheMatch", {{7, 1, 0}, {0, 1, 0, true}}, true, 7, 1, 1, 0},
        BoardCase{"NoRecords", {}, true, 7, 1, 1, -1},
        BoardCase{"InstanceZero", {{7, 1, 0}, {0, 1, 0}}, true, 7, 1, 0, -1}),
    [](const ::testing::TestParamInfo<BoardCase> &info) { return std::string(info.param.name); });

// Every entry a board record, none matching: two whole passes, each looking
// every candidate up from the start and hashing it.
TEST_F(FlashMapTest, NoMatchingRecordEndsAfterBothPasses) {
  sim::FlashMapBuilder b;
  for (int i = 0; i < 4; i++) b.Record(static_cast<uint16_t>(i + 1), 0x10, 0, 0x40 * i, Pattern(0x20, i));
  Publish(b);
  Hash();
  sim::InstallBoardId(sim, 9);
  EXPECT_EQ(FlashMapGetBoardRecord(0x10, 1, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(hash->HashCalls(), 8u);
  EXPECT_EQ(sim.CountCalls("LocateProtocol", sim::GuidText(EFI_HASH_PROTOCOL_GUID)), 8u);
}

TEST_F(FlashMapTest, BoardRecordsAfterACountFailure) {
  sim::FlashMapBuilder b;
  b.Record(0, 1, 0, 0, Pattern(0x10, 1));
  b.checksumError = 1;
  Publish(b);
  Hash();
  sim::BoardIdModel &board = sim::InstallBoardId(sim, 7);
  EXPECT_EQ(FlashMapGetBoardRecord(1, 1, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(board.calls, 0u);
  EXPECT_EQ(FlashMapBoardRecordAddress(1, 1), nullptr);
}

// --- Where the lookups run -------------------------------------------------------------

struct PhaseCase {
  const char *name;
  Where where;
  bool hashInBootDatabase, hashInSmmDatabase;
  bool boardInBootDatabase, boardInSmmDatabase;
  EFI_STATUS findStatus;
  int record;  // the board record found for board 7, record 1
};

class Phase : public FlashMapTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(Phase, ProtocolsComeFromTheDatabaseOfThePhase) {
  const PhaseCase &c = GetParam();
  sim::SmmModel *smm = phase_test::SetUpSmm(sim, c.where);
  sim::FlashMapBuilder b;
  b.Record(0, 1, 0, 0x00, Pattern(0x10, 1));
  b.Record(7, 1, 0, 0x40, Pattern(0x10, 2));
  Publish(b);
  sim::HashModel &model = sim::NewHashProtocol(sim);
  Guard(model);
  if (c.hashInBootDatabase) sim.InstallProtocol(nullptr, EFI_HASH_PROTOCOL_GUID, model.Protocol());
  if (c.hashInSmmDatabase) smm->InstallProtocol(nullptr, EFI_HASH_PROTOCOL_GUID, model.Protocol());
  sim::BoardIdModel &board = sim::NewBoardId(sim, 7);
  if (c.boardInBootDatabase) sim.InstallProtocol(nullptr, BoardIdProtocolGuid, board.Protocol());
  if (c.boardInSmmDatabase) smm->InstallProtocol(nullptr, BoardIdProtocolGuid, board.Protocol());
  ASSERT_FALSE(EFI_ERROR(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable())));
  sim.ClearCalls();

  EXPECT_EQ(Find(BoardRecordRegionType, 1).status, c.findStatus);
  UINT64 address = 0;
  EFI_STATUS status = FlashMapGetBoardRecord(1, 1, &address, nullptr);
  if (c.record < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address, map.FlashAddress() + 0x40 * c.record);
  }
  const char *lookup = c.where == Where::InSmm ? "SmmLocateProtocol" : "LocateProtocol";
  EXPECT_GE(sim.CountCalls(lookup, sim::GuidText(EFI_HASH_PROTOCOL_GUID)), 2u);
  EXPECT_EQ(sim.CountCalls(lookup, sim::GuidText(BoardIdProtocolGuid)), 1u);
  // The map's address always comes from the boot-services database.
  EXPECT_EQ(sim.CountCalls("SmmLocateProtocol", sim::GuidText(EFI_PCD_PROTOCOL_GUID)), 0u);
  SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable());
  if (smm != nullptr) EXPECT_TRUE(phase_test::SmramLeakedNothing(*smm));
}

INSTANTIATE_TEST_SUITE_P(
    FlashMap, Phase,
    ::testing::Values(
        PhaseCase{"BootServices", Where::NoSmm, true, false, true, false, EFI_SUCCESS, 1},
        PhaseCase{"OutsideSmmIgnoresSmram", Where::OutsideSmm, false, true, false, true, EFI_NOT_READY, -1},
        PhaseCase{"InSmm", Where::InSmm, false, true, false, true, EFI_SUCCESS, 1},
        PhaseCase{"InSmmHashOnlyInBootDatabase", Where::InSmm, true, false, false, true, EFI_NOT_READY, -1},
        // The board identifier only in the other database: generic record.
        PhaseCase{"InSmmBoardOnlyInBootDatabase", Where::InSmm, false, true, true, false, EFI_SUCCESS, 0}),
    [](const ::testing::TestParamInfo<PhaseCase> &info) { return std::string(info.param.name); });

// --- After ExitBootServices ------------------------------------------------------------

TEST_F(FlashMapTest, EveryLookupRefusesOnceBootServicesEnded) {
  sim::FlashMapBuilder b = ThreeRegions();
  b.Record(0, 0xFFFF, 0, 0x300, Pattern(0x10, 4));
  Publish(b);
  Hash();
  sim::InstallBoardId(sim, 0);
  ASSERT_EQ(SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(FlashMapRegionSize(&TypeA, 1), 0x40u);
  ASSERT_NE(FlashMapBoardRecordAddress(0xFFFF, 1), nullptr);
  sim.ExitBootServices();
  ASSERT_EQ(BootServicesEnded, TRUE);
  sim.ClearCalls();

  UINT8 count = 0xEE;
  UINT64 address = 0x77, size = 0x77;
  EXPECT_EQ(FlashMapEntryCount(&count), EFI_UNSUPPORTED);
  EXPECT_EQ(Find(TypeA, 1).status, EFI_UNSUPPORTED);
  EXPECT_EQ(FlashMapGetRegion(&TypeA, 1, &address, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(FlashMapRegionAddress(&TypeA, 1), nullptr);
  EXPECT_EQ(FlashMapRegionSize(&TypeA, 1), 0u);
  EXPECT_EQ(FlashMapGetBoardRecord(0xFFFF, 1, &address, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(FlashMapBoardRecordAddress(0xFFFF, 1), nullptr);
  EXPECT_EQ(FlashMapBase(), 0u);
  Bytes digest(32);
  EXPECT_EQ(FlashMapVerifyHash(hash->Protocol(), 0, digest.data(), map.FlashAddress(), 1), EFI_UNSUPPORTED);
  EXPECT_EQ(count, 0xEE);
  EXPECT_EQ(address, 0x77u);
  EXPECT_EQ(size, 0x77u);
  // Refused before anything is read or asked.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

}  // namespace
