// The runtime flash context: the region and the board data from the flash
// device map, the pointer registrations outside SMM, and the SMM path with
// its protocol found at once or awaited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/Services.h"
#include "flash/RuntimeFlashContext.h"
#include "services/PhaseTestSupport.h"
#include "services/PointerConversion.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/PointerConversion.h"
#include "sim/Smm.h"

namespace {

using phase_test::Where;
using sim::Bytes;

// A type the driver does not look for. Its region comes first in the map from Publish, so a lookup
// that took the first region whatever its type would return offset 0 and not 0x1000.
constexpr EFI_GUID OtherType = {0x0BADF00D, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// A board record of size bytes whose UINT16 at byte 48 is offset.
Bytes BoardRecordBytes(size_t size, uint16_t offset) {
  // The filler is not zero, so an offset taken from the wrong bytes of the record comes out as
  // 0xC3C3 or part of it, and the address checks fail.
  Bytes bytes(size, 0xC3);
  // A record of 49 bytes or fewer cannot hold both bytes of the offset, so it stays pure filler
  // and nothing is written past its end.
  if (size >= 50) {
    // Low byte first, as a UINT16 lies in memory here: 0x1F0 puts 0xF0 at byte 48 and 0x01 at byte
    // 49.
    bytes[48] = static_cast<uint8_t>(offset);
    bytes[49] = static_cast<uint8_t>(offset >> 8);
  }
  return bytes;
}

class RuntimeFlashContextTest : public phase_test::PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    // Both map lookups depend on this protocol. Without it they yield null, as the "no hash
    // protocol" case below shows, so it is in place before each test body runs.
    sim::InstallHashProtocol(sim);
  }
  // A map with another region, two regions of the runtime type (the first
  // is instance 1), and the generic board record 0xFFFF.
  sim::PublishedFlashMap Publish(size_t recordSize = 0x80, uint16_t dataOffset = 0x40) {
    // With the default arguments the board data is expected at 0x5000 + 0x40 = 0x5040 from the
    // start of the flash. The two runtime regions differ in size, 0x2000 and 0x100, which tells
    // them apart.
    sim::FlashMapBuilder map;
    map.Region(OtherType, 0x0000, Bytes(0x100, 0x11))
        .Region(RuntimeFlashRegionType, 0x1000, Bytes(0x2000, 0x22))
        .Region(RuntimeFlashRegionType, 0x4000, Bytes(0x100, 0x33))
        .Record(0, RuntimeFlashBoardRecord, 0, 0x5000, BoardRecordBytes(recordSize, dataOffset));
    return sim::PublishFlashMap(sim, map);
  }
  // The fields in the order in which they are registered and withdrawn. These are addresses of the
  // fields, not their values, because conversion rewrites each pointer where it is stored.
  std::vector<VOID **> Order() const {
    return {reinterpret_cast<VOID **>(&RuntimeFlashContext.RuntimeServices), &RuntimeFlashContext.RegionAddress,
            &RuntimeFlashContext.BoardData};
  }
};

TEST_F(RuntimeFlashContextTest, RegionAndBoardDataFromTheMap) {
  sim::PublishedFlashMap flash = Publish();
  EXPECT_EQ(RuntimeFlashContextStartup(), EFI_SUCCESS);
  // Offset 0x1000 and size 0x2000 belong to instance 1. A lookup that ended at the second runtime
  // region would give 0x4000 and 0x100.
  EXPECT_EQ(RuntimeFlashContext.RegionAddress, flash.flash + 0x1000);
  EXPECT_EQ(RuntimeFlashContext.RegionSize, 0x2000u);
  EXPECT_EQ(RuntimeFlashContext.BoardData, flash.flash + 0x5000 + 0x40);
  EXPECT_EQ(RuntimeFlashContext.RuntimeServices, TheRuntimeServices);
  // Outside SMM both SMM fields stay null, while RuntimeServices is filled in. The SMM cases
  // further down expect the reverse for RuntimeServices.
  EXPECT_EQ(RuntimeFlashContext.SmmProtocol, nullptr);
  EXPECT_EQ(RuntimeFlashContext.SmmSystemTable, nullptr);
  RuntimeFlashContextShutdown();
}

