// Device path node helpers on well-formed and malformed byte sequences. Each
// path is copied into a heap buffer of exactly the bytes the call may read
// (AddressSanitizer reports a read past it), at an even and at an odd
// address (UndefinedBehaviorSanitizer reports a misaligned 16-bit load).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "devicepath/DevPath.h"
#include "devicepath/TestPool.h"
#include "firmware/Pool.h"

namespace {

using Bytes = std::vector<UINT8>;

// The length field is written low byte first and is independent of how many body bytes follow, so
// a case can build a node that lies about its size: Node(1, 1, 0x40, 6) claims 64 bytes and has
// 10. Body bytes count up from 0xB0.
Bytes Node(UINT8 type, UINT8 subType, UINT16 length, size_t bodyBytes) {
  Bytes node = {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  for (size_t i = 0; i < bodyBytes; i++) node.push_back(static_cast<UINT8>(0xB0 + i));
  return node;
}
// An honest node: the body fills exactly what the length claims beyond the 4-byte header. A length
// below 4 still yields a whole header, with no body.
Bytes Node(UINT8 type, UINT8 subType, UINT16 length) {
  return Node(type, subType, length, length >= 4 ? length - 4 : 0);
}
Bytes Pci() { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6); }
// Any length other than 4 makes an End Entire node that DevPathIsValid and DevPathInstanceSize
// must refuse, although DevPathIsEnd still recognises it by type and subtype.
Bytes End(UINT16 length = 4) {
  return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, length, length >= 4 ? length - 4 : 0);
}
Bytes EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4); }

// Joins the pieces without adding an end node, so each case decides for itself whether the path is
// terminated. A piece may itself be a joined path.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes &node : nodes) path.insert(path.end(), node.begin(), node.end());
  return path;
}

// Holds the first `length` bytes of a path at an address with the given
// misalignment, and nothing after them.
class Placed {
 public:
  // The allocation is exactly length + misalign bytes, so its end is the end of what the call may
  // read. With misalign 1 the path starts at an odd address, because new[] returns an aligned
  // block.
  Placed(const Bytes &bytes, size_t length, size_t misalign)
      : storage_(new UINT8[length + misalign]), misalign_(misalign) {
    // The copy is also limited by the source, since a caller may ask for more bytes than the path
    // has.
    std::memcpy(storage_.get() + misalign, bytes.data(), std::min(length, bytes.size()));
  }
  const EFI_DEVICE_PATH_PROTOCOL *Get() const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(storage_.get() + misalign_);
  }

 private:
  std::unique_ptr<UINT8[]> storage_;
  size_t misalign_;
};

struct PathCase {
  const char *name;
  Bytes bytes;
  // The unlimited operations walk to the End Entire node however far it is;
  // false for a path whose nodes claim more bytes than it has.
  bool walkable;
  UINTN size;                                           // DevPathSize: 0 for an ill-formed path
  // A MaxSize of 0 is an ordinary entry in both lists but means opposite things: no limit for
  // DevPathIsValid, and no room at all for DevPathInstanceSize.
  std::vector<std::pair<UINTN, bool>> validWithin;      // DevPathIsValid(MaxSize) answers
  std::vector<std::pair<UINTN, UINTN>> instanceWithin;  // DevPathInstanceSize(MaxSize) answers
};

PathCase Case(const char *name, Bytes bytes, bool walkable, UINTN size, std::vector<std::pair<UINTN, bool>> valid,
              std::vector<std::pair<UINTN, UINTN>> instance) {
  return {name, std::move(bytes), walkable, size, std::move(valid), std::move(instance)};
}

