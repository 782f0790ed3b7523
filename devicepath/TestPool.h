// Host tests and fuzz targets: a minimal pool behind TheBootServices, so that
// the device path copies and texts can be checked without the simulated
// firmware. Allocations come from malloc and are accounted; a test can make
// the next or the nth allocation fail, and checks that everything was freed.
// LocateProtocol finds nothing: no protocol is installed. The live buffers
// are kept in a short list (a handful at a time) rather than a map, so that
// an allocation costs one malloc: the fuzz targets make thousands per input.
//
// A pool made with TestPoolBlocks::Recycled takes its buffers from
// RecycledBlocks instead of malloc (see there): the text renderer's fuzz
// target makes some 260 allocations an input, and AddressSanitizer's
// allocator (stack trace, quarantine, fill) cost more than the renderer.
// The pool's own functions carry no libFuzzer comparison hooks or counters
// (TEST_POOL_UNTRACED): what they compare is bookkeeping, not the input.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include "firmware/Services.h"

#if defined(__clang__)
#define TEST_POOL_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define TEST_POOL_UNTRACED
#endif

// Blocks that outlive the pools which used them, shared by every recycling
// TestPool of the process. A block is a malloc of its size class (a power of
// two from 64 bytes); while it is handed out, only the bytes asked for are
// addressable and the rest of the block is poisoned, so AddressSanitizer
// still reports a read or write past the buffer (exactly: blocks are 16-byte
// aligned, and its shadow marks a partly addressable last granule). A freed
// block is poisoned whole and queued behind QuarantineLength other freed
// blocks before it can be handed out again, so a use after free is reported
// for as long as it stays queued (some two inputs of the text renderer's
// target). Blocks beyond the largest class go to malloc and free as they
// are. Few classes, so that after the first inputs every class has blocks
// ready and an input makes no malloc of its own (libFuzzer checks an input
// for leaks whenever it makes more mallocs than frees).
class RecycledBlocks {
 public:
  TEST_POOL_UNTRACED static void *Take(size_t size) {
    const size_t sizeClass = ClassOf(size);
    if (sizeClass >= ClassCount) return std::malloc(size);
    Lists &lists = TheLists();
    std::vector<void *> &ready = lists.ready[sizeClass];
    void *block;
    if (ready.empty()) {
      block = std::malloc(BlockSize(sizeClass));
      if (block == nullptr) return nullptr;
      ASAN_POISON_MEMORY_REGION(block, BlockSize(sizeClass));
    } else {
      block = ready.back();
      ready.pop_back();
    }
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
  }

  TEST_POOL_UNTRACED static void Give(void *block, size_t size) {
    const size_t sizeClass = ClassOf(size);
    if (sizeClass >= ClassCount) {
      std::free(block);
      return;
    }
    ASAN_POISON_MEMORY_REGION(block, BlockSize(sizeClass));
    Lists &lists = TheLists();
    Queued &slot = lists.quarantine[lists.next];
    if (slot.block != nullptr) lists.ready[slot.sizeClass].push_back(slot.block);
    slot = {block, sizeClass};
    lists.next = (lists.next + 1) % QuarantineLength;
  }

 private:
  static constexpr size_t SmallestBlock = 64;
  static constexpr size_t ClassCount = 9;  // 64 bytes to 16 KiB
  static constexpr size_t QuarantineLength = 512;
  struct Queued {
    void *block;
    size_t sizeClass;
  };
  struct Lists {
    Lists() {
      for (auto &list : ready) list.reserve(2 * QuarantineLength);
    }
    std::vector<void *> ready[ClassCount];
    Queued quarantine[QuarantineLength] = {};
    size_t next = 0;
  };
  // Never destroyed, so that the blocks stay reachable for LeakSanitizer's
  // check at exit.
  TEST_POOL_UNTRACED static Lists &TheLists() {
    static Lists *const lists = new Lists;
    return *lists;
  }
  static constexpr size_t BlockSize(size_t sizeClass) { return SmallestBlock << sizeClass; }
  // A size of 0 takes a block of the first class with no addressable byte.
  TEST_POOL_UNTRACED static size_t ClassOf(size_t size) {
    size_t sizeClass = 0;
    while (sizeClass < ClassCount && BlockSize(sizeClass) < size) sizeClass++;
    return sizeClass;
  }
};

