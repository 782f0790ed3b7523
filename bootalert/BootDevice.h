// Turning a boot option's device path into the full path of a device the
// firmware has produced, sorting it into a BootDeviceKind, and finding the
// boot volume's handle.
#pragma once

#include "bootalert/LoadOption.h"

typedef UINT8 BootDeviceKind;
inline constexpr BootDeviceKind BootDeviceKindNetwork = 1;
inline constexpr BootDeviceKind BootDeviceKindHardDisk = 2;
inline constexpr BootDeviceKind BootDeviceKindRemovable = 3;
inline constexpr BootDeviceKind BootDeviceKindOther = 127;

// A pool copy of the resolved path (the caller frees it), or NULL.
EFI_DEVICE_PATH_PROTOCOL *ResolveBootDevicePath(const LoadOptionRecord *Record);
BootDeviceKind ClassifyBootDevice(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The simple-file-system handle whose path is the longest prefix of Path.
EFI_STATUS LocateBootVolumeHandle(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle);

BOOLEAN StartsWithHardDriveNode(const LoadOptionRecord *Record);
EFI_STATUS ExpandHardDrivePath(const LoadOptionRecord *Record, EFI_DEVICE_PATH_PROTOCOL **Path);
BOOLEAN MatchHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *HardDriveNode, const EFI_DEVICE_PATH_PROTOCOL *HandlePath);
EFI_DEVICE_PATH_PROTOCOL *FindFileSystemPath(const EFI_DEVICE_PATH_PROTOCOL *FilePath);
BOOLEAN IsPrefixPath(const EFI_DEVICE_PATH_PROTOCOL *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path);
