// Pool memory wrappers against the simulated pool: memory types, contents,
// allocation failures, and every path of the reallocation.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "firmware/Pool.h"
#include "sim/Testing.h"

namespace {

class PoolTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }

  // A driver-owned buffer holding 1, 2, 3, ...
  UINT8 *Patterned(UINTN size) {
    UINT8 *buffer = static_cast<UINT8 *>(PoolAlloc(size));
    // Starting at 1 keeps zero out of the pattern for sizes up to 255, so a zero read back after a
    // reallocation comes from clearing, not from the copy. The sizes used here go up to 32.
    for (UINTN i = 0; i < size; i++) buffer[i] = static_cast<UINT8>(i + 1);
    return buffer;
  }
};

// Both ends hold non-zero bytes, so a buffer that was cleared but not filled fails the comparison.
const UINT8 Source[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xAF, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0x55, 0xAA};

enum class Content { Any, Zero, Copy };
// One allocator with the type and content it promises; the lambda hides arguments other than the
// size, such as the memory type or Source.
struct AllocatorCase {
  const char *name;
  std::function<VOID *(UINTN)> allocate;
  EFI_MEMORY_TYPE type;
  // Any stands for undefined contents, where no byte is checked.
  Content content;
};

class PoolAllocators : public PoolTest, public ::testing::WithParamInterface<AllocatorCase> {};

TEST_P(PoolAllocators, GiveBuffersOfTheirTypeAndContent) {
  const AllocatorCase &c = GetParam();
  UINT8 *buffer = static_cast<UINT8 *>(c.allocate(sizeof(Source)));
  ASSERT_NE(buffer, nullptr);
  // The simulator's record of the allocation gives the size and type that reached the firmware,
  // which the pointer alone cannot show.
  const sim::Allocation *a = sim.FindAllocation(buffer);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, sizeof(Source));
  EXPECT_EQ(a->type, c.type);
  // A wrapper must get its buffer with a single allocation; a second one would leave a buffer
  // nobody frees.
  EXPECT_EQ(sim.CountCalls("AllocatePool"), 1u);
  for (UINTN i = 0; i < sizeof(Source); i++) {
    // Fresh simulated memory holds FreshMemoryByte, so a missing clear shows.
    if (c.content == Content::Zero) EXPECT_EQ(buffer[i], 0) << "byte " << i;
    if (c.content == Content::Copy) EXPECT_EQ(buffer[i], Source[i]) << "byte " << i;
  }
  EXPECT_EQ(PoolFree(buffer), EFI_SUCCESS);
  EXPECT_FALSE(sim.IsLive(buffer));
}

// The clearing and copying wrappers must test the pointer before they write; without that check
// they would write through null here.
TEST_P(PoolAllocators, AnswerNullWhenThePoolFails) {
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(GetParam().allocate(sizeof(Source)), nullptr);
  EXPECT_TRUE(sim.LiveAllocations().empty());
}

// The two OfType functions are given types other than EfiBootServicesData, so one that ignored its
// type argument would fail.
INSTANTIATE_TEST_SUITE_P(
    Pool, PoolAllocators,
    ::testing::Values(
        AllocatorCase{"PoolAlloc", [](UINTN n) { return PoolAlloc(n); }, EfiBootServicesData, Content::Any},
        AllocatorCase{"PoolAllocRuntime", [](UINTN n) { return PoolAllocRuntime(n); }, EfiRuntimeServicesData,
                      Content::Any},
        AllocatorCase{"PoolAllocOfType", [](UINTN n) { return PoolAllocOfType(EfiLoaderData, n); }, EfiLoaderData,
                      Content::Any},
        AllocatorCase{"PoolAllocZero", [](UINTN n) { return PoolAllocZero(n); }, EfiBootServicesData, Content::Zero},
        AllocatorCase{"PoolAllocCopy", [](UINTN n) { return PoolAllocCopy(n, Source); }, EfiBootServicesData,
                      Content::Copy},
        AllocatorCase{"PoolAllocCopyOfType",
                      [](UINTN n) { return PoolAllocCopyOfType(EfiRuntimeServicesData, n, Source); },
                      EfiRuntimeServicesData, Content::Copy}),
    [](const ::testing::TestParamInfo<AllocatorCase> &info) { return std::string(info.param.name); });