TEST_F(RuntimeFlashContextTest, LookupsThatFailLeaveNullAndZero) {
  struct Case {
    const char *name;
    int map;  // 0: none; 1: the map without the region and the record; 2: with them, no hash protocol
  };
  const Case cases[] = {{"no flash map", 0}, {"neither the region nor the record", 1}, {"no hash protocol", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a simulator of its own, so a map or protocol published for one case
    // cannot satisfy the lookup of the next.
    sim::Simulator s;
    sim::AttachServiceTables(s);
    if (c.map != 2) sim::InstallHashProtocol(s);
    // Here the map and the hash protocol both exist, but the one entry is of the other type. The
    // null results therefore come from the search and not from a missing map.
    if (c.map == 1) sim::PublishFlashMap(s, sim::FlashMapBuilder().Region(OtherType, 0, Bytes(16, 1)));
    // Region and record are both present and the record is long enough for its offset field, so
    // the absent hash protocol is the one reason left for the lookups to fail.
    if (c.map == 2) {
      sim::PublishFlashMap(s, sim::FlashMapBuilder()
                                  .Region(RuntimeFlashRegionType, 0, Bytes(16, 1))
                                  .Record(0, RuntimeFlashBoardRecord, 0, 0x100, BoardRecordBytes(64, 4)));
    }
    // A failed lookup is not an error of the step: the status stays EFI_SUCCESS, and callers have
    // to test the pointers themselves.
    EXPECT_EQ(RuntimeFlashContextStartup(), EFI_SUCCESS);
    EXPECT_EQ(RuntimeFlashContext.RegionAddress, nullptr);
    EXPECT_EQ(RuntimeFlashContext.RegionSize, 0u);
    EXPECT_EQ(RuntimeFlashContext.BoardData, nullptr);
    EXPECT_EQ(RuntimeFlashContext.RuntimeServices, s.RuntimeServices()) << "the rest of the step still runs";
    RuntimeFlashContextShutdown();
    // Checked after the shutdown, so that whatever the step gave back there no longer counts as
    // leaked.
    EXPECT_TRUE(sim::DriverLeakedNothing(s));
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  }
  // The last case's simulator is gone by now. The fixture's own one becomes current again and the
  // driver's service tables are pointed back at it before anything else runs.
  sim.MakeCurrent();
  sim::AttachServiceTables(sim);
}

// The offset field at byte 48 needs a record of at least 50 bytes; a shorter
// one would be read past its end.
TEST_F(RuntimeFlashContextTest, BoardDataNeedsTheOffsetFieldInsideTheRecord) {
  struct Case {
    size_t size;
    uint16_t offset;
    bool found;
  };
  // 50 is the smallest size that holds bytes 48 and 49, and 49 is the largest that does not. The
  // last case has an offset above 0xFF, so both of its bytes matter.
  const Case cases[] = {
      {50, 0x0000, true}, {50, 0xFFFF, true}, {49, 0x10, false}, {1, 0x10, false}, {0x200, 0x1F0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::InstallHashProtocol(s);
    sim::PublishedFlashMap flash = sim::PublishFlashMap(
        s, sim::FlashMapBuilder().Record(0, RuntimeFlashBoardRecord, 0, 0x40, BoardRecordBytes(c.size, c.offset)));
    RuntimeFlashContextStartup();
    // The pointer is compared but not read through. For {0x200, 0x1F0} it is the flash start +
    // 0x40 + 0x1F0, that is + 0x230.
    EXPECT_EQ(RuntimeFlashContext.BoardData, c.found ? flash.flash + 0x40 + c.offset : nullptr);
    RuntimeFlashContextShutdown();
  }
  sim.MakeCurrent();
  sim::AttachServiceTables(sim);
}

// A record that FlashBase puts at address 0 is no record: no board data, and
// its offset field is not read.
TEST_F(RuntimeFlashContextTest, ABoardRecordAtAddressZeroGivesNoBoardData) {
  sim::FlashMapBuilder map;
  map.flashBase = 0 - static_cast<uint64_t>(0x40);
  map.Record(0, RuntimeFlashBoardRecord, 0, 0x40, BoardRecordBytes(0x80, 0x10), FlashMapNoHashCheck);
  sim::PublishFlashMap(sim, map);
  EXPECT_EQ(RuntimeFlashContextStartup(), EFI_SUCCESS);
  EXPECT_EQ(RuntimeFlashContext.BoardData, nullptr);
  RuntimeFlashContextShutdown();
}

TEST_F(RuntimeFlashContextTest, RuntimeImageRegistersThreePointersAndWithdrawsThemInOrder) {
  sim::PublishedFlashMap flash = Publish();
  // The image's code type decides whether pointers are registered.
  // BootServicesImageRegistersNothing leaves it alone and sees no calls at all.
  sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  // PointerConversionStartup may register a pointer of its own for a runtime image. Dropping the
  // calls made so far lets index 0 be the first one of the step under test.
  conversion.calls.clear();

  RuntimeFlashContextStartup();
  ASSERT_EQ(conversion.calls.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(conversion.calls[i].registration);
    EXPECT_EQ(conversion.calls[i].address, Order()[i]);
  }
  // ConvertAll adds the given distance to each registered pointer, which stands in for the
  // firmware's switch to virtual addresses.
  conversion.ConvertAll(0x7000000000ULL);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(RuntimeFlashContext.BoardData),
            reinterpret_cast<uintptr_t>(flash.flash + 0x5040) + 0x7000000000ULL);
  // Unsigned arithmetic wraps, so adding 0 - 0x7000000000 takes the same distance off again. This
  // has to come before the shutdown, which needs pointers that are usable in this process.
  conversion.ConvertAll(0 - 0x7000000000ULL);  // back to the addresses of this process

  conversion.calls.clear();
  EXPECT_EQ(RuntimeFlashContextShutdown(), EFI_SUCCESS);
  ASSERT_EQ(conversion.calls.size(), 3u);
  // Withdrawals run in the order of registration, not in reverse. EFI_SUCCESS for each shows that
  // the address handed back was one that had been registered.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_FALSE(conversion.calls[i].registration);
    EXPECT_EQ(conversion.calls[i].address, Order()[i]);
    EXPECT_EQ(conversion.calls[i].status, EFI_SUCCESS);
  }
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
}