enum class TestPoolBlocks { Fresh, Recycled };

class TestPool {
 public:
  explicit TestPool(TestPoolBlocks blocks = TestPoolBlocks::Fresh)
      : previous_(TheBootServices), recycled_(blocks == TestPoolBlocks::Recycled) {
    table_.AllocatePool = &TestPool::Allocate;
    table_.FreePool = &TestPool::Free;
    table_.LocateProtocol = &TestPool::LocateNothing;
    live_.resize(16);
    current_ = this;
    TheBootServices = &table_;
  }
  ~TestPool() {
    for (size_t i = 0; i < liveCount_; i++) Release(live_[i].first, live_[i].second);
    liveCount_ = 0;
    TheBootServices = previous_;
    current_ = nullptr;
  }
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;

  size_t LiveCount() const { return liveCount_; }
  size_t SizeOf(const void *buffer) const {
    for (size_t i = 0; i < liveCount_; i++) {
      if (live_[i].first == buffer) return live_[i].second;
    }
    return 0;
  }
  unsigned Allocations() const { return allocations_; }
  unsigned BadFrees() const { return badFrees_; }
  EFI_MEMORY_TYPE LastType() const { return lastType_; }
  void FailNextAllocation() { failNext_ = true; }
  // The nth allocation attempt from now (1-based) fails; 0 fails none.
  void FailAllocation(unsigned nth) { failAt_ = nth == 0 ? 0 : allocations_ + nth; }

 private:
  TEST_POOL_UNTRACED static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    TestPool *pool = current_;
    pool->allocations_++;
    pool->lastType_ = type;
    if (pool->failNext_ || pool->allocations_ == pool->failAt_) {
      pool->failNext_ = false;
      return EFI_OUT_OF_RESOURCES;
    }
    void *memory = pool->recycled_ ? RecycledBlocks::Take(size) : std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return EFI_OUT_OF_RESOURCES;
    if (pool->liveCount_ == pool->live_.size()) pool->live_.resize(2 * pool->live_.size());
    pool->live_[pool->liveCount_++] = {memory, size};
    *buffer = memory;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateNothing(const EFI_GUID *, VOID *, VOID **interface) {
    if (interface != nullptr) *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  TEST_POOL_UNTRACED static EFI_STATUS EFIAPI Free(VOID *buffer) {
    TestPool *pool = current_;
    for (size_t i = pool->liveCount_; i-- != 0;) {
      if (pool->live_[i].first != buffer) continue;
      pool->Release(buffer, pool->live_[i].second);
      pool->live_[i] = pool->live_[--pool->liveCount_];
      return EFI_SUCCESS;
    }
    pool->badFrees_++;
    return EFI_INVALID_PARAMETER;
  }

  TEST_POOL_UNTRACED void Release(void *buffer, size_t size) const {
    if (recycled_) {
      RecycledBlocks::Give(buffer, size);
    } else {
      std::free(buffer);
    }
  }

  static inline TestPool *current_ = nullptr;
  EFI_BOOT_SERVICES table_{};
  EFI_BOOT_SERVICES *previous_;
  bool recycled_;
  // The first liveCount_ entries are the live buffers and their sizes.
  std::vector<std::pair<void *, size_t>> live_;
  size_t liveCount_ = 0;
  unsigned allocations_ = 0;
  unsigned badFrees_ = 0;
  EFI_MEMORY_TYPE lastType_ = EfiMaxMemoryType;
  bool failNext_ = false;
  unsigned failAt_ = 0;
};
