// The memory space check on a GCD map of known ranges: which types count,
// ranges that span descriptors or leave them, the address space's top, and
// no DXE services at all.
#include <gtest/gtest.h>

#include "services/MemorySpace.h"
#include "services/SmmAwareness.h"
#include "sim/DxeServices.h"
#include "sim/Testing.h"

namespace {

constexpr UINT64 Top = sim::DxeServicesModel::AddressSpaceEnd;

class MemorySpaceTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    sim::DxeServicesModel &m = sim::PublishDxeServices(sim);
    dxe = &m;
    m.AddMemorySpace(0x100000, 0x100000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB, EFI_MEMORY_WB);
    m.AddMemorySpace(0x200000, 0x1000, EfiGcdMemoryTypeReserved, EFI_MEMORY_WB, EFI_MEMORY_WB);
    m.AddMemorySpace(0x201000, 0x1000, EfiGcdMemoryTypeUnaccepted, EFI_MEMORY_WB, EFI_MEMORY_WB);
    m.AddMemorySpace(0x300000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_RP, EFI_MEMORY_RP);
    m.AddMemorySpace(0x400000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC, EFI_MEMORY_UC);
    m.AddMemorySpace(0x500000, 0x1000, EfiGcdMemoryTypePersistent, EFI_MEMORY_WB, EFI_MEMORY_WB);
    m.AddMemorySpace(0x600000, 0x1000, EfiGcdMemoryTypeMoreReliable, EFI_MEMORY_WB, EFI_MEMORY_WB);
    // Sixteen neighbouring pages, each a descriptor of its own.
    for (UINT64 page = 0; page < MemoryRangeDescriptorLimit + 1; page++) {
      m.AddMemorySpace(0x700000 + page * 0x1000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB, EFI_MEMORY_WB);
    }
    m.AddMemorySpace(Top - 0x1000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB, EFI_MEMORY_WB);
    FreshLoad();
  }
  // Nothing remembered from an earlier check.
  void FreshLoad() {
    sim::AttachServiceTables(sim);
    ASSERT_EQ(DxeServicesStartup(), EFI_SUCCESS);
  }
  sim::DxeServicesModel *dxe = nullptr;
};

TEST_F(MemorySpaceTest, TheWholeRangeMustLieInDescribedMemory) {
  struct Case {
    const char *name;
    UINT64 address, size;
    bool memory;
    size_t asked;  // GetMemorySpaceDescriptor calls
  };
  const UINT64 limitSpan = MemoryRangeDescriptorLimit * 0x1000;
  const Case cases[] = {
      {"inside system memory", 0x100010, 28, true, 1},
      {"its last byte", 0x1FFFFF, 1, true, 1},
      {"size 0 checks the byte at the address", 0x1FFFFF, 0, true, 1},
      {"across into the neighbouring reserved range", 0x1FFFF0, 0x20, true, 2},
      {"reserved memory", 0x200000, 0x1000, true, 1},
      {"straddling into unaccepted memory", 0x200FF0, 0x20, false, 2},
      {"unaccepted memory", 0x201000, 4, false, 1},
      {"read-protected memory", 0x300000, 4, false, 1},
      {"memory-mapped I/O", 0x400000, 0x1000, true, 1},
      {"straddling the end of a range into non-existent space", 0x400FF0, 0x20, false, 2},
      {"persistent memory", 0x500000, 8, true, 1},
      {"more reliable memory", 0x600FF8, 8, true, 1},
      {"in no range (non-existent space)", 0x900000, 4, false, 1},
      {"non-existent space, size 0", 0x900000, 0, false, 1},
      {"starting in non-existent space, ending in memory", 0xFFFF0, 0x20, false, 1},
      {"the most descriptors a range may span", 0x700000, limitSpan, true, MemoryRangeDescriptorLimit},
      {"one descriptor more", 0x700000, limitSpan + 1, false, MemoryRangeDescriptorLimit},
      {"the map's last byte", Top - 1, 1, true, 1},
      {"past the map's end", Top - 0x10, 0x20, false, 2},
      {"address 0", 0, 28, false, 0},
      {"address and size pass 2^64", 0xFFFFFFFFFFFFF000ULL, 0x1001, false, 0},
      {"a size that wraps to below the address", 0x100000, ~0ULL, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FreshLoad();
    dxe->calls.clear();
    EXPECT_EQ(RangeIsMemory(c.address, c.size), c.memory ? TRUE : FALSE);
    EXPECT_EQ(dxe->calls.size(), c.asked);
  }
}

TEST_F(MemorySpaceTest, TheLastDescriptorThatCountedIsNotAskedForAgain) {
  struct Case {
    const char *name;
    UINT64 address, size;
    bool memory;
    size_t asked;
  };
  const Case cases[] = {
      {"a first range", 0x100010, 28, true, 1},
      {"another inside the same descriptor", 0x180000, 0x1000, true, 0},
      {"the descriptor's whole range", 0x100000, 0x100000, true, 0},
      {"reaching past it: the next descriptor is asked for", 0x1FFFF0, 0x20, true, 2},
      {"now the reserved range is the one remembered", 0x200000, 8, true, 0},
      {"and the first one is asked for again", 0x100010, 28, true, 1},
      {"no memory is never remembered", 0x900000, 4, false, 1},
      {"asked again", 0x900000, 4, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dxe->calls.clear();
    EXPECT_EQ(RangeIsMemory(c.address, c.size), c.memory ? TRUE : FALSE);
    EXPECT_EQ(dxe->calls.size(), c.asked);
  }
}

// In SMM the map's read protection does not count: SMRAM is readable there
// whatever the boot-services view says.
TEST_F(MemorySpaceTest, ReadProtectionCountsOnlyOutsideSmm) {
  for (bool inSmm : {false, true}) {
    SCOPED_TRACE(inSmm ? "in SMM" : "outside SMM");
    FreshLoad();
    RunningInSmm = inSmm ? TRUE : FALSE;
    EXPECT_EQ(RangeIsMemory(0x300000, 24), inSmm ? TRUE : FALSE);
    EXPECT_FALSE(RangeIsMemory(0x201000, 4)) << "unaccepted memory, in either";
  }
}

TEST_F(MemorySpaceTest, AFailingDescriptorLookupIsNoMemory) {
  sim.FailService("GetMemorySpaceDescriptor", sim::FaultPlan::Once(2, EFI_DEVICE_ERROR));
  EXPECT_TRUE(RangeIsMemory(0x400000, 4));
  EXPECT_FALSE(RangeIsMemory(0x100000, 4));
  EXPECT_TRUE(RangeIsMemory(0x100000, 4));
}

TEST(MemorySpaceWithoutDxeServices, EveryOtherAddressIsTakenAsGiven) {
  sim::Simulator s;
  sim::AttachServiceTables(s);
  ASSERT_EQ(DxeServicesStartup(), EFI_NOT_FOUND);
  EXPECT_TRUE(RangeIsMemory(0x0078000001400000ULL, 28));  // not even canonical: nothing to ask
  EXPECT_TRUE(RangeIsMemory(1, 0));
  EXPECT_FALSE(RangeIsMemory(0, 28));
  EXPECT_FALSE(RangeIsMemory(0xFFFFFFFFFFFFFFF0ULL, 0x20));
  EXPECT_TRUE(s.Calls().empty()) << s.CallLogText();
}

}  // namespace
