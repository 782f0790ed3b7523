// The launcher's flash map, version region and hash protocol, on the host:
// its SHA-256 against the standard's examples and against OpenSSL, the story
// lines, and the map it publishes read by the driver's own lookups in the
// simulator, so that the layouts written independently for the launcher and
// for the driver meet before QEMU does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "services/FirmwareVersion.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/Testing.h"
#include "vmtest/launcher/Sha256.h"
#include "vmtest/launcher/StoryConfig.h"
#include "vmtest/launcher/VersionFlash.h"

namespace {

using sim::Bytes;

// Two digits a byte, high half first, so 0xBA gives "ba" as published digests are written.
std::string Hex(const UINT8 *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; i++) text += std::string{digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return text;
}

std::string Digest(const std::string &message) {
  UINT8 digest[Sha256DigestSize];
  Sha256(message.data(), message.size(), digest);
  return Hex(digest, sizeof(digest));
}

// The 56-byte message leaves no room for the padding's marker and length in its own block. The
// million letters fill exactly 15625 blocks, so there the padding is a block by itself.
TEST(LauncherSha256, StandardExamples) {
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Digest(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The fixed seed gives the same messages on every run, so a failing length can be reproduced.
TEST(LauncherSha256, EveryTailLengthAgainstOpenSsl) {
  // Lengths around one and two blocks decide whether the padding takes a block of its own.
  std::mt19937 random(27);
  // A length of 55 is the last whose marker byte and 8-byte length still fit in one block (55 + 1
  // + 8 = 64); 56 needs a second. Running to 300 meets each remainder modulo 64 at least four
  // times.
  for (size_t size = 0; size <= 300; size++) {
    Bytes message(size);
    for (UINT8 &b : message) b = static_cast<UINT8>(random());
    UINT8 digest[Sha256DigestSize];
    Sha256(message.data(), message.size(), digest);
    EXPECT_EQ(Bytes(digest, digest + sizeof(digest)), sim::Sha256(message)) << size << " bytes";
  }
}

// A refused line must leave the defaults in place and count once as unknown. Empty texts are
// accepted as long as both separators are there, while forty characters are one too many for a
// 40-byte field with its terminator.
TEST(LauncherStory, VersionLines) {
  struct Row {
    std::string text;
    bool region;
    bool broken;
    std::string bios, board, core;
    UINTN unknown;
  };
  const std::string forty(40, 'x');
  const Row rows[] = {
      {"version=BIOS 1.0|K27|CORE 5\n", true, false, "BIOS 1.0", "K27", "CORE 5", 0},
      {"version=||\nversionhash=bad\n", true, true, "", "", "", 0},
      {"version=A|B\n", false, false, "", "", "", 1},      // two texts
      {"version=A|B|C|D\n", false, false, "", "", "", 1},  // four
      {"version=" + forty + "|B|C\n", false, false, "", "", "", 1},
      {"versionhash=maybe\n", false, false, "", "", "", 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    // A fresh configuration for each row, because parsing applies lines over the current values
    // and would otherwise carry one row's result into the next.
    StoryConfig config;
    StoryConfigDefaults(&config);
    StoryConfigParse(&config, row.text.data(), row.text.size());
    EXPECT_EQ(config.VersionRegion, row.region);
    EXPECT_EQ(config.VersionHashBroken, row.broken);
    EXPECT_EQ(config.UnknownKeys, row.unknown);
    // The refused rows have no texts to compare.
    if (!row.region) continue;
    EXPECT_EQ(std::string(config.VersionTexts[0]), row.bios);
    EXPECT_EQ(std::string(config.VersionTexts[1]), row.board);
    EXPECT_EQ(std::string(config.VersionTexts[2]), row.core);
  }
}

// Joins the two sides: the launcher's code publishes into the simulator's boot services, and the
// driver's lookup then finds the map through the address set there. Tests call Publish before
// Text.
class LauncherVersionFlash : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    sim::AttachServiceTables(sim);
    // The record is a global, so call counts from an earlier test would otherwise add to this
    // one's.
    TheVersionFlash = {};
    StoryConfigDefaults(&config);
  }
  // Returns nothing because the ASSERT macros can only leave a void function.
  void Publish(const std::string &lines) {
    StoryConfigParse(&config, lines.data(), lines.size());
    ASSERT_TRUE(config.VersionRegion);
    ASSERT_EQ(VersionFlashPublish(sim.BootServices(), &config), EFI_SUCCESS);
    // VersionFlashPublish keeps both buffers allocated for the map's readers, so the fixture
    // claims them for the test.
    sim.MarkTestOwned(TheVersionFlash.Map);
    sim.MarkTestOwned(TheVersionFlash.Region);
    // Possible only now, as the map's address is not known before the allocation.
    sim::SetFlashMapAddress(sim, reinterpret_cast<UINT64>(TheVersionFlash.Map));
  }
  // The driver's answer for one kind.
  EFI_STATUS Text(INT32 kind, std::u16string *text) {
    CHAR16 buffer[64];
    UINTN size = 64;
    EFI_STATUS status = GetFirmwareVersionText(kind, &size, buffer);
    // On an error the buffer is not read and the caller's string keeps its former value.
    if (!EFI_ERROR(status)) *text = buffer;
    return status;
  }
  StoryConfig config;
};

// The three texts differ from each other, so a swapped offset would show. The date's stored bytes
// 24 06 15 come back as month, day and year.
TEST_F(LauncherVersionFlash, TheDriverReadsEveryText) {
  Publish("version=Q35 BIOS 2.04|QEMU-Q35-BOARD|CORE 5.32\n");
  std::u16string text;
  ASSERT_EQ(Text(FirmwareBiosVersion, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Q35 BIOS 2.04");
  ASSERT_EQ(Text(FirmwareBoardId, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"QEMU-Q35-BOARD");
  ASSERT_EQ(Text(FirmwareCoreVersion, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"CORE 5.32");
  ASSERT_EQ(Text(FirmwareBuildDate, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"06/15/2024");
  ASSERT_EQ(Text(FirmwareBuildTime, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"10:20:30");
  // Each lookup hashed the region through the launcher's protocol.
  EXPECT_GE(TheVersionFlash.HashCalls, 5u);
  EXPECT_EQ(TheVersionFlash.Refused, 0u);
  // One handle in all means that no other hash protocol could have answered the lookups.
  EXPECT_EQ(sim.HandlesWith(EFI_HASH_PROTOCOL_GUID).size(), 1u);
}

// The texts are valid and only the digest is wrong, so the lookups must fail on the comparison.
TEST_F(LauncherVersionFlash, ABrokenDigestHidesTheRegion) {
  Publish("version=A|B|C\nversionhash=bad\n");
  std::u16string text;
  for (INT32 kind : {FirmwareBiosVersion, FirmwareBoardId, FirmwareCoreVersion}) {
    EXPECT_EQ(Text(kind, &text), EFI_NOT_FOUND) << kind;
  }
  // Shows that each lookup got as far as hashing; a map that was not found at all would also give
  // EFI_NOT_FOUND, but with no calls.
  EXPECT_GE(TheVersionFlash.HashCalls, 3u);
}

// Calls the installed interface directly, since the driver's lookups do not exercise the refusals.
TEST_F(LauncherVersionFlash, HashProtocolRefusesWhatItDoesNotDo) {
  Publish("version=A|B|C\n");
  EFI_HASH_PROTOCOL *hash = static_cast<EFI_HASH_PROTOCOL *>(
      sim.ProtocolOn(sim.HandlesWith(EFI_HASH_PROTOCOL_GUID)[0], EFI_HASH_PROTOCOL_GUID));
  const EFI_GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINTN size = 0;
  EXPECT_EQ(hash->GetHashSize(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(hash->GetHashSize(hash, &other, &size), EFI_UNSUPPORTED);
  UINT8 digest[32];
  EFI_HASH_OUTPUT output;
  output.Digest = digest;
  const UINT8 message[3] = {'a', 'b', 'c'};
  EXPECT_EQ(hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, TRUE, message, 3, &output), EFI_UNSUPPORTED);
  EXPECT_EQ(hash->Hash(hash, &other, FALSE, message, 3, &output), EFI_UNSUPPORTED);
  // A null message is an error here only because its size is 3.
  EXPECT_EQ(hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, FALSE, nullptr, 3, &output), EFI_INVALID_PARAMETER);
  ASSERT_EQ(hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA256_GUID, FALSE, message, 3, &output), EFI_SUCCESS);
  // The refused calls wrote no digest, so these bytes come from the one accepted call.
  EXPECT_EQ(Hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One refusal from GetHashSize for the other algorithm and three from Hash: Extend, the other
  // algorithm and the null message. The two successes add nothing.
  EXPECT_EQ(TheVersionFlash.Refused, 4u);
}

}  // namespace
