// Fuzzes DevicePathText on device paths that DevPathIsValid accepts, with
// arbitrary node types, subtypes, lengths and contents, and optionally one
// failing allocation. The path lies in a heap buffer of exactly its size (at
// an even or odd address), and every node is also rendered alone by its
// table handler from a buffer of exactly the node's Length, so
// AddressSanitizer reports any read outside the path or a node.
//
// Input: byte 0 = the allocation that fails (1..255), 0 for none; byte 1
// bit 0 = odd address; then node records: type selector, subtype, payload
// length L (255: 255 + 4 * the next byte), the payload. Type selectors below
// 0x80 pick 1, 2, 3, 4, 5 or 0x7F (selector % 6) with subtype % 32, so that
// the table's rows are hit often; from 0x80 on both bytes are taken as they
// are. The path is the nodes and an End Entire node; inputs whose path
// DevPathIsValid refuses are skipped.
//
// Invariants:
// - without a failure the text is never NULL; with one it is NULL only when
//   the failing allocation was the last one (the final copy);
// - a text is a pool buffer of exactly its characters and terminator;
// - nothing is left allocated and nothing is freed twice;
// - without a failure, when the text stays within 478 characters (so no
//   piece was dropped) it equals the nodes' texts rendered alone and joined
//   with '/', except before End Instance nodes and at the start.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devicepath/DevPath.h"
#include "devicepath/DevPathText.h"
#include "devicepath/TestPool.h"
#include "firmware/Pool.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint8_t KnownTypes[] = {1, 2, 3, 4, 5, 0x7F};
constexpr size_t LongestUncutText = (TextPieceLimit - 2) / 2 - 1;  // 478 characters

std::vector<uint8_t> BuildPath(const uint8_t *data, size_t size) {
  std::vector<uint8_t> path;
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t selector = data[at], subType = data[at + 1];
    size_t payload = data[at + 2];
    at += 3;
    if (payload == 255 && at < size) payload += 4 * size_t{data[at++]};
    if (payload > size - at) payload = size - at;
    uint8_t type = selector;
    if (selector < 0x80) {
      type = KnownTypes[selector % sizeof(KnownTypes)];
      subType %= 32;
    }
    const size_t length = 4 + payload;
    path.insert(path.end(), {type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    path.insert(path.end(), data + at, data + at + payload);
    at += payload;
  }
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  return path;
}

// A node's text by its row's handler alone, from a copy of exactly its Length.
std::u16string NodeTextAlone(const EFI_DEVICE_PATH_PROTOCOL *node) {
  const NodeTextEntry *entry = NodeTextLookup(DevPathNodeType(node), DevPathNodeSubType(node));
  const UINT16 length = DevPathNodeLength(node);
  if (entry == nullptr || length < entry->MinLength) return u"?";
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
  std::memcpy(copy.get(), node, length);
  TextBuilder builder = {nullptr, 0, 0};
  entry->Handler(&builder, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(copy.get()));
  std::u16string text;
  if (builder.Text != nullptr) {
    text.assign(reinterpret_cast<const char16_t *>(builder.Text), builder.Count);
    Check(PoolFree(builder.Text) == EFI_SUCCESS);
  }
  return text;
}

bool IsEndInstance(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return DevPathNodeType(node) == 0x7F && DevPathNodeSubType(node) == 0x01;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const unsigned failing = data[0];
  const size_t misalign = data[1] & 1;
  const std::vector<uint8_t> bytes = BuildPath(data + 2, size - 2);
  std::unique_ptr<uint8_t[]> storage(new uint8_t[bytes.size() + misalign]);
  std::memcpy(storage.get() + misalign, bytes.data(), bytes.size());
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(storage.get() + misalign);
  if (!DevPathIsValid(path, bytes.size())) return 0;

  TestPool pool(TestPoolBlocks::Recycled);
  pool.FailAllocation(failing);
  CHAR16 *text = DevicePathText(path);
  const unsigned attempts = pool.Allocations();
  const bool failed = failing != 0 && failing <= attempts;
  pool.FailAllocation(0);
  Check(text != nullptr || (failed && failing == attempts));
  std::u16string rendered;
  if (text != nullptr) {
    const size_t bufferSize = pool.SizeOf(text);
    Check(bufferSize >= 2 && bufferSize % 2 == 0);
    const auto *characters = reinterpret_cast<const char16_t *>(text);
    Check(characters[bufferSize / 2 - 1] == 0);
    rendered.assign(characters);
    Check((rendered.size() + 1) * 2 == bufferSize);
    Check(PoolFree(text) == EFI_SUCCESS);
  }
  Check(pool.LiveCount() == 0 && pool.BadFrees() == 0);

  // Every node alone, and the joined texts when nothing can have been cut.
  std::u16string joined;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !DevPathIsEnd(node); node = DevPathNextNode(node)) {
    if (!joined.empty() && !IsEndInstance(node)) joined += u'/';
    joined += NodeTextAlone(node);
  }
  Check(pool.LiveCount() == 0 && pool.BadFrees() == 0);
  if (!failed && joined.size() <= LongestUncutText) Check(rendered == joined);
  return 0;
}
