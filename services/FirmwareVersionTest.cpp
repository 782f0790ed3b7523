// The firmware version region: every kind of text with the dates, times and
// leap years that decide them, the chain of tagged items, the release date
// search near the region's end, regions too small for what is asked, buffers
// too small for the answer, and the sign extension of stored bytes. The
// region is the last thing in the simulated flash, whose memory ends with
// it, so a read past the region is an AddressSanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/FlashMap.h"
#include "services/FirmwareVersion.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/Testing.h"
#include "sim/VersionRegion.h"

namespace {

using sim::Bytes;
using sim::ReleaseDate;
using sim::Tagged;
using sim::VersionRegionLayout;

constexpr EFI_GUID OtherRegion = {0x0DDBA11, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

Bytes Region(const VersionRegionLayout &layout) { return sim::VersionRegion(layout); }

// What GetFirmwareVersionText answered.
struct Answer {
  EFI_STATUS status;
  UINTN size;
  std::u16string text;  // the buffer up to its first 0, when written
  bool untouched;       // the buffer still holds what it held before
};

class VersionTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    sim::AttachServiceTables(sim);
    hash = &sim::InstallHashProtocol(sim);
    hash->readable = [this](const UINT8 *message, UINT64 size) { return map.InFlash(message, size); };
  }
  // Another region first, then the version region at the flash's end.
  void Publish(const Bytes &region, uint32_t attributes = 0) {
    sim::FlashMapBuilder b;
    b.Region(OtherRegion, 0, Bytes(0x40, 0x11));
    b.Region(FirmwareVersionRegionType, 0x40, region, attributes);
    map = sim::PublishFlashMap(sim, b);
    ASSERT_EQ(map.flashSize, 0x40 + region.size());
  }
  void Publish(const VersionRegionLayout &layout) { Publish(Region(layout)); }