TEST_F(RuntimeFlashContextTest, BootServicesImageRegistersNothing) {
  Publish();
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  RuntimeFlashContextStartup();
  RuntimeFlashContextShutdown();
  // The call list was not cleared after PointerConversionStartup, so this covers that step too: an
  // image without the runtime code type makes no conversion call anywhere.
  EXPECT_TRUE(conversion.calls.empty());
  EXPECT_NE(RuntimeFlashContext.BoardData, nullptr);
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
}

TEST_F(RuntimeFlashContextTest, ShutdownWithoutRuntimeServicesDoesNothing) {
  sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  conversion.calls.clear();
  // RuntimeFlashContextStartup has not run, so there is nothing to withdraw. The image type and
  // the conversion protocol would both permit calls, so an empty list means the shutdown returned
  // before making one.
  EXPECT_EQ(RuntimeFlashContextShutdown(), EFI_SUCCESS);
  EXPECT_TRUE(conversion.calls.empty());
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
}

// --- In SMM -----------------------------------------------------------------------------

struct SmmCase {
  const char *name;
  Where where;
  const char *failing;               // an SMM service failing once, or NULL
  bool protocolAtStart;              // the SMM protocol is installed before the step
  bool context;                      // the step took the SMM path and kept the table
  bool awaited;                      // a notification was registered
  bool writesBeforeFailing = false;  // the failing GetSmstLocation fills its output first
};

