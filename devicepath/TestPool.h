// Host tests and fuzz targets: a minimal pool behind TheBootServices, so that
// the device path copies and texts can be checked without the simulated
// firmware. Allocations come from malloc and are accounted; a test can make
// the next or the nth allocation fail, and checks that everything was freed.
// LocateProtocol finds nothing: no protocol is installed. The live buffers
// are kept in a short list (a handful at a time) rather than a map, so that
// an allocation costs one malloc: the fuzz targets make thousands per input.
#pragma once

#include <cstdlib>
#include <utility>
#include <vector>

#include "firmware/Services.h"

class TestPool {
 public:
  TestPool() : previous_(TheBootServices) {
    table_.AllocatePool = &TestPool::Allocate;
    table_.FreePool = &TestPool::Free;
    table_.LocateProtocol = &TestPool::LocateNothing;
    live_.reserve(16);
    current_ = this;
    TheBootServices = &table_;
  }
  ~TestPool() {
    for (auto &entry : live_) std::free(entry.first);
    live_.clear();
    TheBootServices = previous_;
    current_ = nullptr;
  }
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;

  size_t LiveCount() const { return live_.size(); }
  size_t SizeOf(const void *buffer) const {
    for (const auto &entry : live_) {
      if (entry.first == buffer) return entry.second;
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
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    TestPool *pool = current_;
    pool->allocations_++;
    pool->lastType_ = type;
    if (pool->failNext_ || pool->allocations_ == pool->failAt_) {
      pool->failNext_ = false;
      return EFI_OUT_OF_RESOURCES;
    }
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return EFI_OUT_OF_RESOURCES;
    pool->live_.emplace_back(memory, size);
    *buffer = memory;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateNothing(const EFI_GUID *, VOID *, VOID **interface) {
    if (interface != nullptr) *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI Free(VOID *buffer) {
    TestPool *pool = current_;
    for (size_t i = pool->live_.size(); i-- != 0;) {
      if (pool->live_[i].first != buffer) continue;
      std::free(buffer);
      pool->live_[i] = pool->live_.back();
      pool->live_.pop_back();
      return EFI_SUCCESS;
    }
    pool->badFrees_++;
    return EFI_INVALID_PARAMETER;
  }

  static inline TestPool *current_ = nullptr;
  EFI_BOOT_SERVICES table_{};
  EFI_BOOT_SERVICES *previous_;
  std::vector<std::pair<void *, size_t>> live_;
  unsigned allocations_ = 0;
  unsigned badFrees_ = 0;
  EFI_MEMORY_TYPE lastType_ = EfiMaxMemoryType;
  bool failNext_ = false;
  unsigned failAt_ = 0;
};
