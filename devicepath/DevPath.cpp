#include "devicepath/DevPath.h"

#include "firmware/Pool.h"
#include "text/Memory.h"

// Every walk here reads a node header only after checking that its four
// bytes lie inside the area the caller vouched for, and stops at a node
// shorter than its header, so malformed data can neither stall a walk nor
// lead it outside that area.

namespace {

constexpr UINTN MaxUintn = ~(UINTN)0;
constexpr UINTN NodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

}  // namespace

namespace {

// The bytes of a valid path, End Entire node included, found in the one walk
// that checks it; 0 when it is not valid within MaxSize (0: no limit).
UINTN ValidPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  if (MaxSize == 0) MaxSize = MaxUintn;
  if (MaxSize < NodeHeaderSize) return 0;
  // The bytes the nodes before the End Entire node may still take: room for
  // that node always remains, and no sum can overflow.
  UINTN Room = MaxSize - NodeHeaderSize;
  UINTN Nodes = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEnd(Node)) {
    UINTN Length = DevPathNodeLength(Node);
    if (Length < NodeHeaderSize || Length > Room) return 0;
    Room -= Length;
    if (DevicePathNodeLimit > 0) {
      Nodes++;
      if (Nodes == DevicePathNodeLimit) return 0;
    }
    Node = DevPathNextNode(Node);
  }
  if (DevPathNodeLength(Node) != NodeHeaderSize) return 0;
  return (UINTN)((const UINT8 *)Node - (const UINT8 *)Path) + NodeHeaderSize;
}

}  // namespace

BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  return ValidPathSize(Path, MaxSize) != 0;
}

UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  return ValidPathSize(Path, 0);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevPathSize(Path);
  if (Size == 0) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocCopy(Size, Path);
}

UINTN DevPathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  if (Path == nullptr) return 0;
  // Below one header nothing can fit; answering here also keeps the walk
  // from reading a header that lies beyond MaxSize.
  if (MaxSize < NodeHeaderSize) return 0;
  // The bytes the nodes before the end may still take (Size + Length + 4 >
  // MaxSize, counted down so that it cannot overflow).
  UINTN Room = MaxSize - NodeHeaderSize;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEnd(Node)) {
    UINTN Length = DevPathNodeLength(Node);
    if (Length < NodeHeaderSize || Length > Room) return 0;
    Room -= Length;
    Node = DevPathNextNode(Node);
  }
  if (DevPathNodeLength(Node) != NodeHeaderSize) return 0;
  return (UINTN)((const UINT8 *)Node - (const UINT8 *)Path) + NodeHeaderSize;
}