std::vector<PathCase> Cases() {
  // The limits sit on both sides of the true size. PCI, SATA and end take 6 + 10 + 4 = 20 bytes,
  // so 20 passes and 19 fails. The two instances take 6 + 4 + 6 + 9 + 4 = 29, which shows that an
  // End Instance node does not stop a walk. In the last case 6 + 64 = 70 bytes are claimed but
  // only 16 exist, so even a MaxSize of 70 must fail before the missing bytes are read.
  std::vector<PathCase> cases = {
      Case("only the End Entire node", End(), true, 4, {{0, true}, {4, true}, {5, true}, {3, false}, {1, false}},
           {{4, 4}, {100, 4}, {3, 0}, {0, 0}}),
      Case("one 4-byte node", Path({Node(1, 1, 4), End()}), true, 8,
           {{0, true}, {8, true}, {9, true}, {7, false}, {4, false}}, {{8, 8}, {7, 0}, {4, 0}}),
      Case("PCI, SATA, end", Path({Pci(), Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10), End()}), true, 20,
           {{0, true}, {20, true}, {19, false}, {10, false}}, {{20, 20}, {19, 0}, {21, 20}}),
      Case("End Entire node of length 5", End(5), true, 0, {{0, false}, {5, false}, {100, false}}, {{5, 0}, {100, 0}}),
      Case("End Entire node of length 3", End(3), true, 0, {{0, false}, {4, false}}, {{4, 0}}),
      Case("two instances", Path({Pci(), EndInstance(), Pci(), Node(4, 4, 9), End()}), true, 29,
           {{0, true}, {29, true}, {28, false}, {10, false}}, {{29, 29}, {28, 0}, {10, 0}}),
      Case("End Instance without End Entire", Path({Pci(), EndInstance()}), false, 0, {{10, false}}, {{10, 0}}),
      Case("node of 261 bytes: the length's high byte counts", Path({Node(4, 4, 0x105), End()}), true, 265,
           {{0, true}, {265, true}, {264, false}}, {{265, 265}, {264, 0}}),
      Case("node claiming more bytes than there are", Path({Pci(), Node(1, 1, 0x40, 6)}), false, 0,
           {{16, false}, {70, false}}, {{16, 0}}),
  };
  // Lengths 0 to 3 cannot step past a header, and 0 would not advance at all. These paths count as
  // walkable because the length check stops the unlimited walk at the bad node.
  for (UINT16 length = 0; length < 4; length++) {
    cases.push_back(Case("first node shorter than its header", Path({Node(1, 1, length, 4), End()}), true, 0,
                         {{0, false}, {100, false}}, {{100, 0}}));
    cases.push_back(Case("second node shorter than its header", Path({Pci(), Node(1, 1, length, 4), End()}), true, 0,
                         {{0, false}, {100, false}}, {{100, 0}}));
  }
  // 500 nodes of 6 bytes and the end node make 3004 bytes. The case relies on DevicePathNodeLimit
  // being 0: a limit from 1 to 500 would reject this path.
  Bytes many;
  for (int i = 0; i < 500; i++) many = Path({many, Pci()});
  cases.push_back(Case("500 nodes", Path({many, End()}), true, 3004, {{0, true}, {3004, true}, {3003, false}},
                       {{3004, 3004}, {3003, 0}}));
  return cases;
}

TEST(DevPath, ValidityAndSizesOfWellFormedAndMalformedPaths) {
  TestPool pool;
  for (const PathCase &c : Cases()) {
    for (size_t misalign : {0, 1}) {
      std::string where = std::string(c.name) + (misalign ? " (odd address)" : "");
      for (auto [maxSize, valid] : c.validWithin) {
        // A MaxSize of 0 means no limit: the call may read the whole path.
        size_t readable = maxSize == 0 ? c.bytes.size() : std::min<size_t>(maxSize, c.bytes.size());
        if (maxSize == 0 && !c.walkable) continue;
        // A fresh buffer for each limit keeps the sanitizer's boundary at exactly the bytes this
        // call may touch.
        Placed placed(c.bytes, readable, misalign);
        EXPECT_EQ(DevPathIsValid(placed.Get(), maxSize), valid) << where << ", MaxSize " << maxSize;
      }
      for (auto [maxSize, size] : c.instanceWithin) {
        Placed placed(c.bytes, std::min<size_t>(maxSize, c.bytes.size()), misalign);
        EXPECT_EQ(DevPathInstanceSize(placed.Get(), maxSize), size) << where << ", MaxSize " << maxSize;
      }
      // From here on the calls take no size, so a path without a reachable end node would send
      // them past the buffer.
      if (!c.walkable) continue;
      Placed placed(c.bytes, c.bytes.size(), misalign);
      EXPECT_EQ(DevPathSize(placed.Get()), c.size) << where;
      // Taken before the copy, so that a refused path can be shown to cost no allocation, not
      // merely to return NULL.
      unsigned allocationsBefore = pool.Allocations();
      EFI_DEVICE_PATH_PROTOCOL *copy = DevPathDuplicate(placed.Get());
      if (c.size == 0) {
        EXPECT_EQ(copy, nullptr) << where;
        EXPECT_EQ(pool.Allocations(), allocationsBefore) << where << ": nothing to allocate for";
        continue;
      }
      ASSERT_NE(copy, nullptr) << where;
      EXPECT_EQ(pool.SizeOf(copy), c.size) << where;
      EXPECT_EQ(pool.LastType(), EfiBootServicesData) << where;
      EXPECT_EQ(0, std::memcmp(copy, c.bytes.data(), c.size)) << where;
      EXPECT_EQ(PoolFree(copy), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(pool.LiveCount(), 0u);
  EXPECT_EQ(pool.BadFrees(), 0u);
}

// DevPathIsValid is left out because its Path must not be NULL; the other three answer NULL
// themselves.
TEST(DevPath, NullPaths) {
  TestPool pool;
  EXPECT_EQ(DevPathSize(nullptr), 0u);
  EXPECT_EQ(DevPathDuplicate(nullptr), nullptr);
  EXPECT_EQ(DevPathInstanceSize(nullptr, 100), 0u);
  EXPECT_EQ(pool.Allocations(), 0u);
}

// The count of 1 shows that the pool was really asked, so the NULL comes from the failed
// allocation and not from the path being refused.
TEST(DevPath, DuplicateAnswersNullWhenThePoolIsExhausted) {
  TestPool pool;
  Bytes path = Path({Pci(), End()});
  pool.FailNextAllocation();
  EXPECT_EQ(DevPathDuplicate(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data())), nullptr);
  EXPECT_EQ(pool.Allocations(), 1u);
  EXPECT_EQ(pool.LiveCount(), 0u);
}

TEST(DevPath, NodeAccessorsAtAnOddAddress) {
  // The two bytes of 0x0123 differ, so reading them in the wrong order would give 0x2301 and fail
  // the checks below.
  Bytes path = Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0x0123), EndInstance(), End()});
  Placed placed(path, path.size(), 1);
  const EFI_DEVICE_PATH_PROTOCOL *first = placed.Get();
  EXPECT_EQ(DevPathNodeType(first), MEDIA_DEVICE_PATH);
  EXPECT_EQ(DevPathNodeSubType(first), MEDIA_FILEPATH_DP);
  EXPECT_EQ(DevPathNodeLength(first), 0x0123);
  EXPECT_FALSE(DevPathIsEnd(first));

  const EFI_DEVICE_PATH_PROTOCOL *second = DevPathNextNode(first);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(second), reinterpret_cast<const UINT8 *>(first) + 0x0123);
  EXPECT_FALSE(DevPathIsEnd(second)) << "an End Instance node is not the end";
  const EFI_DEVICE_PATH_PROTOCOL *third = DevPathNextNode(second);
  EXPECT_TRUE(DevPathIsEnd(third));

  // The subtype alone matches End Entire here, so this fails if DevPathIsEnd ever stops comparing
  // the type.
  Bytes notEnd = Node(0x7E, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4);
  EXPECT_FALSE(DevPathIsEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(notEnd.data())));
}

}  // namespace

