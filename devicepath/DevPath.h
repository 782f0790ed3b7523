// Safe reading of packed device paths: header access, stepping, the end test,
// validation within a size, measuring and copying. Nothing here changes a
// path in place.
#pragma once

#include "text/Memory.h"
#include "uefi/DevicePath.h"

// Most nodes DevPathIsValid accepts; 0 means no limit. With a limit N above 0
// at most N - 1 nodes may come before the End Entire node.
inline constexpr UINT32 DevicePathNodeLimit = 0;

// The header accessors and DevPathNextNode trust their caller: use them only
// on paths that DevPathIsValid or DevPathInstanceSize accepted, or that the
// firmware produced. They are defined here, each a load or two where a call
// would cost more than the access, because every walk over a path steps
// through them node by node.
inline UINT8 DevPathNodeType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type; }
inline UINT8 DevPathNodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->SubType; }
inline UINT16 DevPathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return LoadUint16(Node->Length); }
inline EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + DevPathNodeLength(Node));
}
inline BOOLEAN DevPathIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
// MaxSize 0 means no limit. Path must not be NULL.
BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
// Bytes including the End Entire node; 0 for NULL or an ill-formed path.
UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A pool copy (EfiBootServicesData) the caller frees with PoolFree, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Size of the path at Path when it lies wholly within MaxSize bytes, else 0.
UINTN DevPathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