struct ReallocCase {
  const char *name;
  bool oldNull;
  UINTN oldSize;
  UINTN newSize;
};

class PoolReallocation : public PoolTest, public ::testing::WithParamInterface<ReallocCase> {};

TEST_P(PoolReallocation, CopiesTheCommonPartZeroesTheRestAndFreesTheOld) {
  const ReallocCase &c = GetParam();
  UINT8 *old = c.oldNull ? nullptr : Patterned(c.oldSize);
  // Drops the allocation made by Patterned from the log, leaving the calls of the reallocation.
  sim.ClearCalls();

  UINT8 *grown = static_cast<UINT8 *>(PoolRealloc(c.oldSize, c.newSize, old));
  ASSERT_NE(grown, nullptr);
  const sim::Allocation *a = sim.FindAllocation(grown);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, c.newSize);
  EXPECT_EQ(a->type, EfiBootServicesData);
  // Growing 8 to 40 copies 8 bytes and expects zeros in bytes 8 to 39; shrinking 32 to 8 copies 8
  // and leaves no tail to check.
  UINTN copied = c.oldNull ? 0 : std::min(c.oldSize, c.newSize);
  for (UINTN i = 0; i < c.newSize; i++) {
    EXPECT_EQ(grown[i], i < copied ? static_cast<UINT8>(i + 1) : 0) << "byte " << i;
  }
  if (old != nullptr) EXPECT_FALSE(sim.IsLive(old));
  // Counted before the PoolFree below, which would add a call of its own.
  EXPECT_EQ(sim.CountCalls("FreePool"), c.oldNull ? 0u : 1u) << sim.CallLogText();
  PoolFree(grown);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolReallocation,
                         ::testing::Values(ReallocCase{"NullOldBuffer", true, 0, 16},
                                           // OldSize is ignored without an old buffer: nothing is read.
                                           ReallocCase{"NullOldBufferWithOldSize", true, 64, 16},
                                           ReallocCase{"Shrinking", false, 32, 8}, ReallocCase{"Growing", false, 8, 40},
                                           ReallocCase{"SameSize", false, 16, 16}),
                         [](const ::testing::TestParamInfo<ReallocCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(PoolTest, FailedReallocationLeavesTheOldBufferAliveAndUntouched) {
  UINT8 *old = Patterned(16);
  // Set after Patterned has allocated, so the fault hits the new buffer and not the old one.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  sim.ClearCalls();
  EXPECT_EQ(PoolRealloc(16, 64, old), nullptr);
  ASSERT_TRUE(sim.IsLive(old));
  for (UINTN i = 0; i < 16; i++) EXPECT_EQ(old[i], i + 1);
  EXPECT_EQ(sim.CountCalls("FreePool"), 0u);
  PoolFree(old);
}

// The old buffer is EfiBootServicesData, so the new type has to come from the argument and is not
// inherited from the old allocation.
TEST_F(PoolTest, ReallocationOfTypeKeepsTheRequestedType) {
  UINT8 *old = Patterned(8);
  UINT8 *moved = static_cast<UINT8 *>(PoolReallocOfType(EfiRuntimeServicesData, 8, 12, old));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(sim.FindAllocation(moved)->type, EfiRuntimeServicesData);
  PoolFree(moved);
}

TEST_F(PoolTest, PoolFreeReturnsTheFirmwareStatus) {
  EXPECT_EQ(PoolFree(PoolAlloc(4)), EFI_SUCCESS);
  // A stack address is unknown to the pool, and the firmware's error has to pass through PoolFree
  // unchanged.
  UINT8 notFromThePool[8];
  EXPECT_EQ(PoolFree(notFromThePool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim.Misuse().size(), 1u);
  sim.ClearMisuse();
}

}  // namespace