  // A buffer of exactly capacity characters.
  Answer Get(INT32 kind, UINTN capacity = 40) {
    std::unique_ptr<CHAR16[]> buffer(new CHAR16[capacity == 0 ? 1 : capacity]);
    for (UINTN i = 0; i < capacity; i++) buffer[i] = u'~';
    Answer a;
    a.size = capacity;
    a.status = GetFirmwareVersionText(kind, &a.size, buffer.get());
    a.untouched = true;
    for (UINTN i = 0; i < capacity; i++) a.untouched = a.untouched && buffer[i] == u'~';
    if (!a.untouched) {
      for (UINTN i = 0; i < capacity && buffer[i] != 0; i++) a.text.push_back(buffer[i]);
    }
    return a;
  }
  // EFI_SUCCESS with text, the size it needs, and nothing else written.
  ::testing::AssertionResult Gives(INT32 kind, const std::u16string &text) {
    Answer a = Get(kind, 256);
    if (a.status != EFI_SUCCESS) return ::testing::AssertionFailure() << "kind " << kind << " status " << a.status;
    if (a.text != text) return ::testing::AssertionFailure() << "kind " << kind << " text " << sim::Utf8(a.text);
    if (a.size != text.size() + 1) return ::testing::AssertionFailure() << "kind " << kind << " size " << a.size;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult NotFound(INT32 kind) {
    Answer a = Get(kind);
    if (a.status != EFI_NOT_FOUND) return ::testing::AssertionFailure() << "kind " << kind << " status " << a.status;
    if (a.size != 40 || !a.untouched) return ::testing::AssertionFailure() << "kind " << kind << " changed its output";
    return ::testing::AssertionSuccess();
  }

  sim::PublishedFlashMap map;
  sim::HashModel *hash = nullptr;
};

// --- Build date and time ----------------------------------------------------------

struct DateTimeCase {
  const char *name;
  std::array<uint8_t, 3> date, time;
  const char16_t *dateText;  // kind 0; NULL: EFI_NOT_FOUND for both kinds
  const char16_t *timeText;  // kind 1
};

class BuildDateTime : public VersionTest, public ::testing::WithParamInterface<DateTimeCase> {};

TEST_P(BuildDateTime, ValidOnlyTogether) {
  const DateTimeCase &c = GetParam();
  VersionRegionLayout layout;
  layout.buildDate = c.date;
  layout.buildTime = c.time;
  Publish(layout);
  if (c.dateText == nullptr) {
    EXPECT_TRUE(NotFound(FirmwareBuildDate));
    EXPECT_TRUE(NotFound(FirmwareBuildTime));
  } else {
    EXPECT_TRUE(Gives(FirmwareBuildDate, c.dateText));
    EXPECT_TRUE(Gives(FirmwareBuildTime, c.timeText));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Version, BuildDateTime,
    ::testing::Values(
        DateTimeCase{"LeapDay2024", {0x24, 0x02, 0x29}, {0x13, 0x45, 0x30}, u"02/29/2024", u"13:45:30"},
        DateTimeCase{"NoLeapDay2023", {0x23, 0x02, 0x29}, {0x13, 0x45, 0x30}, nullptr, nullptr},
        DateTimeCase{"February28Of2023", {0x23, 0x02, 0x28}, {0x00, 0x00, 0x00}, u"02/28/2023", u"00:00:00"},
        // 0xA0 converts to 100: the year 2100, no leap year.
        DateTimeCase{"NoLeapDay2100", {0xA0, 0x02, 0x29}, {0x13, 0x45, 0x30}, nullptr, nullptr},
        DateTimeCase{"LeapDay2000", {0x00, 0x02, 0x29}, {0x13, 0x45, 0x30}, u"02/29/2000", u"13:45:30"},
        DateTimeCase{"Hour24", {0x24, 0x02, 0x29}, {0x24, 0x00, 0x00}, nullptr, nullptr},
        DateTimeCase{"LastSecondOfTheDay", {0x24, 0x12, 0x31}, {0x23, 0x59, 0x59}, u"12/31/2024", u"23:59:59"},
        DateTimeCase{"Minute60", {0x24, 0x01, 0x01}, {0x12, 0x60, 0x00}, nullptr, nullptr},
        DateTimeCase{"Second60", {0x24, 0x01, 0x01}, {0x12, 0x00, 0x60}, nullptr, nullptr},
        DateTimeCase{"Month0", {0x24, 0x00, 0x01}, {0x12, 0x00, 0x00}, nullptr, nullptr},
        DateTimeCase{"Month13", {0x24, 0x13, 0x01}, {0x12, 0x00, 0x00}, nullptr, nullptr},
        DateTimeCase{"Day0", {0x24, 0x01, 0x00}, {0x12, 0x00, 0x00}, nullptr, nullptr},
        DateTimeCase{"April31", {0x24, 0x04, 0x31}, {0x12, 0x00, 0x00}, nullptr, nullptr},
        DateTimeCase{"April30", {0x24, 0x04, 0x30}, {0x12, 0x00, 0x00}, u"04/30/2024", u"12:00:00"},
        DateTimeCase{"January32", {0x24, 0x01, 0x32}, {0x12, 0x00, 0x00}, nullptr, nullptr},
        // Nibbles above 9 are not refused: 0x0A is 10, 0x1A is 20, 0xFF is 165.
        DateTimeCase{"NibblesAboveNine", {0xFF, 0x0A, 0x1A}, {0x0F, 0x0A, 0x0B}, u"10/20/2165", u"15:10:11"},
        DateTimeCase{"HourNibbleAboveNine", {0x24, 0x01, 0x01}, {0x1E, 0x00, 0x00}, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<DateTimeCase> &info) { return std::string(info.param.name); });

// --- The fixed texts --------------------------------------------------------------

TEST_F(VersionTest, FixedTextsAtTheirOffsets) {
  Publish(VersionRegionLayout{});
  EXPECT_TRUE(Gives(FirmwareBiosVersion, u"BIOS 1.02"));
  EXPECT_TRUE(Gives(FirmwareBoardId, u"BOARD-7"));
  EXPECT_TRUE(Gives(FirmwareCoreVersion, u"CORE 5.27"));
}

TEST_F(VersionTest, StoredBytesAreSignExtended) {
  VersionRegionLayout layout;
  layout.biosVersion = "caf\xE9 \x7F\x80\xFF";
  Publish(layout);
  Answer a = Get(FirmwareBiosVersion);
  ASSERT_EQ(a.status, EFI_SUCCESS);
  EXPECT_EQ(a.text, (std::u16string{u'c', u'a', u'f', 0xFFE9, u' ', 0x007F, 0xFF80, 0xFFFF}));
}

TEST_F(VersionTest, EmptyTextIsItsTerminator) {
  VersionRegionLayout layout;
  layout.boardId = "";
  Publish(layout);
  Answer a = Get(FirmwareBoardId, 1);
  EXPECT_EQ(a.status, EFI_SUCCESS);
  EXPECT_EQ(a.size, 1u);
  EXPECT_FALSE(a.untouched);
}

// A text without its 0 byte within its field runs on into the next text.
TEST_F(VersionTest, ATextRunsOnToItsFirstZeroByte) {
  VersionRegionLayout layout;
  layout.biosVersion = std::string(25, 'B');  // fills 14..38, no 0 before 39
  Publish(layout);
  EXPECT_TRUE(Gives(FirmwareBiosVersion, std::u16string(25, u'B') + u"BOARD-7"));
}

struct CapacityCase {
  const char *name;
  UINTN capacity;
  EFI_STATUS status;
};

class Capacity : public VersionTest, public ::testing::WithParamInterface<CapacityCase> {};

// "ABCD" needs 5 characters: fewer is EFI_BUFFER_TOO_SMALL, with the need in
// Size and nothing written; the buffer is exactly the capacity given.
TEST_P(Capacity, TooSmallTellsTheNeed) {
  const CapacityCase &c = GetParam();
  VersionRegionLayout layout;
  layout.biosVersion = "ABCD";
  Publish(layout);
  Answer a = Get(FirmwareBiosVersion, c.capacity);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.size, 5u);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(a.text, u"ABCD");
  } else {
    EXPECT_TRUE(a.untouched);
  }
}

INSTANTIATE_TEST_SUITE_P(Version, Capacity,
                         ::testing::Values(CapacityCase{"Zero", 0, EFI_BUFFER_TOO_SMALL},
                                           CapacityCase{"One", 1, EFI_BUFFER_TOO_SMALL},
                                           CapacityCase{"Four", 4, EFI_BUFFER_TOO_SMALL},
                                           CapacityCase{"Five", 5, EFI_SUCCESS}, CapacityCase{"Six", 6, EFI_SUCCESS}),
                         [](const ::testing::TestParamInfo<CapacityCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(VersionTest, DatesNeedElevenCharacters) {
  Publish(VersionRegionLayout{});
  Answer a = Get(FirmwareBuildDate, 10);
  EXPECT_EQ(a.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(a.size, 11u);
  EXPECT_TRUE(a.untouched);
  a = Get(FirmwareBuildDate, 11);
  EXPECT_EQ(a.status, EFI_SUCCESS);
  EXPECT_EQ(a.text, u"02/29/2024");
  EXPECT_EQ(Get(FirmwareBuildTime, 8).size, 9u);
}

// --- The chain of tagged items ------------------------------------------------------

struct ChainCase {
  const char *name;
  std::string chain;
  const char16_t *versionExtra, *productExtra, *ccbVersion;  // kinds 5, 6, 7; NULL: EFI_NOT_FOUND
};

class Chain : public VersionTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(Chain, StepsOverTheItemsBefore) {
  const ChainCase &c = GetParam();
  VersionRegionLayout layout;
  layout.chain = c.chain;
  Publish(layout);
  const char16_t *expected[] = {c.versionExtra, c.productExtra, c.ccbVersion};
  for (INT32 kind = FirmwareVersionExtra; kind <= FirmwareCcbVersion; kind++) {
    const char16_t *text = expected[kind - FirmwareVersionExtra];
    if (text == nullptr) {
      EXPECT_TRUE(NotFound(kind));
    } else {
      EXPECT_TRUE(Gives(kind, text));
    }
  }
}

const std::string VerEx = Tagged("$VEREX", "VX 1");
const std::string ProdEx = Tagged("$PRODEX", "PRODUCT 22");
const std::string CcbVex = Tagged("$CCBVEX", "CCB 333");

INSTANTIATE_TEST_SUITE_P(
    Version, Chain,
    ::testing::Values(
        ChainCase{"AllThree", VerEx + ProdEx + CcbVex, u"VX 1", u"PRODUCT 22", u"CCB 333"},
        ChainCase{"NoVersionExtra", ProdEx + CcbVex, nullptr, u"PRODUCT 22", u"CCB 333"},
        ChainCase{"NoProductExtra", VerEx + CcbVex, u"VX 1", nullptr, u"CCB 333"},
        ChainCase{"CcbAlone", CcbVex, nullptr, nullptr, u"CCB 333"},
        ChainCase{"VersionExtraAlone", VerEx, u"VX 1", nullptr, nullptr},
        ChainCase{"Empty", "", nullptr, nullptr, nullptr},
        // The order is fixed: a later item is not looked for before an earlier one.
        ChainCase{"CcbBeforeProduct", CcbVex + ProdEx, nullptr, nullptr, u"CCB 333"},
        ChainCase{"ProductBeforeVersion", ProdEx + VerEx + CcbVex, nullptr, u"PRODUCT 22", nullptr},
        ChainCase{"EmptyTexts", Tagged("$VEREX", "") + Tagged("$PRODEX", "") + Tagged("$CCBVEX", ""), u"", u"", u""},
        // The markers are compared as written, case included.
        ChainCase{"LowerCaseMarker", Tagged("$verex", "x") + CcbVex, nullptr, nullptr, nullptr},
        // A text that holds a marker is still one item.
        ChainCase{"MarkerInsideAText", Tagged("$VEREX", "$PRODEXno") + CcbVex, u"$PRODEXno", nullptr, u"CCB 333"}),
    [](const ::testing::TestParamInfo<ChainCase> &info) { return std::string(info.param.name); });

// An item whose 0 byte is missing runs off the region's end: neither its text
// nor anything after it can be had.
TEST_F(VersionTest, AChainThatRunsOffTheEnd) {
  VersionRegionLayout layout;
  layout.chain = "$VEREX" + std::string(512 - 347 - 6, 'v');
  Publish(layout);
  ASSERT_EQ(map.flashSize, 0x40u + 512);
  EXPECT_TRUE(NotFound(FirmwareVersionExtra));
  EXPECT_TRUE(NotFound(FirmwareProductExtra));
  EXPECT_TRUE(NotFound(FirmwareCcbVersion));

  layout.chain = VerEx + "$PRODEX" + std::string(512 - 347 - VerEx.size() - 7, 'p');
  Publish(layout);
  EXPECT_TRUE(Gives(FirmwareVersionExtra, u"VX 1"));
  EXPECT_TRUE(NotFound(FirmwareProductExtra));
  EXPECT_TRUE(NotFound(FirmwareCcbVersion));

  // The last item's text ends exactly with the region: found.
  layout.chain = VerEx + "$CCBVEX" + std::string(512 - 347 - VerEx.size() - 7 - 1, 'c') + '\0';
  Publish(layout);
  EXPECT_TRUE(Gives(FirmwareCcbVersion, std::u16string(512 - 347 - VerEx.size() - 8, u'c')));
}

// --- The release date ---------------------------------------------------------------

struct ReleaseCase {
  const char *name;
  size_t at;  // where "$RDATE" is written, from the region's start
  std::array<uint8_t, 3> date;
  const char16_t *text;  // NULL: EFI_NOT_FOUND
};

class Release : public VersionTest, public ::testing::WithParamInterface<ReleaseCase> {};

// The region is 512 bytes and holds no other "$RDATE".
TEST_P(Release, SearchedFromTheChainToTheEnd) {
  const ReleaseCase &c = GetParam();
  Bytes region = Region(VersionRegionLayout{});
  std::string item = ReleaseDate(c.date);
  for (size_t i = 0; i < item.size() && c.at + i < region.size(); i++) region[c.at + i] = item[i];
  Publish(region);
  if (c.text == nullptr) {
    EXPECT_TRUE(NotFound(FirmwareReleaseDate));
  } else {
    EXPECT_TRUE(Gives(FirmwareReleaseDate, c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(Version, Release,
                         ::testing::Values(ReleaseCase{"AtTheChain", 347, {0x24, 0x06, 0x30}, u"06/30/2024"},
                                           ReleaseCase{"Later", 400, {0x24, 0x02, 0x29}, u"02/29/2024"},
                                           ReleaseCase{"BeforeTheChainIsNotSeen", 300, {0x24, 0x06, 0x30}, nullptr},
                                           ReleaseCase{"InvalidDate", 400, {0x23, 0x02, 0x29}, nullptr},
                                           // The date's three bytes end with the region.
                                           ReleaseCase{"LastNineBytes", 512 - 9, {0x24, 0x06, 0x30}, u"06/30/2024"},
                                           // The marker fits, its date does not: not found (nothing past
                                           // the region is read).
                                           ReleaseCase{"DateCutByOneByte", 512 - 8, {0x24, 0x06, 0x30}, nullptr},
                                           ReleaseCase{"DateOutside", 512 - 6, {0x24, 0x06, 0x30}, nullptr},
                                           // The marker's first byte in the last five bytes.
                                           ReleaseCase{"MarkerCut", 512 - 5, {0x24, 0x06, 0x30}, nullptr},
                                           ReleaseCase{"MarkerCutToOneByte", 512 - 1, {0x24, 0x06, 0x30}, nullptr}),
                         [](const ::testing::TestParamInfo<ReleaseCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(VersionTest, ReleaseDateAfterTheChainAndTheFirstHitWins) {
  VersionRegionLayout layout;
  layout.chain = VerEx + ProdEx + CcbVex + ReleaseDate({0x25, 0x01, 0x15}) + ReleaseDate({0x24, 0x06, 0x30});
  Publish(layout);
  EXPECT_TRUE(Gives(FirmwareReleaseDate, u"01/15/2025"));
  // An invalid first one is not passed over for a valid second.
  layout.chain = ReleaseDate({0x25, 0x13, 0x15}) + ReleaseDate({0x24, 0x06, 0x30});
  Publish(layout);
  EXPECT_TRUE(NotFound(FirmwareReleaseDate));
}

// --- Regions too small for what is asked ----------------------------------------------

struct SmallCase {
  const char *name;
  size_t size;
  std::vector<INT32> found;  // the kinds that still answer
};

class SmallRegion : public VersionTest, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(SmallRegion, NothingPastItsEndIsRead) {
  const SmallCase &c = GetParam();
  VersionRegionLayout layout;
  layout.chain = VerEx + ProdEx + CcbVex + ReleaseDate({0x24, 0x06, 0x30});
  Bytes region = Region(layout);
  region.resize(c.size);
  Publish(region);
  for (INT32 kind = 0; kind <= 8; kind++) {
    bool expected = std::find(c.found.begin(), c.found.end(), kind) != c.found.end();
    Answer a = Get(kind);
    EXPECT_EQ(a.status, expected ? EFI_SUCCESS : EFI_NOT_FOUND) << "kind " << kind;
  }
}

// The chain: "$VEREX" item at 347 (11 bytes), "$PRODEX" at 358 (18),
// "$CCBVEX" at 376 (15), "$RDATE" at 391 (9): the whole region is 400 bytes.
INSTANTIATE_TEST_SUITE_P(Version, SmallRegion,
                         ::testing::Values(SmallCase{"Empty", 0, {}}, SmallCase{"Twelve", 12, {}},
                                           SmallCase{"Thirteen", 13, {0, 1}}, SmallCase{"Fourteen", 14, {0, 1}},
                                           // BIOS 1.02 and its 0 byte end at 24.
                                           SmallCase{"TextWithoutItsZero", 23, {0, 1}},
                                           SmallCase{"TextWithItsZero", 24, {0, 1, 2}},
                                           SmallCase{"AllFixedTexts", 347, {0, 1, 2, 3, 4}},
                                           SmallCase{"VersionExtraCut", 357, {0, 1, 2, 3, 4}},
                                           SmallCase{"VersionExtra", 358, {0, 1, 2, 3, 4, 5}},
                                           SmallCase{"CcbCut", 390, {0, 1, 2, 3, 4, 5, 6}},
                                           SmallCase{"ReleaseDateCut", 399, {0, 1, 2, 3, 4, 5, 6, 7}},
                                           SmallCase{"Whole", 400, {0, 1, 2, 3, 4, 5, 6, 7, 8}}),
                         [](const ::testing::TestParamInfo<SmallCase> &info) { return std::string(info.param.name); });

// --- Arguments and the region's lookup ----------------------------------------------------

TEST_F(VersionTest, BadArgumentsReadNothing) {
  Publish(VersionRegionLayout{});
  sim.ClearCalls();
  UINTN size = 40;
  CHAR16 buffer[40];
  EXPECT_EQ(GetFirmwareVersionText(FirmwareBiosVersion, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetFirmwareVersionText(FirmwareBiosVersion, &size, nullptr), EFI_INVALID_PARAMETER);
  for (INT32 kind : {-1, 9, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(GetFirmwareVersionText(kind, &size, buffer), EFI_INVALID_PARAMETER) << kind;
  }
  EXPECT_EQ(size, 40u);
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
}

TEST_F(VersionTest, FoundThroughTheFlashMapAndItsHash) {
  Bytes region = Region(VersionRegionLayout{});
  Publish(region);
  EXPECT_TRUE(Gives(FirmwareBiosVersion, u"BIOS 1.02"));
  // One lookup per call, the region hashed once.
  EXPECT_EQ(hash->HashCalls(), 1u);
  EXPECT_EQ(hash->calls.back().message, map.flash + 0x40);
  EXPECT_EQ(hash->calls.back().messageSize, region.size());

  // A region that no longer matches its digest is not there.
  map.flash[0x40 + 14] = 'b';
  EXPECT_TRUE(NotFound(FirmwareBiosVersion));
  // Unless the map says not to check it.
  Publish(region, FlashMapNoHashCheck);
  map.flash[0x40 + 14] = 'b';
  EXPECT_TRUE(Gives(FirmwareBiosVersion, u"bIOS 1.02"));
}

TEST_F(VersionTest, NoRegionNoText) {
  sim::FlashMapBuilder b;
  b.Region(OtherRegion, 0, Region(VersionRegionLayout{}));
  map = sim::PublishFlashMap(sim, b);
  for (INT32 kind = 0; kind <= 8; kind++) EXPECT_TRUE(NotFound(kind));
  sim::SetFlashMapAddress(sim, 0);
  EXPECT_TRUE(NotFound(FirmwareBiosVersion));
}

// A map whose FlashBase puts the version region at address 0: there is no
// region, and nothing is read there, whether the map asks for its hash or not.
TEST_F(VersionTest, ARegionAtAddressZeroIsNoRegion) {
  for (uint32_t attributes : {static_cast<uint32_t>(FlashMapNoHashCheck), 0u}) {
    sim::FlashMapBuilder b;
    b.flashBase = 0 - static_cast<uint64_t>(0x40);
    b.Region(OtherRegion, 0, Bytes(0x40, 0x11));
    b.Region(FirmwareVersionRegionType, 0x40, Region(VersionRegionLayout{}), attributes);
    map = sim::PublishFlashMap(sim, b);
    for (INT32 kind = 0; kind <= 8; kind++) EXPECT_TRUE(NotFound(kind)) << "attributes " << attributes;
  }
  EXPECT_EQ(hash->HashCalls(), 0u);
}

TEST_F(VersionTest, NoHashProtocolNoText) {
  Publish(Region(VersionRegionLayout{}), FlashMapNoHashCheck);
  ASSERT_EQ(sim.UninstallProtocol(hash->handle, EFI_HASH_PROTOCOL_GUID, hash->Protocol()), EFI_SUCCESS);
  for (INT32 kind = 0; kind <= 8; kind++) EXPECT_TRUE(NotFound(kind));
}

// --- BcdDate and the validity tests -------------------------------------------------------

TEST(BcdDate, ConvertsAndLeavesTheRest) {
  EFI_TIME time;
  std::memset(&time, 0x5A, sizeof(time));
  const UINT8 bytes[3] = {0x1A, 0x9F, 0x00};
  EXPECT_EQ(BcdDate(bytes, &time), EFI_SUCCESS);
  EXPECT_EQ(time.Year, 2020);
  EXPECT_EQ(time.Month, 105);
  EXPECT_EQ(time.Day, 0);
  EXPECT_EQ(time.Hour, 0x5A);
  EXPECT_EQ(time.Nanosecond, 0x5A5A5A5Au);
  EXPECT_EQ(BcdDate(nullptr, &time), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BcdDate(bytes, nullptr), EFI_INVALID_PARAMETER);
}

struct ValidityCase {
  UINT16 year;
  UINT8 month, day, hour, minute, second;
  bool validDay, validDateTime;
};

class Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Validity, DayAndDateTime) {
  const ValidityCase &c = GetParam();
  EFI_TIME time{};
  time.Year = c.year;
  time.Month = c.month;
  time.Day = c.day;
  time.Hour = c.hour;
  time.Minute = c.minute;
  time.Second = c.second;
  EXPECT_EQ(IsValidDay(&time), c.validDay ? TRUE : FALSE);
  EXPECT_EQ(IsValidDateTime(&time), c.validDateTime ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Version, Validity,
    ::testing::Values(ValidityCase{2024, 2, 29, 0, 0, 0, true, true}, ValidityCase{2023, 2, 29, 0, 0, 0, false, false},
                      ValidityCase{1900, 2, 29, 0, 0, 0, false, false}, ValidityCase{2000, 2, 29, 0, 0, 0, true, true},
                      ValidityCase{2100, 2, 29, 0, 0, 0, false, false}, ValidityCase{2100, 2, 28, 0, 0, 0, true, true},
                      ValidityCase{2024, 2, 30, 0, 0, 0, false, false},
                      ValidityCase{2024, 12, 31, 23, 59, 59, true, true},
                      ValidityCase{2024, 11, 31, 0, 0, 0, false, false},
                      ValidityCase{2024, 6, 31, 0, 0, 0, false, false}, ValidityCase{2024, 0, 1, 0, 0, 0, false, false},
                      ValidityCase{2024, 13, 1, 0, 0, 0, false, false}, ValidityCase{2024, 1, 0, 0, 0, 0, false, false},
                      // The years the date-time test accepts; the day test
                      // does not look at them beyond leap years.
                      ValidityCase{1899, 1, 1, 0, 0, 0, true, false}, ValidityCase{1900, 1, 1, 0, 0, 0, true, true},
                      ValidityCase{9999, 12, 31, 0, 0, 0, true, true}, ValidityCase{10000, 1, 1, 0, 0, 0, true, false},
                      ValidityCase{2024, 1, 1, 24, 0, 0, true, false}, ValidityCase{2024, 1, 1, 0, 60, 0, true, false},
                      ValidityCase{2024, 1, 1, 0, 0, 60, true, false}));

TEST(Validity, NullIsNotValid) {
  EXPECT_EQ(IsValidDay(nullptr), FALSE);
  EXPECT_EQ(IsValidDateTime(nullptr), FALSE);
}

}  // namespace
