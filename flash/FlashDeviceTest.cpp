// Flash part identification: the walk over the catalogue, the records built
// from its values, the parallel identify sequences on simulated parts, the
// SPI JEDEC ID and SFDP probes, POST code 0x41 before each SPI probe, and
// the pointer registration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/FlashDevice.h"
#include "flash/FlashTesting.h"
#include "flash/SpiRegionMap.h"
#include "services/PointerConversion.h"
#include "sim/FlashCatalog.h"
#include "sim/ParallelFlash.h"
#include "sim/PointerConversion.h"
#include "sim/SpiFlash.h"

namespace {

using simhw::Access;
using simhw::Space;

// A JEDEC parallel part (type 0) and a single-address identify part (type 1).
constexpr uint64_t JedecBase = 0x80000000;
// The two command addresses differ, so exchanging them gives an unlock sequence the part does not
// accept. ParallelPartsCompareTheLow16BitsOnly relies on that for its case with wrong command
// addresses.
constexpr uint64_t JedecCommand1 = JedecBase + 0x5555;
constexpr uint64_t JedecCommand2 = JedecBase + 0x2AAA;
constexpr uint16_t JedecId = 0x22DA;
constexpr uint64_t IdentifyBase = 0x90000000;
constexpr uint16_t IdentifyId = 0x8889;

// The SPI part behind the SPI flash access protocol.
const sim::Bytes SpiJedecId = {0xEF, 0x40, 0x18};
constexpr uint32_t SpiDeviceId = 0x001840EF;  // the three bytes, manufacturer first, as a UINT32

// Builds a complete entry, texts included, so that LoadFlashDevice goes on to probe it. The config
// gives blocks of 0x100 x 256 bytes = 64 KiB, and 16 of them make 1 MiB, size code 4.
sim::FlashCatalogEntry ParallelEntry(uint8_t type, uint32_t deviceId, uint64_t id, uint64_t c1, uint64_t c2) {
  return {sim::FlashConfigBytes(type, deviceId, 0x5A5A0001, 0x100, 16), sim::ParallelBlockBytes(id, c1, c2),
          sim::TextBytes("Vendor"), sim::TextBytes("Parallel part")};
}
sim::FlashCatalogEntry JedecEntry(uint32_t deviceId) {
  return ParallelEntry(0, deviceId, JedecBase, JedecCommand1, JedecCommand2);
}
// The type 1 probe uses IdAddress alone. The two command addresses repeat the base just to fill
// the block up to the 28 bytes that LoadFlashDevice demands before it probes a parallel entry.
sim::FlashCatalogEntry IdentifyEntry(uint32_t deviceId) {
  return ParallelEntry(1, deviceId, IdentifyBase, IdentifyBase, IdentifyBase);
}
using flashtest::SpiEntry;

// The defaults describe a part that ReadSfdpGeometry accepts: 0xE5 has 01 in bits 1-0, and the
// opcode is not 0xFF. The length stated in the header and the table data are separate, so a length
// below 2 still gets two double words of data behind it.
sim::Bytes Sfdp(uint32_t density, uint8_t first = 0xE5, uint8_t opcode = 0x20, uint8_t length = 9) {
  sim::SfdpLayout layout;
  layout.tableLength = length;
  layout.table = sim::BasicFlashTable(first, opcode, density, length < 2 ? 2 : length);
  return sim::BuildSfdp(layout);
}

// Adds the SPI set-up and queries on the call log to the shared fixture. Tests that need a fresh
// database for each case build their own simulator instead, and return to the fixture's one with
// flashtest::BackTo.
class FlashDeviceTest : public flashtest::FlashTest {
 protected:
  // The SPI flash access protocol installed and found as the region map
  // finds it.
  sim::SpiFlashAccessModel &InstallSpi() {
    sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(sim);
    spi.jedecId = SpiJedecId;
    spi.sfdp = Sfdp(0x07FFFFFF);
    // Has to follow the installation, because this is the step that looks the protocol up;
    // ProbeSpiFlash then takes it from SpiRegionMap. A test may still change the ID or the SFDP
    // bytes through the returned reference afterwards, since the model is asked at probe time.
    PrepareSpiRuntimeAccess();
    return spi;
  }
  // Tokens whose FlashDeviceConfig was asked for, in order.
  std::vector<UINTN> Tried() const {
    std::vector<UINTN> tokens;
    // LoadFlashDevice starts by asking for the size of the config value, once per entry, so these
    // calls trace the walk. The sizes of the blocks and texts are asked for in other token spaces,
    // and comparing the GUID at the start of the arguments leaves them out.
    const std::string space = sim::GuidText(FlashDeviceTokenSpace) + " ";
    for (const sim::Call &c : sim.Calls()) {
      if (c.service == "Pcd.GetSize" && c.args.rfind(space, 0) == 0) {
        // The token follows the GUID and the blank in the logged arguments, written in
        // hexadecimal.
        tokens.push_back(std::stoull(c.args.substr(space.size()), nullptr, 16));
      }
    }
    return tokens;
  }
  uint64_t LastToken() const { return db.Value(FlashDeviceTokenSpace, LastFlashDeviceToken); }
  size_t LastTokenWrites() const { return sim.CountCalls("Pcd.Set32", "CBDEF572-719D-426E-8A43-75AE913CFFB2"); }
};

// --- Parallel parts -------------------------------------------------------------------

TEST_F(FlashDeviceTest, JedecProbeIsFourByteStoresAndOneWordRead) {
  sim::ParallelFlashModel part(sim::ParallelFlashModel::Kind::JedecThreeAddress, JedecBase, 0x10000, JedecId, JedecBase,
                               JedecCommand1, JedecCommand2);
  sim::PutFlashDevice(db, 0x100, JedecEntry(JedecId));
  UINTN token = 0x100;
  // Drops what the set-up may have logged, so that the exact comparison below sees the accesses of
  // this one load and nothing else.
  simhw::ClearLog();
  ASSERT_NE(LoadFlashDevice(&token), nullptr);
  // Addresses, widths, values and order are all compared. The stores are single bytes and the ID
  // is read as one 16-bit word, so an extra, merged or reordered access makes the vectors differ.
  const std::vector<Access> expected = {
      {Space::Mmio, true, JedecCommand1, 1, 0xAA}, {Space::Mmio, true, JedecCommand2, 1, 0x55},
      {Space::Mmio, true, JedecCommand1, 1, 0x90}, {Space::Mmio, false, JedecBase, 2, JedecId},
      {Space::Mmio, true, JedecCommand1, 1, 0xF0},
  };
  EXPECT_EQ(simhw::Log(), expected);
  EXPECT_EQ(part.idAnswers, 1u);
  EXPECT_FALSE(part.idMode) << "the part is back in read mode";
  // LoadFlashDevice must leave the caller's token alone: SelectFlashDevice continues the walk from
  // it and later writes it back as the remembered one.
  EXPECT_EQ(token, 0x100u);
  EXPECT_EQ(CurrentFlashDevice, &TheFlashDeviceRecord);
}

TEST_F(FlashDeviceTest, IdentifyCommandProbeIsTwoStoresAroundOneWordRead) {
  sim::ParallelFlashModel part(sim::ParallelFlashModel::Kind::IdentifyCommand, IdentifyBase, 0x10000, IdentifyId,
                               IdentifyBase);
  sim::PutFlashDevice(db, 0x100, IdentifyEntry(IdentifyId));
  UINTN token = 0x100;
  simhw::ClearLog();
  ASSERT_NE(LoadFlashDevice(&token), nullptr);
  // One address serves both as the command address and as the place the ID is read from. The
  // closing 0xFF takes the part out of ID mode, which the idMode check after the comparison
  // confirms.
  const std::vector<Access> expected = {{Space::Mmio, true, IdentifyBase, 1, 0x90},
                                        {Space::Mmio, false, IdentifyBase, 2, IdentifyId},
                                        {Space::Mmio, true, IdentifyBase, 1, 0xFF}};
  EXPECT_EQ(simhw::Log(), expected);
  EXPECT_FALSE(part.idMode);
}

TEST_F(FlashDeviceTest, ParallelPartsCompareTheLow16BitsOnly) {
  struct Case {
    const char *name;
    uint8_t type;
    uint32_t deviceId;
    bool commandsMatch;  // the catalogue's command addresses are the part's
    EFI_STATUS status;
  };
  // The UINT16 cast in the probes cuts 0xABCD22DA to 0x22DA, which matches. The mismatches differ
  // in a single low bit: 0x22DB against 0x22DA, and 0x8889 ^ 0x0100 = 0x8989 against 0x8889.
  const Case cases[] = {
      {"type 0, the ID word", 0, JedecId, true, EFI_SUCCESS},
      {"type 0, anything in the high 16 bits", 0, 0xABCD0000u | JedecId, true, EFI_SUCCESS},
      {"type 0, another ID word", 0, 0xABCD0000u | (JedecId + 1), true, EFI_UNSUPPORTED},
      // The part never enters ID mode and reads as erased flash.
      {"type 0, wrong command addresses", 0, JedecId, false, EFI_UNSUPPORTED},
      {"type 1, the ID word", 1, 0xFFFF0000u | IdentifyId, true, EFI_SUCCESS},
      {"type 1, another ID word", 1, IdentifyId ^ 0x0100, true, EFI_UNSUPPORTED},
      {"type 2 is never identified", 2, JedecId, true, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both parts are present in each case, at their own bases. A probe that picked the wrong
    // sequence would therefore meet a live part, and the type 2 case can show that neither of them
    // saw a store.
    sim::ParallelFlashModel jedec(sim::ParallelFlashModel::Kind::JedecThreeAddress, JedecBase, 0x10000, JedecId,
                                  JedecBase, JedecCommand1, JedecCommand2);
    sim::ParallelFlashModel identify(sim::ParallelFlashModel::Kind::IdentifyCommand, IdentifyBase, 0x10000, IdentifyId,
                                     IdentifyBase);
    sim::FlashCatalogEntry entry = c.type == 1 ? IdentifyEntry(c.deviceId) : JedecEntry(c.deviceId);
    // The entry helpers fix the type at 0 or 1. Replacing the config afterwards lets the type 2
    // case reuse the JEDEC entry with its complete block, so that only the type keeps it from
    // being identified.
    entry.config = sim::FlashConfigBytes(c.type, c.deviceId);
    // With the addresses exchanged, 0xAA goes to the second command address and 0x55 to the first,
    // and the word read back is not the ID.
    if (!c.commandsMatch) entry.block = sim::ParallelBlockBytes(JedecBase, JedecCommand2, JedecCommand1);
    sim::PutFlashDevice(db, 0x100, entry);
    UINTN token = 0x100;
    FlashDeviceDescription *found = LoadFlashDevice(&token);
    // LoadFlashDevice reduces the outcome to a pointer or null. Because the record stays current
    // after a failed probe too, probing once more here brings out the exact status.
    EXPECT_EQ(ProbeCurrentFlashDevice(), c.status);
    EXPECT_EQ(found != nullptr, c.status == EFI_SUCCESS);
    EXPECT_EQ(CurrentFlashDevice, &TheFlashDeviceRecord) << "the record of the last candidate, answered or not";
    if (c.type == 2) EXPECT_TRUE(jedec.stores.empty() && identify.stores.empty()) << "no probe at all";
  }
  EXPECT_TRUE(port.writes.empty()) << "no POST code for parallel parts";
}

// --- The record -------------------------------------------------------------------

TEST_F(FlashDeviceTest, RecordOfAParallelEntry) {
  // Filled by hand and passed straight to BuildFlashDeviceRecord, without database or probe. The
  // three addresses and the config fields all differ, so a field read from the wrong offset shows
  // up.
  FlashDeviceDescription d = {};
  const sim::Bytes config = sim::FlashConfigBytes(1, 0xCAFE1234, 0x80000001, 0x100, 8);
  const sim::Bytes block = sim::ParallelBlockBytes(0x1111222233334444, 0x5555666677778888, 0x9999AAAABBBBCCCC);
  std::memcpy(d.Config, config.data(), config.size());
  std::memcpy(d.ParallelBlock, block.data(), block.size());
  std::memcpy(d.Text1, "First", 5);
  // Fills all 32 bytes without a terminating zero. The record must take the text as a block of
  // bytes, not as a C string that ends somewhere inside the buffer.
  std::memset(d.Text2, 'x', sizeof(d.Text2));
  FlashDeviceRecord r;
  // A background other than zero makes bytes that are never written tell themselves apart from
  // bytes written as 0.
  std::memset(&r, 0xAB, sizeof(r));
  ASSERT_EQ(BuildFlashDeviceRecord(&d, &r), EFI_SUCCESS);
  // The record is packed, so a field such as BlockSize at offset 77 can lie at an odd address. The
  // casts hand EXPECT_EQ a copy of the value instead of a reference to the misaligned field.
  EXPECT_EQ(static_cast<unsigned>(r.Type), 1u);
  EXPECT_EQ(static_cast<unsigned>(r.DeviceId), 0xCAFE1234u);
  EXPECT_EQ(static_cast<unsigned>(r.Attributes), 0x80000001u);
  EXPECT_EQ(static_cast<unsigned>(r.BlockSize), 0x100u);
  EXPECT_EQ(static_cast<unsigned>(r.BlockCount), 8u);
  EXPECT_EQ(static_cast<unsigned>(r.SizeCode), 3u);  // 0x100 x 8 x 256 = 0x80000
  EXPECT_EQ(static_cast<unsigned>(r.Marker), 0xFFFFu);
  EXPECT_EQ(std::memcmp(r.Text1, "First\0\0", 7), 0);
  EXPECT_EQ(std::memcmp(r.Text2, d.Text2, 32), 0);
  for (uint8_t b : r.NotSet) EXPECT_EQ(b, 0xAB) << "bytes 83 to 87 are not written";
  ASSERT_EQ(r.Block, &TheParallelFlashCommands);
  EXPECT_EQ(TheParallelFlashCommands.IdAddress, 0x1111222233334444u);
  EXPECT_EQ(TheParallelFlashCommands.CommandAddress1, 0x5555666677778888u);
  EXPECT_EQ(TheParallelFlashCommands.CommandAddress2, 0x9999AAAABBBBCCCCu);
}

TEST_F(FlashDeviceTest, RecordOfAnSpiEntryGathersTheFlags) {
  sim::SpiBlock block;
  // Twelve different bytes, 0x10 to 0x1B, so that copying Head from a neighbouring offset would be
  // noticed.
  for (size_t i = 0; i < 12; i++) block.head[i] = static_cast<uint8_t>(0x10 + i);
  // Several of these bytes carry bits outside their masks, which must be gone before the values
  // are shifted into place. What remains adds up to 0x1 + 0x4 + 0x8 + 0x30 + 0x280 + 0x400 =
  // 0x6BD.
  block.flag0 = 0xFF;              // bit 0
  block.flag1 = 0xFE;              // bit 0 clear: nothing
  block.flag2 = 0x03;              // bit 0
  block.writeGranularity = 0x81;   // bit 0
  block.idLength = 0xFB;           // bits 2-0: 3
  block.flag5 = 0x0D;              // bits 2-0: 5
  block.statusNonVolatile = 0x01;  // bit 0
  block.copied = {1, 2, 3, 4};
  block.eraseBlockSize = 0x10000;
  block.tail = {5, 6, 7, 8};
  FlashDeviceDescription d = {};
  const sim::Bytes config = sim::FlashConfigBytes(3, 0x12345678, 0, 16, 512);
  const sim::Bytes raw = sim::SpiBlockBytes(block);
  std::memcpy(d.Config, config.data(), config.size());
  std::memcpy(d.SpiBlock, raw.data(), raw.size());
  FlashDeviceRecord r = {};
  ASSERT_EQ(BuildFlashDeviceRecord(&d, &r), EFI_SUCCESS);
  ASSERT_EQ(r.Block, &TheSpiFlashGeometry);
  const SpiFlashGeometry &g = TheSpiFlashGeometry;
  EXPECT_EQ(std::memcmp(g.Head, block.head.data(), 12), 0);
  // bit 0, bit 2, bit 3, ID length 3 in bits 6-4, flag 5 = 5 in bits 9-7, bit 10.
  EXPECT_EQ(g.Flags, 0x1u | 0x4u | 0x8u | (3u << 4) | (5u << 7) | 0x400u);
  EXPECT_EQ(std::memcmp(g.Copied, block.copied.data(), 4), 0);
  EXPECT_EQ(g.DeviceSize, 0x200000u);  // 16 x 512 x 256
  // The erase block size comes from the type-specific block, here 64 KiB, and is independent of
  // the config's BlockSize of 16 x 256 bytes = 4 KiB. Building the record does not reconcile the
  // two; DeviceSize uses the config's figures alone.
  EXPECT_EQ(g.EraseBlockSize, 0x10000u);
  EXPECT_EQ(std::memcmp(g.Tail, block.tail.data(), 4), 0);
  // 0x200000 is 0x20000 doubled four times, which makes it the fifth size of the table.
  EXPECT_EQ(static_cast<unsigned>(r.SizeCode), 5u);
}

TEST_F(FlashDeviceTest, RecordArgumentsAndTypes) {
  // Both objects start zeroed, and type 0 is a valid type, so the first two failures can come from
  // the null arguments alone.
  FlashDeviceDescription d = {};
  FlashDeviceRecord r = {};
  EXPECT_EQ(BuildFlashDeviceRecord(nullptr, &r), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BuildFlashDeviceRecord(&d, nullptr), EFI_INVALID_PARAMETER);
  // The first value above FlashTypeSpi. LoadFlashDevice refuses such an entry before it builds a
  // record, so this status can be seen just by calling the builder directly.
  d.Config[0] = 4;
  EXPECT_EQ(BuildFlashDeviceRecord(&d, &r), EFI_DEVICE_ERROR);
  EXPECT_EQ(SetCurrentFlashDevice(nullptr), EFI_INVALID_PARAMETER);
  // The refused NULL has not been stored; the pointer is still NULL because no record has been set
  // in this test so far.
  EXPECT_EQ(CurrentFlashDevice, nullptr);
  EXPECT_EQ(SetCurrentFlashDevice(&r), EFI_SUCCESS);
  EXPECT_EQ(CurrentFlashDevice, &r);
}

// The sizes with code 0xFF probe the edges of the doubling: one step below the table (0x10000),
// one step above it (0x8000000), between two entries (0x30000), one byte short of an entry
// (0x1FFFF), and 0. No fixture is needed, since the function depends on its argument alone.
TEST(FlashSizeCodes, SizesOfTheTableAndNoOthers) {
  struct Case {
    UINT32 size;
    UINT8 code;
  };
  const Case cases[] = {{0x20000, 1},    {0x40000, 2},      {0x80000, 3},       {0x100000, 4},
                        {0x200000, 5},   {0x400000, 6},     {0x800000, 7},      {0x1000000, 8},
                        {0x2000000, 9},  {0x4000000, 10},   {0, 0xFF},          {0x10000, 0xFF},
                        {0x30000, 0xFF}, {0x8000000, 0xFF}, {0x80000000, 0xFF}, {0x1FFFF, 0xFF}};
  for (const Case &c : cases) EXPECT_EQ(FlashSizeCode(c.size), c.code) << std::hex << c.size;
}

// Values longer than their raw buffers are cut at the buffer's size; shorter
// ones leave the rest of the buffer zero, not the previous candidate's bytes.
TEST_F(FlashDeviceTest, CatalogueValuesCopiedUpToTheirBuffers) {
  // Counts up from the seed and wraps at 256. Each of the four values gets a seed of its own, so
  // bytes that land in the wrong buffer differ from the expected ones.
  auto pattern = [](size_t size, uint8_t seed) {
    sim::Bytes bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
  };
  struct Case {
    const char *name;
    uint8_t type;
    size_t configSize, blockSize, text1Size, text2Size;
  };
  // The order of the cases matters, because TheFlashDeviceDescription keeps its contents from one
  // to the next. The long values first fill the buffers; a 3-byte block must then leave 29 zero
  // bytes in the 32-byte parallel buffer, not what the 100-byte block put there.
  const Case cases[] = {
      {"every value longer than its buffer, type 0", 0, 40, 100, 50, 33},
      {"every value longer than its buffer, type 3", 3, 17, 65, 200, 32},
      {"short values after long ones, type 0", 0, 5, 3, 1, 0},
      {"short values after long ones, type 3", 3, 1, 10, 31, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Bytes config = pattern(c.configSize, 0x40);
    // The pattern would put 0x40 here, a type above 3, and LoadFlashDevice would return before it
    // copied the block and the texts.
    config[0] = c.type;
    const sim::Bytes block = pattern(c.blockSize, 0x80), text1 = pattern(c.text1Size, 0xC0),
                     text2 = pattern(c.text2Size, 0x20);
    sim::PutFlashDevice(db, 0x100, {config, block, text1, text2});
    UINTN token = 0x100;
    // The result is of no interest. Complete entries are probed and short ones are not, but the
    // buffers checked below are filled before that decision.
    LoadFlashDevice(&token);
    const FlashDeviceDescription &d = TheFlashDeviceDescription;
    // Builds the expected buffer by the same rule as CopyValue: zeros first, then as much of the
    // value as fits. The test for an empty value keeps memcpy from being called with the data
    // pointer of an empty vector, which may be null.
    auto expect = [](const uint8_t *buffer, size_t size, const sim::Bytes &value) {
      sim::Bytes want(size, 0);
      if (!value.empty()) std::memcpy(want.data(), value.data(), std::min(size, value.size()));
      EXPECT_EQ(sim::Bytes(buffer, buffer + size), want);
    };
    expect(d.Config, sizeof(d.Config), config);
    // Only the buffer that belongs to the entry's type is compared, as a load does not touch the
    // other one.
    expect(c.type == 3 ? d.SpiBlock : d.ParallelBlock, c.type == 3 ? sizeof(d.SpiBlock) : sizeof(d.ParallelBlock),
           block);
    expect(d.Text1, sizeof(d.Text1), text1);
    expect(d.Text2, sizeof(d.Text2), text2);
    // The record is built for short entries as well, so its texts must match even where the entry
    // was not probed.
    expect(TheFlashDeviceRecord.Text1, 32, text1);
    expect(TheFlashDeviceRecord.Text2, 32, text2);
  }
}

// --- The walk over the catalogue ----------------------------------------------------------

TEST_F(FlashDeviceTest, WalkOverTheCatalogue) {
  // Tokens in the database's order: 0x100 (a JEDEC part that is not there),
  // 0x200 (the JEDEC part that is), 0x300 (an SPI part that is), 0x350 (an
  // SPI part that is not), the generic entry, LastFlashDeviceToken,
  // 0x40000000 (the identify part that is).
  struct Case {
    const char *name;
    UINT32 last;  // LastFlashDeviceToken before the start
    std::vector<UINTN> remove;
    std::vector<UINTN> tried;
    UINT32 written;
    bool found;
  };
  const Case cases[] = {
      {"no remembered token: the first part that answers", 0, {}, {0x100, 0x200}, 0x200, true},
      {"the remembered token first, and only it", 0x300, {}, {0x300}, 0x300, true},
      // Tokens before the remembered one are not tried again at this start.
      {"the walk goes on from the remembered token", 0x350, {}, {0x350, 0x40000000}, 0x40000000, true},
      // LastFlashDeviceToken and the generic entry are no catalogue entries:
      // the walk passes over both wherever they lie.
      {"both unwanted tokens passed over", 0, {0x200, 0x300}, {0x100, 0x350, 0x40000000}, 0x40000000, true},
      {"nothing answers: the fallback, and its token written",
       0,
       {0x200, 0x300, 0x40000000},
       {0x100, 0x350, 0x12345678},
       0x12345678,
       true},
      // A remembered token the database does not hold is not read: the walk
      // starts at the first token.
      {"a remembered token the space does not hold: the walk from the first", 0x555, {}, {0x100, 0x200}, 0x200, true},
      {"a remembered generic entry is tried first", 0x12345678, {0x200}, {0x12345678}, 0x12345678, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    sim::ParallelFlashModel jedec(sim::ParallelFlashModel::Kind::JedecThreeAddress, JedecBase, 0x10000, JedecId,
                                  JedecBase, JedecCommand1, JedecCommand2);
    sim::ParallelFlashModel identify(sim::ParallelFlashModel::Kind::IdentifyCommand, IdentifyBase, 0x10000, IdentifyId,
                                     IdentifyBase);
    sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(s);
    spi.jedecId = SpiJedecId;
    spi.sfdp = Sfdp(0x07FFFFFF);
    PrepareSpiRuntimeAccess();
    sim::PutFlashDevice(config, 0x100, JedecEntry(0x1234));
    sim::PutFlashDevice(config, 0x200, JedecEntry(JedecId));
    sim::PutFlashDevice(config, 0x300, SpiEntry(SpiDeviceId));
    sim::PutFlashDevice(config, 0x350, SpiEntry(0xDEADBEEF));
    sim::PutFlashDevice(config, SfdpDeviceToken, SpiEntry(SfdpDeviceId));
    sim::PutLastFlashDeviceToken(config, c.last);
    sim::PutFlashDevice(config, 0x40000000, IdentifyEntry(IdentifyId));
    for (UINTN token : c.remove) config.FindSpace(&FlashDeviceTokenSpace)->tokens.erase(token);
    s.ClearCalls();

    FlashDeviceDescription *found = SelectFlashDevice();
    EXPECT_EQ(found != nullptr, c.found);
    std::vector<UINTN> tried;
    const std::string space = sim::GuidText(FlashDeviceTokenSpace) + " ";
    for (const sim::Call &call : s.Calls()) {
      if (call.service == "Pcd.GetSize" && call.args.rfind(space, 0) == 0) {
        tried.push_back(std::stoull(call.args.substr(space.size()), nullptr, 16));
      }
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(config.Value(FlashDeviceTokenSpace, LastFlashDeviceToken), c.written);
    EXPECT_EQ(s.CountCalls("Pcd.Set32"), 1u);
    EXPECT_EQ(s.CountCalls("Pcd.Get32"), 1u) << "LastFlashDeviceToken is read once";
    EXPECT_EQ(CurrentFlashDevice, &TheFlashDeviceRecord);
    flashtest::KeepTraceHandle(s);
    EXPECT_TRUE(sim::DriverLeakedNothing(s));
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  }
  flashtest::BackTo(sim);
}

// A value shorter than its stored layout, also one whose size the database
// fails to tell (read as 0), describes no part: the entry is loaded but not
// probed, so nothing is stored to or read from the addresses its missing
// bytes would give. Each part is there and answers its whole entry.
TEST_F(FlashDeviceTest, ShortValuesAreNotProbed) {
  struct Case {
    const char *name;
    uint8_t type;
    size_t configSize, blockSize;  // 0: as built
    const char *failingMember;     // the first call of it fails
  };
  // Each short value misses its limit by one byte: 15 of 16, 27 of 28, 39 of 40. The two whole
  // entries show that the same parts do answer, so silence in the other cases comes from the
  // length check.
  const Case cases[] = {
      {"type 0, whole", 0, 0, 0, nullptr},
      {"type 0, the config's size unknown", 0, 0, 0, "Pcd.GetSize"},
      {"type 0, a config of 15 bytes", 0, 15, 0, nullptr},
      {"type 0, a block of 27 bytes", 0, 0, 27, nullptr},
      {"type 3, whole", 3, 0, 0, nullptr},
      {"type 3, the config's size unknown", 3, 0, 0, "Pcd.GetSize"},
      {"type 3, a block of 39 bytes", 3, 0, 39, nullptr},
  };
  sim::SpiFlashAccessModel &spi = InstallSpi();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ParallelFlashModel part(sim::ParallelFlashModel::Kind::JedecThreeAddress, JedecBase, 0x10000, JedecId,
                                 JedecBase, JedecCommand1, JedecCommand2);
    sim::FlashCatalogEntry entry = c.type == 0 ? JedecEntry(JedecId) : SpiEntry(SpiDeviceId);
    if (c.configSize != 0) entry.config->resize(c.configSize);
    if (c.blockSize != 0) entry.block->resize(c.blockSize);
    sim::PutFlashDevice(db, 0x100, entry);
    // All cases share the fixture's simulator here, so the traces of the previous one have to be
    // cleared before anything is counted.
    spi.calls.clear();
    port.writes.clear();
    simhw::ClearLog();
    // The first Pcd.GetSize call of a load asks for the config's size, so that is the one that
    // fails. With a size of 0 no byte is copied and Config[0] stays 0, which means that even the
    // type 3 entry is carried on as type 0.
    if (c.failingMember != nullptr) sim.FailService(c.failingMember, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
    UINTN token = 0x100;
    const bool whole = c.configSize == 0 && c.blockSize == 0 && c.failingMember == nullptr;
    EXPECT_EQ(LoadFlashDevice(&token) != nullptr, whole);
    // Removes the planned failure before the next case loads its entry.
    sim.ClearFaults();
    size_t stores = 0;
    // Counts loads as well as stores: any access to memory-mapped space counts as a probe.
    for (const Access &a : simhw::Log()) stores += a.space == Space::Mmio;
    if (whole) {
      // The sum covers both types. A parallel probe makes five bus accesses and no SPI call, and
      // the JEDEC ID probe makes one SPI call and no bus access.
      EXPECT_GT(stores + spi.calls.size(), 0u) << "probed";
      continue;
    }
    EXPECT_EQ(stores, 0u) << "no access to the memory bus";
    EXPECT_TRUE(spi.calls.empty()) << "no SPI probe";
    EXPECT_TRUE(port.writes.empty()) << "no POST code";
    EXPECT_EQ(CurrentFlashDevice, &TheFlashDeviceRecord) << "recorded as the last candidate";
  }
}

TEST_F(FlashDeviceTest, EntriesPassedOverSilently) {
  sim::SpiFlashAccessModel &spi = InstallSpi();
  // The config is present, so the walk meets this entry; LoadFlashDevice gives it up when the
  // lookup of its block returns null.
  sim::FlashCatalogEntry noBlock = SpiEntry(SpiDeviceId);
  noBlock.block.reset();
  sim::FlashCatalogEntry noConfig = SpiEntry(SpiDeviceId);
  noConfig.config.reset();
  sim::FlashCatalogEntry emptyConfig = SpiEntry(SpiDeviceId);
  emptyConfig.config = sim::Bytes{};
  sim::FlashCatalogEntry typeFour = SpiEntry(SpiDeviceId);
  (*typeFour.config)[0] = 4;
  sim::PutFlashDevice(db, 0x10, noBlock);
  sim::PutFlashDevice(db, 0x20, noConfig);  // not in the space at all: the walk never sees it
  sim::PutFlashDevice(db, 0x30, emptyConfig);
  sim::PutFlashDevice(db, 0x40, typeFour);
  sim::PutFlashDevice(db, 0x50, SpiEntry(SpiDeviceId));
  sim::PutLastFlashDeviceToken(db, 0);
  EXPECT_EQ(FlashDeviceStartup(), EFI_SUCCESS);
  // 0x10 stops at the missing block, 0x30 has no config bytes, 0x40 is refused for its type and
  // 0x50 answers. None of the failures ends the walk or changes the status of the start-up.
  EXPECT_EQ(Tried(), (std::vector<UINTN>{0x10, 0x30, 0x40, 0x50}));
  EXPECT_EQ(LastToken(), 0x50u);
  EXPECT_EQ(spi.Count("ReadJedecId"), 1u) << "only the complete entry is probed";
}

TEST_F(FlashDeviceTest, OnlyLastFlashDeviceTokenAndTheGenericEntry) {
  // A catalogue of LastFlashDeviceToken and the generic entry alone ends in
  // the fallback without probing anything else.
  sim::SpiFlashAccessModel &spi = InstallSpi();
  sim::PutFlashDevice(db, SfdpDeviceToken, SpiEntry(SfdpDeviceId));
  sim::PutLastFlashDeviceToken(db, 0);
  EXPECT_NE(SelectFlashDevice(), nullptr);
  EXPECT_EQ(spi.Count("ReadJedecId"), 0u);
  // One probe makes both reads, first the 16-byte header and then the parameter table.
  EXPECT_EQ(spi.Count("ReadSfdp"), 2u);
  EXPECT_EQ(LastToken(), SfdpDeviceToken);
}

// A database whose enumeration never ends as it should: the walk ends when
// an answer repeats (or after ConfigDbWalkLimit steps), having tried what
// it reached; a token the enumeration never reaches is not held, and is
// neither read nor written.
TEST_F(FlashDeviceTest, TheWalkEndsWhenTheEnumerationLoopsOrRepeats) {
  using Enumeration = sim::ConfigDatabase::Enumeration;
  struct Case {
    const char *name;
    Enumeration enumeration;
    std::vector<UINTN> tried;
    uint64_t written;  // LastFlashDeviceToken afterwards
  };
  const Case cases[] = {
      // Four tokens in a cycle: the answer at step 4 (LastFlashDeviceToken)
      // comes again at step 8, and the walk ends having gone round twice.
      {"after the last token, the first again",
       Enumeration::Loops,
       {0x100, 0x200, 0x300, 0x100, 0x200, 0x300},
       SfdpDeviceToken},
      // Only the first token is ever answered: LastFlashDeviceToken counts
      // as missing.
      {"each token answered with itself", Enumeration::Repeats, {0x100}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    config.AnswerLikeFirmware();
    sim::ParallelFlashModel jedec(sim::ParallelFlashModel::Kind::JedecThreeAddress, JedecBase, 0x10000, JedecId,
                                  JedecBase, JedecCommand1, JedecCommand2);
    for (UINTN token : {0x100, 0x200, 0x300}) sim::PutFlashDevice(config, token, JedecEntry(0x1234));  // absent
    sim::PutLastFlashDeviceToken(config, 0);
    config.EnumerateAs(FlashDeviceTokenSpace, c.enumeration);
    EXPECT_EQ(SelectFlashDevice(), nullptr);
    std::vector<UINTN> tried;
    const std::string space = sim::GuidText(FlashDeviceTokenSpace) + " ";
    for (const sim::Call &call : s.Calls()) {
      if (call.service == "Pcd.GetSize" && call.args.rfind(space, 0) == 0) {
        tried.push_back(std::stoull(call.args.substr(space.size()), nullptr, 16));
      }
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(config.Value(FlashDeviceTokenSpace, LastFlashDeviceToken), c.written);
    EXPECT_LE(s.CountCalls("Pcd.GetNextToken"), 64u) << "each walk ended at a repeat, far before its limit";
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  }
  flashtest::BackTo(sim);
}

TEST_F(FlashDeviceTest, FailedFallbackLeavesNullAndTheGenericTokenWritten) {
  struct Case {
    const char *name;
    bool genericEntry;
  };
  const Case cases[] = {
      {"no generic entry", false},
      {"the generic entry's part does not answer", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    sim::PutLastFlashDeviceToken(config, 0);
    sim::PutFlashDevice(config, 0x100, JedecEntry(JedecId));  // not present
    if (c.genericEntry) sim::PutFlashDevice(config, SfdpDeviceToken, SpiEntry(SfdpDeviceId));
    sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(s);
    spi.sfdp = Sfdp(0x07FFFFFF, 0xE4);  // no uniform 4 KiB erase: refused
    PrepareSpiRuntimeAccess();
    EXPECT_EQ(SelectFlashDevice(), nullptr);
    EXPECT_EQ(config.Value(FlashDeviceTokenSpace, LastFlashDeviceToken), SfdpDeviceToken);
    // The record of the last description that was loaded, or none.
    if (c.genericEntry) {
      EXPECT_EQ(CurrentFlashDevice, &TheFlashDeviceRecord);
      EXPECT_EQ(static_cast<unsigned>(CurrentFlashDevice->DeviceId), SfdpDeviceId);
    }
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  }
  flashtest::BackTo(sim);
}

// --- SPI parts ------------------------------------------------------------------------------

TEST_F(FlashDeviceTest, JedecIdComparedWhole) {
  struct Case {
    const char *name;
    uint8_t idLength;  // bits 2-0 of byte 20 of the block
    sim::Bytes partId;
    uint32_t deviceId;
    bool failRead;
    EFI_STATUS status;
  };
  // The ID bytes are stored lowest address first into a zeroed integer: EF 40 18 gives 0x001840EF,
  // and with 77 as a fourth byte 0x771840EF. A length byte of 0xFA asks for 0xFA & 7 = 2 bytes,
  // which give 0x000040EF.
  const Case cases[] = {
      {"three bytes into a zeroed double word", 3, {0xEF, 0x40, 0x18, 0x77}, 0x001840EF, false, EFI_SUCCESS},
      {"all four bytes count", 4, {0xEF, 0x40, 0x18, 0x77}, 0x001840EF, false, EFI_UNSUPPORTED},
      {"four bytes", 4, {0xEF, 0x40, 0x18, 0x77}, 0x771840EF, false, EFI_SUCCESS},
      {"another part", 3, {0xC2, 0x20, 0x18}, 0x001840EF, false, EFI_UNSUPPORTED},
      {"only bits 2-0 of the length byte", 0xFA, {0xEF, 0x40, 0x18}, 0x000040EF, false, EFI_SUCCESS},
      {"no bytes asked for: 0", 0, {0xEF}, 0, false, EFI_SUCCESS},
      // Up to seven bytes may be asked for; the first four are compared.
      {"seven bytes asked for", 7, {0xEF, 0x40, 0x18, 0x00, 0x11, 0x22, 0x33}, 0x001840EF, false, EFI_SUCCESS},
      // The read's status is not examined: the zeroed double word is compared.
      {"a failed read compares 0", 3, {0xEF, 0x40, 0x18}, 0, true, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(s);
    spi.jedecId = c.partId;
    PrepareSpiRuntimeAccess();
    sim::SpiBlock block;
    block.idLength = c.idLength;
    sim::PutFlashDevice(config, 0x100, SpiEntry(c.deviceId, block));
    if (c.failRead) s.FailService("SpiFlashAccess.ReadJedecId", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
    UINTN token = 0x100;
    FlashDeviceDescription *found = LoadFlashDevice(&token);
    EXPECT_EQ(found != nullptr, c.status == EFI_SUCCESS);
    // A single call also shows that an ordinary DeviceId does not lead to the SFDP tables.
    ASSERT_EQ(spi.calls.size(), 1u);
    EXPECT_EQ(spi.calls[0].member, "ReadJedecId");
    EXPECT_EQ(spi.calls[0].component, 0);
    EXPECT_EQ(spi.calls[0].count, c.idLength & 7u);
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  }
  flashtest::BackTo(sim);
}

TEST_F(FlashDeviceTest, NoSpiProtocolIsNotReadyAndTheWalkGoesOn) {
  sim::ParallelFlashModel identify(sim::ParallelFlashModel::Kind::IdentifyCommand, IdentifyBase, 0x10000, IdentifyId,
                                   IdentifyBase);
  PrepareSpiRuntimeAccess();  // finds nothing
  sim::PutFlashDevice(db, 0x100, SpiEntry(SpiDeviceId));
  sim::PutFlashDevice(db, 0x200, IdentifyEntry(IdentifyId));
  sim::PutLastFlashDeviceToken(db, 0);
  // The entry is loaded on its own first, since SelectFlashDevice would only show that it was
  // passed over. Its record stays current, so the next line can ask for the status behind the null
  // result.
  UINTN token = 0x100;
  EXPECT_EQ(LoadFlashDevice(&token), nullptr);
  EXPECT_EQ(ProbeCurrentFlashDevice(), EFI_NOT_READY);
  EXPECT_NE(SelectFlashDevice(), nullptr);
  EXPECT_EQ(LastToken(), 0x200u);
}

// POST code 0x41 goes out before every SPI probe, and only before those.
TEST_F(FlashDeviceTest, PostCode41BeforeEachSpiProbe) {
  sim::SpiFlashAccessModel &spi = InstallSpi();
  // Neither this ID nor the one at 0x300 belongs to the part, so the walk runs through the whole
  // catalogue and ends in the fallback. The parallel entry between the two must not add a code.
  sim::PutFlashDevice(db, 0x100, SpiEntry(0xAAAAAAAA));
  sim::PutFlashDevice(db, 0x200, JedecEntry(0x1111));
  sim::PutFlashDevice(db, 0x300, SpiEntry(0xBBBBBBBB));
  sim::PutFlashDevice(db, SfdpDeviceToken, SpiEntry(SfdpDeviceId));
  sim::PutLastFlashDeviceToken(db, 0);
  sim.ClearCalls();
  EXPECT_NE(SelectFlashDevice(), nullptr);
  ASSERT_EQ(port.writes.size(), 3u) << "two JEDEC ID probes and the SFDP probe";
  // Each code precedes the probe's first call of the protocol.
  std::vector<size_t> probes;
  // An SFDP probe calls ReadSfdp twice. Matching the arguments of the header read, address 0 and
  // 16 bytes, picks out its first call, so each probe is counted once.
  for (size_t i = 0; i < sim.Calls().size(); i++) {
    const std::string &name = sim.Calls()[i].service;
    if (name == "SpiFlashAccess.ReadJedecId" ||
        (name == "SpiFlashAccess.ReadSfdp" && sim.Calls()[i].args == "0x0 16")) {
      probes.push_back(i);
    }
  }
  ASSERT_EQ(probes.size(), 3u) << sim.CallLogText();
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(port.writes[i].width, 2);
    EXPECT_EQ(port.writes[i].value, 0x41u);
    // callsBefore is compared with positions in the call log. A value of at most probes[i] puts
    // the write ahead of that call, and a value above probes[i - 1] puts it after the previous
    // probe had begun.
    EXPECT_LE(port.writes[i].callsBefore, probes[i]);
    if (i > 0) EXPECT_GT(port.writes[i].callsBefore, probes[i - 1]);
  }
  EXPECT_EQ(cmos.bytes[0x73], 0x41);
  EXPECT_EQ(spi.Count("ReadJedecId"), 2u);
}

// --- SFDP -----------------------------------------------------------------------------------

TEST_F(FlashDeviceTest, SfdpDensitiesAndSizeCodes) {
  struct Case {
    const char *name;
    uint32_t density;
    EFI_STATUS status;
    uint32_t deviceSize;
    unsigned sizeCode;
    unsigned blockSize, blockCount;
  };
  // Two notations for the same size: 0x07FFFFFF + 1 = 0x8000000 bits and 2^27 bits are both
  // 0x1000000 bytes. Divided by 4096 that gives 4096 blocks, and the size code is 8.
  const Case cases[] = {
      {"2 MiB", 0x00FFFFFF, EFI_SUCCESS, 0x200000, 5, 16, 512},
      {"16 MiB", 0x07FFFFFF, EFI_SUCCESS, 0x1000000, 8, 16, 4096},
      {"64 MiB", 0x1FFFFFFF, EFI_SUCCESS, 0x4000000, 10, 16, 16384},
      {"the largest density below bit 31", 0x7FFFFFFF, EFI_SUCCESS, 0x10000000, 0xFF, 16, 0},
      // 2^32 bits: 512 MiB, not in the size table; 131072 blocks kept modulo 65536.
      {"bit 31 and N = 32", 0x80000020, EFI_SUCCESS, 0x20000000, 0xFF, 16, 0},
      {"bit 31 and N = 27", 0x8000001B, EFI_SUCCESS, 0x1000000, 8, 16, 4096},
      {"bit 31 and N = 34, the largest that fits", 0x80000022, EFI_SUCCESS, 0x80000000, 0xFF, 16, 0},
      {"bit 31 and N = 35 does not fit in 32 bits", 0x80000023, EFI_UNSUPPORTED, 0, 0, 0, 0},
      {"bit 31 and N = 0xFFFF", 0x8000FFFF, EFI_UNSUPPORTED, 0, 0, 0, 0},
      {"bit 31 and N = 3: one byte", 0x80000003, EFI_SUCCESS, 1, 0xFF, 16, 0},
      {"bit 31 and N = 2: less than a byte", 0x80000002, EFI_UNSUPPORTED, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(s);
    spi.sfdp = Sfdp(c.density);
    PrepareSpiRuntimeAccess();
    // The configured size is 1 x 1 x 256 bytes, unlike any size expected here, so the checked
    // figures can come only from the SFDP table.
    sim::PutFlashDevice(config, SfdpDeviceToken, SpiEntry(SfdpDeviceId, {}, 1, 1));
    UINTN token = SfdpDeviceToken;
    LoadFlashDevice(&token);
    // The load has already probed once. A second probe reads the same table again and overwrites
    // the geometry with the same values, so it is fit for fetching the status.
    EXPECT_EQ(ProbeCurrentFlashDevice(), c.status);
    // A refused density leaves the geometry partly updated, so sizes are compared for accepted
    // ones only; the zeros in the refused cases are placeholders.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(TheSpiFlashGeometry.DeviceSize, c.deviceSize);
      EXPECT_EQ(TheSpiFlashGeometry.EraseBlockSize, 4096u);
      EXPECT_EQ(static_cast<unsigned>(TheFlashDeviceRecord.SizeCode), c.sizeCode);
      EXPECT_EQ(static_cast<unsigned>(TheFlashDeviceRecord.BlockSize), c.blockSize);
      EXPECT_EQ(static_cast<unsigned>(TheFlashDeviceRecord.BlockCount), c.blockCount);
    }
  }
  flashtest::BackTo(sim);
}

TEST_F(FlashDeviceTest, SfdpHeaderAndFirstTable) {
  struct Case {
    const char *name;
    uint32_t signature;
    uint8_t length;         // byte 11
    uint32_t pointer;       // bytes 12-14
    uint8_t first, opcode;  // the table's first two bytes
    EFI_STATUS status;
    // Four bytes per double word, with at most nine double words read: lengths 2, 5, 9 and 16 give
    // 8, 20, 36 and 36 bytes.
    uint32_t tableRead;  // bytes read from the table, 0: none
    bool configured;     // the geometry from the configuration stays
  };
  const Case cases[] = {
      {"nine double words", 0x50444653, 9, 0x30, 0xE5, 0x20, EFI_SUCCESS, 36, false},
      {"a table of 16 double words is read as 9", 0x50444653, 16, 0x30, 0xE5, 0x20, EFI_SUCCESS, 36, false},
      {"a short table of 2", 0x50444653, 2, 0x30, 0xE5, 0x20, EFI_SUCCESS, 8, false},
      {"a table anywhere in 24 bits", 0x50444653, 5, 0x012340, 0xE5, 0x20, EFI_SUCCESS, 20, false},
      {"no signature: the configured geometry", 0x50444654, 9, 0x30, 0xE5, 0x20, EFI_SUCCESS, 0, true},
      {"a table of 1 double word: the configured geometry", 0x50444653, 1, 0x30, 0xE5, 0x20, EFI_SUCCESS, 0, true},
      {"no uniform 4 KiB erase (00)", 0x50444653, 9, 0x30, 0xE4, 0x20, EFI_UNSUPPORTED, 36, false},
      {"no uniform 4 KiB erase (11)", 0x50444653, 9, 0x30, 0xE7, 0x20, EFI_UNSUPPORTED, 36, false},
      {"no 4 KiB erase opcode", 0x50444653, 9, 0x30, 0xE5, 0xFF, EFI_UNSUPPORTED, 36, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(s);
    sim::SfdpLayout layout;
    layout.signature = c.signature;
    layout.tableLength = c.length;
    layout.tablePointer = c.pointer;
    layout.table = sim::BasicFlashTable(c.first, c.opcode, 0x00FFFFFF, c.length < 2 ? 2 : c.length);
    spi.sfdp = sim::BuildSfdp(layout);
    PrepareSpiRuntimeAccess();
    sim::SpiBlock block;
    // The configured opcode 0xD8 and the 64 KiB erase block both differ from the table's 0x20 and
    // 4 KiB, which shows whose geometry is in force. The device size is 2 MiB from either source.
    block.head[1] = 0xD8;
    block.flag0 = block.flag1 = block.flag2 = 1;
    block.eraseBlockSize = 0x10000;
    sim::PutFlashDevice(config, SfdpDeviceToken, SpiEntry(SfdpDeviceId, block, 0x100, 32));
    UINTN token = SfdpDeviceToken;
    LoadFlashDevice(&token);
    EXPECT_EQ(ProbeCurrentFlashDevice(), c.status);

    std::vector<std::pair<uint32_t, uint32_t>> reads;  // address, count
    for (const sim::SpiFlashCall &call : spi.calls) {
      EXPECT_EQ(call.member, "ReadSfdp");
      EXPECT_EQ(call.component, 0);
      reads.emplace_back(call.address, call.count);
    }
    // Two probes ran (the load's and the test's): each reads the header, then the table.
    std::vector<std::pair<uint32_t, uint32_t>> once = {{0, 16}};
    // Without the signature, or with a length below 2, the probe stops after the header and no
    // table read may appear. Refused tables are read in full first, because the refusal depends on
    // their contents.
    if (c.tableRead != 0) once.emplace_back(c.pointer, c.tableRead);
    std::vector<std::pair<uint32_t, uint32_t>> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(reads, expected);

    const SpiFlashGeometry &g = TheSpiFlashGeometry;
    if (c.configured) {
      EXPECT_EQ(g.DeviceSize, 0x200000u);  // 0x100 x 32 x 256
      EXPECT_EQ(g.EraseBlockSize, 0x10000u);
      EXPECT_EQ(g.Head[1], 0xD8);
      EXPECT_EQ(g.Flags & 0x7, 0x7u);
      // ProbeSpiFlash works these figures out again from the geometry even when that is the
      // configured one: 0x10000 / 256 = 0x100 units and 0x200000 / 0x10000 = 32 blocks.
      EXPECT_EQ(static_cast<unsigned>(TheFlashDeviceRecord.BlockSize), 0x100u);
      EXPECT_EQ(static_cast<unsigned>(TheFlashDeviceRecord.BlockCount), 32u);  // 2 MiB / 64 KiB
      EXPECT_EQ(static_cast<unsigned>(TheFlashDeviceRecord.SizeCode), 5u);
    } else {
      EXPECT_EQ(g.Flags & 0x3, 0u) << "Flags bits 1-0 cleared, also when refused";
      // Bit 2 comes from flag2 of the block; clearing the two lowest bits must not touch it.
      EXPECT_EQ(g.Flags & 0x4, 0x4u);
    }
    if (c.status == EFI_SUCCESS && !c.configured) {
      EXPECT_EQ(g.EraseBlockSize, 4096u);
      EXPECT_EQ(g.Head[1], 0x20);
      EXPECT_EQ(g.DeviceSize, 0x200000u);
    }
  }
  flashtest::BackTo(sim);
}

TEST_F(FlashDeviceTest, SfdpFlagsFromTheFirstByte) {
  struct Case {
    uint8_t first;
    uint32_t flags;  // bits 3 and 10
  };
  // Bit 2: write granularity (Flags bit 3); bit 3 clear: status bits
  // non-volatile (Flags bit 10).
  const Case cases[] = {{0xE1, 0x400}, {0xE5, 0x408}, {0xE9, 0x000}, {0xED, 0x008}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first));
    // ReadSfdpGeometry takes the protocol as an argument, so the model can be used directly,
    // without installing it or loading a catalogue entry.
    sim::SpiFlashAccessModel spi;
    spi.sfdp = Sfdp(0x00FFFFFF, c.first);
    SpiFlashGeometry g = {};
    // For 0xE1, which should give 0x400, the flags start at 0x408 ^ 0x400 = 0x008. Both bits then
    // have to change in every case, so a bit that was simply left alone cannot pass.
    g.Flags = 0x408 ^ c.flags;  // the opposite of what the table says
    g.Flags |= 0x3F0;           // ID length and flag 5 stay as configured
    EXPECT_EQ(ReadSfdpGeometry(spi.Protocol(), &g), EFI_SUCCESS);
    EXPECT_EQ(g.Flags, 0x3F0u | c.flags);
  }
}

TEST_F(FlashDeviceTest, SfdpReadFailuresAreReturned) {
  struct Case {
    const char *name;
    uint64_t failing;  // which ReadSfdp call fails
    uint32_t calls;
  };
  const Case cases[] = {{"the header", 1, 1}, {"the table", 2, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::SpiFlashAccessModel spi;
    spi.sfdp = Sfdp(0x00FFFFFF);
    // The plan fails the call with the given number: the first is the header read, the second the
    // table read.
    s.FailService("SpiFlashAccess.ReadSfdp", sim::FaultPlan::Once(c.failing, EFI_DEVICE_ERROR));
    SpiFlashGeometry g = {};
    g.DeviceSize = 0x1234;
    EXPECT_EQ(ReadSfdpGeometry(spi.Protocol(), &g), EFI_DEVICE_ERROR);
    // A failed header read must end the function at once, since the table's address and length
    // come from that header.
    EXPECT_EQ(spi.calls.size(), c.calls);
    // DeviceSize is written only after both reads have succeeded, so the value put in beforehand
    // must survive either failure.
    EXPECT_EQ(g.DeviceSize, 0x1234u);
  }
  flashtest::BackTo(sim);
}

TEST_F(FlashDeviceTest, ZeroEraseBlockSizeIsRefused) {
  // No SFDP signature leaves the configured geometry, whose EraseBlockSize
  // of 0 gives no block count.
  sim::SpiFlashAccessModel &spi = InstallSpi();
  // All bytes 0xFF, so the first four read as 0xFFFFFFFF and not as the signature.
  // ReadSfdpGeometry then succeeds with the configured geometry, and the erase block size of 0
  // reaches the check in ProbeSpiFlash.
  spi.sfdp = sim::Bytes(64, 0xFF);
  sim::SpiBlock block;
  block.eraseBlockSize = 0;
  sim::PutFlashDevice(db, SfdpDeviceToken, SpiEntry(SfdpDeviceId, block));
  UINTN token = SfdpDeviceToken;
  EXPECT_EQ(LoadFlashDevice(&token), nullptr);
  EXPECT_EQ(ProbeCurrentFlashDevice(), EFI_UNSUPPORTED);
  // An SPI part identified by its JEDEC ID divides nothing.
  sim::PutFlashDevice(db, 0x100, SpiEntry(SpiDeviceId, block));
  token = 0x100;
  EXPECT_NE(LoadFlashDevice(&token), nullptr);
}

// --- The pointer registration ------------------------------------------------------------

TEST_F(FlashDeviceTest, CurrentFlashDevicePointerRegisteredOnlyByARuntimeImage) {
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  // The image has not been marked as a runtime image at this point. Both calls are expected to
  // fail with EFI_ABORTED, and the empty call list shows that nothing reached the conversion
  // service.
  EXPECT_EQ(RegisterCurrentFlashDevicePointer(), EFI_ABORTED);
  EXPECT_EQ(UnregisterCurrentFlashDevicePointer(), EFI_ABORTED);
  EXPECT_TRUE(conversion.calls.empty());
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());

  sim::ResetDriverState();
  sim::AttachServiceTables(sim);
  // Set before PointerConversionStartup, so that this second start sees a runtime image; the reset
  // above keeps the state of the first start from carrying over.
  sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  // Leaves out whatever the start-up itself registered, so that the two calls counted below are
  // the registration and its withdrawal.
  conversion.calls.clear();
  EXPECT_EQ(RegisterCurrentFlashDevicePointer(), EFI_SUCCESS);
  EXPECT_TRUE(conversion.IsRegistered(&CurrentFlashDevice));
  EXPECT_EQ(UnregisterCurrentFlashDevicePointer(), EFI_SUCCESS);
  EXPECT_FALSE(conversion.IsRegistered(&CurrentFlashDevice));
  ASSERT_EQ(conversion.calls.size(), 2u);
  // What is registered is the address of the variable CurrentFlashDevice, not the record it may
  // point to; at this point no record has been made current.
  EXPECT_EQ(conversion.calls[0].address, reinterpret_cast<VOID **>(&CurrentFlashDevice));
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
}

}  // namespace
