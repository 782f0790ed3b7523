// Safe reading of packed device paths: header access, stepping, the end test,
// validation within a size, measuring and copying. Nothing here changes a
// path in place.
#pragma once

#include "uefi/DevicePath.h"

// Most nodes DevPathIsValid accepts; 0 means no limit. With a limit N above 0
// at most N - 1 nodes may come before the End Entire node.
inline constexpr UINT32 DevicePathNodeLimit = 0;

UINT8 DevPathNodeType(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT8 DevPathNodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT16 DevPathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);
// The header accessors and DevPathNextNode trust their caller: use them only
// on paths that DevPathIsValid or DevPathInstanceSize accepted, or that the
// firmware produced.
EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN DevPathIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node);
// MaxSize 0 means no limit. Path must not be NULL.
BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
// Bytes including the End Entire node; 0 for NULL or an ill-formed path.
UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A pool copy (EfiBootServicesData) the caller frees with PoolFree, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Size of the path at Path when it lies wholly within MaxSize bytes, else 0.
UINTN DevPathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