class RuntimeFlashSmm : public RuntimeFlashContextTest, public ::testing::WithParamInterface<SmmCase> {};

TEST_P(RuntimeFlashSmm, SmmPath) {
  const SmmCase &c = GetParam();
  Platform(c.where);
  sim::PublishedFlashMap flash = Publish();
  sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  conversion.calls.clear();
  static int smmProtocol = 0;  // an opaque interface: the driver calls none of its members
  if (c.protocolAtStart) smm->InstallProtocol(nullptr, RuntimeFlashSmmProtocolGuid, &smmProtocol);
  if (c.failing != nullptr) sim.FailService(c.failing, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  if (c.writesBeforeFailing) smm->smstWrittenOnFailure = smm->SystemTable();

  EXPECT_EQ(RuntimeFlashContextStartup(), EFI_SUCCESS);
  // The map is read in every phase.
  EXPECT_EQ(RuntimeFlashContext.RegionAddress, flash.flash + 0x1000);
  EXPECT_EQ(RuntimeFlashContext.BoardData, flash.flash + 0x5040);
  const bool inSmm = c.where == Where::InSmm;
  EXPECT_EQ(RuntimeFlashContext.RuntimeServices, inSmm ? nullptr : TheRuntimeServices);
  EXPECT_EQ(conversion.calls.size(), inSmm ? 0u : 3u) << "nothing is registered in SMM";
  EXPECT_EQ(RuntimeFlashContext.SmmSystemTable, c.context ? smm->SystemTable() : nullptr);
  EXPECT_EQ(RuntimeFlashContext.SmmProtocol, c.context && c.protocolAtStart ? &smmProtocol : nullptr);
  std::vector<sim::SmmNotifyInfo> notifies = smm != nullptr ? smm->Notifies() : std::vector<sim::SmmNotifyInfo>{};
  ASSERT_EQ(notifies.size(), c.awaited ? 1u : 0u);
  if (c.awaited) {
    EXPECT_TRUE(sim::SameGuid(notifies[0].protocol, RuntimeFlashSmmProtocolGuid));
    // The protocol arrives: the notification looks again and keeps it.
    smm->InstallProtocol(nullptr, RuntimeFlashSmmProtocolGuid, &smmProtocol);
    EXPECT_EQ(RuntimeFlashContext.SmmProtocol, &smmProtocol);
  }
  RuntimeFlashContextShutdown();
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
  EXPECT_EQ(conversion.registered.size(), 0u);
  if (c.awaited) {
    // Shut down, the image no longer hears of the protocol.
    EXPECT_FALSE(smm->Notifies()[0].live);
    RuntimeFlashContext.SmmProtocol = nullptr;
    smm->InstallProtocol(nullptr, RuntimeFlashSmmProtocolGuid, &smmProtocol);
    EXPECT_EQ(RuntimeFlashContext.SmmProtocol, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Phase, RuntimeFlashSmm,
                         ::testing::Values(SmmCase{"OutsideSmm", Where::OutsideSmm, nullptr, true, false, false},
                                           SmmCase{"InSmmProtocolThere", Where::InSmm, nullptr, true, true, false},
                                           SmmCase{"InSmmProtocolAwaited", Where::InSmm, nullptr, false, true, true},
                                           // No SMM system table: the step stops there.
                                           SmmCase{"InSmmNoTable", Where::InSmm, "SmmBase2.GetSmstLocation", true,
                                                   false, false},
                                           SmmCase{"InSmmTableWrittenThenFailed", Where::InSmm,
                                                   "SmmBase2.GetSmstLocation", true, false, false, true}),
                         [](const ::testing::TestParamInfo<SmmCase> &info) { return std::string(info.param.name); });

}  // namespace
