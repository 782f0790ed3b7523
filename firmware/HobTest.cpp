// Configuration table lookup, the HOB list cache and the GUID HOB search,
// including lists that are broken on purpose.
#include <gtest/gtest.h>

#include "firmware/Hob.h"
#include "sim/HobBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID Wanted = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
// Unlike Wanted in its first eight bytes only (Other: in its last byte only).
constexpr EFI_GUID OtherFirstHalf = {0x11111110, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

sim::Bytes GuidBytes(const EFI_GUID &guid) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(&guid);
  return sim::Bytes(p, p + sizeof(guid));
}

class HobTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
};

// --- Configuration tables -----------------------------------------------------

TEST_F(HobTest, ConfigurationTableLookupTakesTheLowestMatchingIndex) {
  int first = 0, second = 0, unrelated = 0;
  sim.AppendConfigurationTableEntry(Other, &unrelated);
  sim.AppendConfigurationTableEntry(Wanted, &first);
  sim.AppendConfigurationTableEntry(Wanted, &second);
  VOID *table = nullptr;
  EXPECT_EQ(LookupConfigurationTable(&Wanted, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &first);
  EXPECT_EQ(LookupConfigurationTable(&Other, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &unrelated);
}

TEST_F(HobTest, ConfigurationTableLookupClearsThePointerWhenNotFound) {
  int unrelated = 0;
  VOID *table = &unrelated;
  // No entries at all: the array pointer itself is NULL.
  EXPECT_EQ(LookupConfigurationTable(&Wanted, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  sim.AppendConfigurationTableEntry(Other, &unrelated);
  table = &unrelated;
  EXPECT_EQ(LookupConfigurationTable(&Wanted, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

// --- HOB list cache -----------------------------------------------------------

TEST_F(HobTest, FoundHobListIsCached) {
  void *first = sim::PublishHobList(sim, sim::HobListBuilder().End());
  EXPECT_EQ(LocateHobList(), first);
  // The firmware replacing the table no longer changes the answer.
  void *second = sim::PublishHobList(sim, sim::HobListBuilder().End());
  ASSERT_NE(first, second);
  EXPECT_EQ(LocateHobList(), first);
}

TEST_F(HobTest, FailedHobListSearchIsRetried) {
  EXPECT_EQ(LocateHobList(), nullptr);
  EXPECT_EQ(LocateHobListStep(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  void *list = sim::PublishHobList(sim, sim::HobListBuilder().End());
  EXPECT_EQ(LocateHobList(), list);
}

TEST_F(HobTest, NoHobListFindsNoHob) { EXPECT_EQ(FindGuidHob(&Wanted), nullptr); }

// --- GUID HOB search ----------------------------------------------------------

struct SearchCase {
  const char *name;
  std::function<void(sim::HobListBuilder &)> build;
  int found;  // index into the builder's Offsets(), or -1
};

class GuidHobSearch : public HobTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(GuidHobSearch, FindsTheFirstMatchOrStops) {
  sim::HobListBuilder list;
  GetParam().build(list);
  const UINT8 *base = static_cast<const UINT8 *>(sim::PublishHobList(sim, list));
  VOID *hob = FindGuidHob(&Wanted);
  if (GetParam().found < 0) {
    EXPECT_EQ(hob, nullptr);
  } else {
    EXPECT_EQ(hob, base + list.Offsets().at(GetParam().found));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hob, GuidHobSearch,
    ::testing::Values(
        SearchCase{"FirstOfTwoMatches", [](sim::HobListBuilder &l) { l.Guid(Wanted, {1}).Guid(Wanted, {2}).End(); }, 0},
        SearchCase{"OtherNamesAndTypesSkipped",
                   [](sim::HobListBuilder &l) {
                     // A type-3 HOB with Wanted's bytes where a GUID HOB keeps its name.
                     l.Guid(Other, {1}).Hob(3, GuidBytes(Wanted)).Guid(Wanted, {2}).End();
                   },
                   2},
        SearchCase{"NamesUnlikeInEitherHalfSkipped",
                   [](sim::HobListBuilder &l) { l.Guid(OtherFirstHalf, {1}).Guid(Other, {2}).Guid(Wanted, {3}).End(); },
                   2},
        SearchCase{"HeaderOnlyHobIsStepped", [](sim::HobListBuilder &l) { l.Hob(3, {}).Guid(Wanted, {}).End(); }, 1},
        SearchCase{"AfterTheEndMarkerNothing", [](sim::HobListBuilder &l) { l.End().Guid(Wanted, {1}).End(); }, -1},
        SearchCase{"NoMatch", [](sim::HobListBuilder &l) { l.Guid(Other, {}).End(); }, -1},
        // Lengths below the generic header end the search: 0 would never
        // move, 4 and 7 would step into the middle of the header.
        SearchCase{"HobLengthZeroEndsTheSearch",
                   [](sim::HobListBuilder &l) {
                     l.RawHeader(EFI_HOB_TYPE_GUID_EXTENSION, 0, GuidBytes(Other)).Guid(Wanted, {}).End();
                   },
                   -1}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

class ShortHobLength : public HobTest, public ::testing::WithParamInterface<UINT8> {};

TEST_P(ShortHobLength, EndsTheSearchInsteadOfSteppingIntoTheHeader) {
  // A type-3 HOB claiming Length bytes, where a header read Length bytes in
  // starts a 32-byte GUID HOB named Wanted: a walk that steps by the claimed
  // length answers that phantom.
  const UINT8 length = GetParam();
  sim::Bytes list(length + 32, 0);
  list[0] = 3;
  list[2] = length;
  list[length] = EFI_HOB_TYPE_GUID_EXTENSION;
  list[length + 2] = 32;
  sim::Bytes name = GuidBytes(Wanted);
  std::copy(name.begin(), name.end(), list.begin() + length + 8);
  list.insert(list.end(), {0xFF, 0xFF, 8, 0, 0, 0, 0, 0});
  sim::PublishHobList(sim, sim::HobListBuilder(false).Raw(list));
  EXPECT_EQ(FindGuidHob(&Wanted), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Hob, ShortHobLength, ::testing::Values(4, 7));

TEST_F(HobTest, SearchFromAStartFindsAtOrAfterIt) {
  sim::HobListBuilder list;
  list.Guid(Wanted, {1}).Guid(Other, {}).Guid(Wanted, {2}).End();
  const UINT8 *base = static_cast<const UINT8 *>(sim::PublishHobList(sim, list));
  const UINT8 *first = base + list.Offsets()[0];
  const UINT8 *second = base + list.Offsets()[2];
  EXPECT_EQ(FindGuidHobFrom(&Wanted, first), first);
  EXPECT_EQ(FindGuidHobFrom(&Wanted, base + list.Offsets()[1]), second);
  EXPECT_EQ(FindGuidHobFrom(&Wanted, base + list.Offsets()[3]), nullptr);
}

}  // namespace