// The recycling pool of the text renderer's fuzz target keeps
// AddressSanitizer's reports: a byte past a buffer, a byte before it, and a
// freed buffer while its block waits in the queue; a block is handed out
// again only behind 512 other freed blocks.
namespace {

VOID *Take(UINTN size) {
  VOID *buffer = nullptr;
  EXPECT_EQ(TheBootServices->AllocatePool(EfiBootServicesData, size, &buffer), EFI_SUCCESS);
  return buffer;
}

}  // namespace

TEST(RecycledPoolDeathTest, ReportsReadsOutsideALiveBufferAndAfterFree) {
  TestPool pool(TestPoolBlocks::Recycled);
  // The offset counts from the start of the buffer: for a size of 13, offset 13 is the first byte
  // outside and -1 the byte before.
  struct Case {
    const char *name;
    UINTN size;
    ptrdiff_t offset;
    bool freeFirst;
  };
  const Case cases[] = {
      {"one past 13 bytes", 13, 13, false},
      {"one past 64 bytes", 64, 64, false},
      {"one past 4096 bytes", 4096, 4096, false},
      {"one before", 13, -1, false},
      {"after free", 13, 0, true},
      {"after free, last byte", 4096, 4095, true},
  };
  // EXPECT_DEATH runs its statement in a child process, so these blocks never count as live in
  // this process's pool. The volatile pointer keeps the otherwise unused read from being optimised
  // away.
  for (const Case &c : cases) {
    EXPECT_DEATH(
        {
          auto *bytes = static_cast<volatile UINT8 *>(Take(c.size));
          if (c.freeFirst) TheBootServices->FreePool(const_cast<UINT8 *>(bytes));
          UINT8 value = bytes[c.offset];
          (void)value;
        },
        "AddressSanitizer")
        << c.name;
  }
  // Every byte asked for is usable.
  auto *bytes = static_cast<UINT8 *>(Take(13));
  std::memset(bytes, 0xA5, 13);
  EXPECT_EQ(PoolFree(bytes), EFI_SUCCESS);
}

TEST(RecycledPool, HandsAFreedBlockOutAgainOnlyBehindTheQueue) {
  TestPool pool(TestPoolBlocks::Recycled);
  VOID *first = Take(100);
  ASSERT_EQ(PoolFree(first), EFI_SUCCESS);
  // Stays -1 if the block never comes back within 2000 rounds, which fails the check below as
  // well.
  int reusedAfter = -1;
  for (int i = 0; i < 2000 && reusedAfter < 0; i++) {
    VOID *next = Take(100);
    // At round i, i other blocks have been freed since the first one, so the index itself is the
    // length of the queue ahead of it.
    if (next == first) reusedAfter = i;
    ASSERT_EQ(PoolFree(next), EFI_SUCCESS);
  }
  EXPECT_GE(reusedAfter, 512);
  EXPECT_EQ(pool.LiveCount(), 0u);
}
