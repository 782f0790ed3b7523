// Fuzzes DevPathIsValid, DevPathInstanceSize, DevPathSize and
// DevPathDuplicate on outside bytes with an outside MaxSize. The path lies
// in a heap buffer of exactly MaxSize bytes (at an even or odd address), so
// AddressSanitizer reports any read beyond MaxSize.
//
// Input: byte 0 bit 0 = odd address; bytes 1-2 = MaxSize (little-endian,
// modulo the number of path bytes + 1); the rest is the path.
//
// Invariants:
// - DevPathIsValid(Path, MaxSize) and DevPathInstanceSize(Path, MaxSize) != 0
//   agree;
// - an accepted path walks node by node (each at least a header long) to an
//   End Entire node of length 4 inside MaxSize, and its size is where that
//   walk ends: DevPathInstanceSize and DevPathSize answer it, the path is
//   valid within exactly that size and not within one byte less;
// - DevPathDuplicate of an accepted path holds the same bytes in a pool
//   buffer of that size, and every buffer is freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "devicepath/DevPath.h"
#include "devicepath/TestPool.h"
#include "firmware/Pool.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The harness's own walk over an accepted path: the byte size up to and
// including the End Entire node, or 0 when the walk leaves MaxSize.
size_t WalkToEnd(const UINT8 *path, size_t maxSize) {
  size_t offset = 0;
  while (offset + 4 <= maxSize) {
    const UINT8 *node = path + offset;
    size_t length = node[2] | (node[3] << 8);
    if (node[0] == 0x7F && node[1] == 0xFF) return length == 4 ? offset + 4 : 0;
    if (length < 4) return 0;
    offset += length;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const size_t misalign = data[0] & 1;
  const size_t pathBytes = size - 3;
  const UINTN maxSize = (data[1] | (data[2] << 8)) % (pathBytes + 1);
  std::unique_ptr<UINT8[]> storage(new UINT8[maxSize + misalign]);
  std::memcpy(storage.get() + misalign, data + 3, maxSize);
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(storage.get() + misalign);
  const UINT8 *bytes = storage.get() + misalign;

  const UINTN instanceSize = DevPathInstanceSize(path, maxSize);
  if (maxSize == 0) {
    // No room for a node; MaxSize 0 would mean "no limit" to DevPathIsValid.
    Check(instanceSize == 0);
    return 0;
  }
  const BOOLEAN valid = DevPathIsValid(path, maxSize);
  Check((valid != FALSE) == (instanceSize != 0));
  const size_t walked = WalkToEnd(bytes, maxSize);
  Check((walked != 0) == (valid != FALSE));
  if (!valid) return 0;

  Check(instanceSize == walked && walked <= maxSize);
  Check(DevPathSize(path) == walked);
  Check(DevPathIsValid(path, 0));
  Check(DevPathIsValid(path, walked));
  Check(!DevPathIsValid(path, walked - 1));
  Check(DevPathInstanceSize(path, walked) == walked);
  Check(DevPathInstanceSize(path, walked - 1) == 0);

  TestPool pool;
  EFI_DEVICE_PATH_PROTOCOL *copy = DevPathDuplicate(path);
  Check(copy != nullptr);
  Check(pool.SizeOf(copy) == walked);
  Check(std::memcmp(copy, bytes, walked) == 0);
  Check(PoolFree(copy) == EFI_SUCCESS);
  Check(pool.LiveCount() == 0 && pool.BadFrees() == 0);
  return 0;
}
