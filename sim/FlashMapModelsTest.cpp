// The simulator's hash protocol (real SHA-256, its refusals and fault plans),
// the flash map builder's bytes, and the board identifier protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "services/ConfigDb.h"
#include "sim/ConfigDatabase.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/Smm.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;

Bytes Text(const char *text) { return Bytes(text, text + std::strlen(text)); }

// Turns each pair of digits into one byte, so "ba78" gives 0xBA, 0x78. A lone last digit is
// dropped, and std::stoi throws on a pair it cannot read as hex.
Bytes FromHex(const char *hex) {
  Bytes bytes;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return bytes;
}

// FIPS 180-2 examples.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sim::Sha256(Text("abc")), FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sim::Sha256(Bytes{}), FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length (56 + 1 +
  // 8 = 65), so this digest takes a second block.
  EXPECT_EQ(sim::Sha256(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            FromHex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
}

// Members are initialised in the order they are declared, so model has to come before hash and
// digest before output, which keeps a raw pointer into digest's storage. A test that resizes
// digest has to set output.Digest again.
class HashModelTest : public sim::SimulatorTest {
 protected:
  sim::HashModel &model = sim::InstallHashProtocol(sim);
  EFI_HASH_PROTOCOL *hash = model.Protocol();
  Bytes message = Text("abc");
  // The 0xEE fill lets a test tell a refused call from one that wrote: the buffer must still be 32
  // times 0xEE afterwards.
  Bytes digest = Bytes(32, 0xEE);
  EFI_HASH_OUTPUT output{digest.data()};

  EFI_STATUS Run(const EFI_GUID *algorithm = &EFI_HASH_ALGORITHM_SHA256_GUID, BOOLEAN extend = FALSE) {
    return hash->Hash(hash, algorithm, extend, message.data(), message.size(), &output);
  }
};

TEST_F(HashModelTest, Sha256IntoTheCallersBuffer) {
  EXPECT_EQ(sim.ProtocolOn(model.handle, EFI_HASH_PROTOCOL_GUID), hash);
  UINTN size = 0;
  EXPECT_EQ(hash->GetHashSize(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(digest, sim::Sha256(message));
  EXPECT_EQ(output.Digest, digest.data()) << "the output pointer is the caller's";
  // The GetHashSize call is recorded too, so the Hash call is at index 1 of 2 while HashCalls()
  // counts 1. ASSERT stops the test before a shorter vector would be indexed.
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[1].message, message.data());
  EXPECT_EQ(model.calls[1].messageSize, 3u);
  EXPECT_EQ(model.calls[1].digest, digest.data());
  EXPECT_EQ(model.HashCalls(), 1u);
  EXPECT_EQ(sim.CountCalls("Hash.Hash", "51AA59DE-FDF2-4EA3-BC63-875FB7842EE9 extend=0"), 1u) << sim.CallLogText();
}

TEST_F(HashModelTest, RefusalsWriteNothing) {
  constexpr EFI_GUID Sha1 = {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
  UINTN size = 7;
  EXPECT_EQ(hash->GetHashSize(hash, &Sha1, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(hash->GetHashSize(hash, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash->GetHashSize(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(Run(&Sha1), EFI_UNSUPPORTED);
  EXPECT_EQ(Run(&EFI_HASH_ALGORITHM_SHA256_GUID, TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ(hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, FALSE, nullptr, 1, &output), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, FALSE, message.data(), 3, nullptr),
            EFI_INVALID_PARAMETER);
  EFI_HASH_OUTPUT none{nullptr};
  EXPECT_EQ(hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, FALSE, message.data(), 3, &none), EFI_INVALID_PARAMETER);
  // The fault plan is consulted only after the argument checks, so it takes a call with valid
  // arguments to meet it. Once(1) counts from here: the Hash calls made above do not use it up.
  sim.FailService("Hash.Hash", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(Run(), EFI_DEVICE_ERROR);
  sim.FailService("Hash.GetHashSize", sim::FaultPlan::Once(1, EFI_TIMEOUT));
  EXPECT_EQ(hash->GetHashSize(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, &size), EFI_TIMEOUT);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(digest, Bytes(32, 0xEE));
  // Refused calls are recorded as well: four of GetHashSize (three refusals and the fault) and six
  // of Hash (two through Run, three direct, one fault) make 10.
  EXPECT_EQ(model.calls.size(), 10u);
  EXPECT_EQ(Run(), EFI_SUCCESS);
}

TEST_F(HashModelTest, WrongReportedSizeAndGuards) {
  model.reportedSize = 20;
  UINTN size = 0;
  EXPECT_EQ(hash->GetHashSize(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 20u);

  // A pool buffer too small for the digest is not written into.
  void *small = sim.TestAllocatePool(20);
  // 20 bytes is below the 32 of a digest, and because the buffer comes from the simulator's pool
  // its size is known to the model.
  std::memset(small, 0xEE, 20);
  output.Digest = static_cast<UINT8 *>(small);
  EXPECT_EQ(Run(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(static_cast<UINT8 *>(small)[0], 0xEE);
  ASSERT_EQ(sim.Misuse().size(), 1u);
  sim.ClearMisuse();
  sim.BootServices()->FreePool(small);

  // Memory the platform does not map is not read.
  output.Digest = digest.data();
  // The digest buffer is valid again, so the refusal can only come from this predicate, which
  // rejects every address.
  model.readable = [](const UINT8 *, UINT64) { return false; };
  EXPECT_EQ(Run(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(digest, Bytes(32, 0xEE));
  ASSERT_EQ(sim.Misuse().size(), 1u);
  sim.ClearMisuse();
}

// --- The flash map builder ------------------------------------------------------------

constexpr EFI_GUID SomeType = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// Adds the header's bytes modulo 256. A header with a correct checksum sums to 0, since its
// checksum makes up the difference.
uint8_t HeaderSum(const uint8_t *header) {
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(FlashMapHeader); i++) sum = static_cast<uint8_t>(sum + header[i]);
  return sum;
}

// The stored layouts are packed: their fields are compared as copies (+x),
// since a reference to one may be misaligned.
TEST(FlashMapBuilder, StoredLayout) {
  sim::FlashMapBuilder b;
  b.flashSize = 0x100;
  b.Region(SomeType, 0x10, Text("region one"), 0x80000004);
  b.Record(7, 0xFFFF, 0x8000, 0x40, Text("record"));
  // 84 bytes of entry plus 6 more: the 7-byte tail set next has to lose its last byte.
  b.entrySize = 90;
  b.Last().tail = {1, 2, 3, 4, 5, 6, 7};
  Bytes flash = b.Flash();
  ASSERT_EQ(flash.size(), 0x100u);
  EXPECT_EQ(flash[0], 0xFF) << "erased flash";
  EXPECT_EQ(Bytes(flash.begin() + 0x10, flash.begin() + 0x1A), Text("region one"));

  Bytes map = b.Map(0x123456789ABCull);
  ASSERT_EQ(map.size(), 28u + 2 * 90);
  EXPECT_EQ(Bytes(map.begin(), map.begin() + 4), Text("QFDM"));
  FlashMapHeader h;
  std::memcpy(&h, map.data(), sizeof(h));
  EXPECT_EQ(+h.EntriesEnd, 28u + 180);
  EXPECT_EQ(+h.EntriesStart, 28u);
  EXPECT_EQ(+h.EntrySize, 90u);
  EXPECT_EQ(+h.HashKind, 0);
  EXPECT_EQ(+h.FlashBase, 0x123456789ABCull);
  EXPECT_EQ(HeaderSum(map.data()), 0);

  FlashMapEntry e;
  std::memcpy(&e, map.data() + 28, sizeof(e));
  EXPECT_TRUE(sim::SameGuid(e.RegionType, SomeType));
  EXPECT_EQ(+e.Offset, 0x10u);
  EXPECT_EQ(+e.Size, 10u);
  EXPECT_EQ(+e.Attributes, 0x80000004u);
  EXPECT_EQ(Bytes(e.Hash, e.Hash + 32), sim::Sha256(Text("region one")));
  EXPECT_EQ(map[28 + 84], 0) << "the first entry has no tail";

  // The second entry starts at 28 + 90 = 118; a step of 84, the length without a tail, would land
  // in the first entry's tail.
  std::memcpy(&e, map.data() + 28 + 90, sizeof(e));
  EXPECT_TRUE(sim::SameGuid(e.RegionType, BoardRecordRegionType));
  BoardRecordId id;
  std::memcpy(&id, e.RegionId, sizeof(id));
  EXPECT_EQ(+id.BoardId, 7);
  EXPECT_EQ(+id.RecordId, 0xFFFF);
  EXPECT_EQ(+id.Flags, 0x8000);
  // From offset 202 to the end at 208 only six of the seven tail bytes fit.
  EXPECT_EQ(Bytes(map.begin() + 28 + 90 + 84, map.end()), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(FlashMapBuilder, ChecksumAndGeometryAsAsked) {
  sim::FlashMapBuilder b;
  b.Region(SomeType, 0, Text("x"));
  b.checksumError = 0x10;
  EXPECT_EQ(HeaderSum(b.Map(0).data()), 0x10);
  b.fixChecksum = false;
  b.reserved = {1, 2, 3};
  Bytes map = b.Map(0);
  EXPECT_EQ(Bytes(map.begin() + 17, map.begin() + 20), (Bytes{1, 2, 3}));

  // A map that ends inside its entry is as long as EntriesEnd says.
  b.entriesEnd = 50;
  // 28 bytes of header and the first 22 of the 84-byte entry.
  EXPECT_EQ(b.Map(0).size(), 50u);
  b.entriesEnd = 10;
  // An end inside the header does not shorten it: all 28 bytes are still written.
  EXPECT_EQ(b.Map(0).size(), 28u);
  // EntrySize 0: every entry lands on the same place, none has bytes.
  b.entriesEnd.reset();
  b.entrySize = 0;
  EXPECT_EQ(b.Map(0).size(), 28u);
}

TEST(FlashMapBuilder, PublishedInExactMemoryAndTheToken) {
  sim::Simulator sim;
  sim::FlashMapBuilder b;
  b.Region(SomeType, 0x20, Text("abc"));
  sim::PublishedFlashMap published = sim::PublishFlashMap(sim, b);
  // No flashSize was set, so the flash ends with its last region: 0x20 + 3.
  EXPECT_EQ(published.flashSize, 0x23u);
  EXPECT_EQ(published.mapSize, 28u + 84);
  EXPECT_EQ(+published.Header().FlashBase, published.FlashAddress());
  EXPECT_EQ(+published.EntryAt(0).Offset, 0x20u);
  // The range runs from offset 0x20 up to 0x23, exactly the end. One byte more or a start before
  // the flash falls outside, while an empty range at the end still counts as inside.
  EXPECT_TRUE(published.InFlash(published.flash + 0x20, 3));
  EXPECT_FALSE(published.InFlash(published.flash + 0x20, 4));
  EXPECT_FALSE(published.InFlash(published.flash - 1, 1));
  EXPECT_TRUE(published.InFlash(published.flash + 0x23, 0));
  sim::ConfigDatabase *db = sim::ConfigDatabase::Of(sim);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Value(FlashMapTokenSpace, FlashMapHeaderToken), published.MapAddress());
  published.Header().FlashBase = 5;
  published.FixChecksum();
  EXPECT_EQ(HeaderSum(published.map), 0);
  sim::SetFlashMapAddress(sim, 0);
  EXPECT_EQ(db->Value(FlashMapTokenSpace, FlashMapHeaderToken), 0u);
}

// --- BoardIdProtocol ------------------------------------------------------------------

TEST(BoardIdModel, AnswersForTheLatestModelWhereverInstalled) {
  sim::Simulator sim;
  // GetBoardId takes no interface pointer, so the call itself cannot say which model is meant;
  // that is why first is only asked before second exists.
  sim::BoardIdModel &first = sim::InstallBoardId(sim, 3);
  EXPECT_EQ(sim.ProtocolOn(first.handle, BoardIdProtocolGuid), first.Protocol());
  EXPECT_EQ(first.Protocol()->GetBoardId(), 3);
  EXPECT_EQ(first.calls, 1u);
  sim::BoardIdModel &second = sim::NewBoardId(sim, 9);
  sim::SmmModel &smm = sim::InstallSmm(sim);
  // second goes into the SMM protocol database only; its answer of 9 shows that the place of
  // installation does not matter.
  smm.InstallProtocol(nullptr, BoardIdProtocolGuid, second.Protocol());
  EXPECT_EQ(second.Protocol()->GetBoardId(), 9);
  EXPECT_EQ(sim.CountCalls("BoardId.GetBoardId"), 2u);
  // The member has no status: a failing call answers 0, no board.
  sim.FailService("BoardId.GetBoardId", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(second.Protocol()->GetBoardId(), 0);
  EXPECT_EQ(second.Protocol()->GetBoardId(), 9);
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

}  // namespace
