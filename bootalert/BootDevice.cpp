#include "bootalert/BootDevice.h"

#include "devicepath/DevPath.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "text/Memory.h"
#include "uefi/Guids.h"

namespace {

constexpr UINTN EndNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType;
}

// Signature fields are compared only when both nodes are long enough to hold
// them: a short node read from a variable must not be read past its end.
BOOLEAN IsFullHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathNodeLength(Node) >= sizeof(HARDDRIVE_DEVICE_PATH);
}

// IsPrefixPath with the prefix's size known (0 for an ill-formed one);
// *PathSize receives Path's.
BOOLEAN IsPrefixOfSize(const EFI_DEVICE_PATH_PROTOCOL *Prefix, UINTN PrefixSize, const EFI_DEVICE_PATH_PROTOCOL *Path,
                       UINTN *PathSize) {
  *PathSize = DevPathSize(Path);
  if (PrefixSize == 0 || *PathSize == 0) return FALSE;
  UINTN P = PrefixSize - EndNodeSize;
  UINTN Q = *PathSize - EndNodeSize;
  if (P > Q) return FALSE;
  return MemCompare(Prefix, Path, P) == 0;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *ResolveBootDevicePath(const LoadOptionRecord *Record) {
  const EFI_DEVICE_PATH_PROTOCOL *First = Record->FilePath;
  // Legacy entries are not looked up anywhere.
  if (DevPathNodeType(First) == BBS_DEVICE_PATH) return DevPathDuplicate(First);
  if (StartsWithHardDriveNode(Record)) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    ExpandHardDrivePath(Record, &Path);
    return Path;
  }
  return FindFileSystemPath(First);
}

BOOLEAN StartsWithHardDriveNode(const LoadOptionRecord *Record) {
  return IsNode(Record->FilePath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

EFI_STATUS ExpandHardDrivePath(const LoadOptionRecord *Record, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *HardDriveNode = Record->FilePath;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      TheBootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Count == 0 || Handles == nullptr) {
    if (Handles != nullptr) PoolFree(Handles);
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *HandlePath = nullptr;
    Status = TheBootServices->HandleProtocol(Handles[Index], &EFI_DEVICE_PATH_PROTOCOL_GUID, &HandlePath);
    if (EFI_ERROR(Status) || HandlePath == nullptr) continue;
    if (MatchHardDriveNode(HardDriveNode, (const EFI_DEVICE_PATH_PROTOCOL *)HandlePath)) {
      *Path = DevPathDuplicate((const EFI_DEVICE_PATH_PROTOCOL *)HandlePath);
      break;
    }
  }
  PoolFree(Handles);
  return *Path == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

BOOLEAN MatchHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *HardDriveNode, const EFI_DEVICE_PATH_PROTOCOL *HandlePath) {
  if (HardDriveNode == nullptr || HandlePath == nullptr) return FALSE;
  // Only well-formed handle paths are walked.
  if (DevPathSize(HandlePath) == 0) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Node = HandlePath;
  while (!IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    if (DevPathIsEnd(Node)) return FALSE;
    Node = DevPathNextNode(Node);
  }
  if (!IsFullHardDriveNode(HardDriveNode) || !IsFullHardDriveNode(Node)) return FALSE;
  const HARDDRIVE_DEVICE_PATH *Wanted = (const HARDDRIVE_DEVICE_PATH *)HardDriveNode;
  const HARDDRIVE_DEVICE_PATH *Found = (const HARDDRIVE_DEVICE_PATH *)Node;
  if (Wanted->MBRType != Found->MBRType || Wanted->SignatureType != Found->SignatureType) return FALSE;
  // Partition number, start and size are not compared: with an MBR
  // signature every partition of the disk matches.
  switch (Wanted->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      return LoadUint32(Wanted->Signature) == LoadUint32(Found->Signature);
    case SIGNATURE_TYPE_GUID:
      return GuidEqual((const EFI_GUID *)Wanted->Signature, (const EFI_GUID *)Found->Signature);
    default:
      return FALSE;
  }
}

EFI_DEVICE_PATH_PROTOCOL *FindFileSystemPath(const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      TheBootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr || Count == 0) {
    if (Handles != nullptr) PoolFree(Handles);
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = nullptr;
  // The option's path is sized once; a handle path found is copied with the
  // size its comparison found.
  const UINTN FilePathSize = DevPathSize(FilePath);
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *HandlePath = DevicePathOfHandle(Handles[Index]);
    UINTN HandlePathSize = 0;
    if (HandlePath != nullptr && IsPrefixOfSize(FilePath, FilePathSize, HandlePath, &HandlePathSize)) {
      Copy = (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocCopy(HandlePathSize, HandlePath);
      break;
    }
  }
  PoolFree(Handles);
  return Copy;
}

BOOLEAN IsPrefixPath(const EFI_DEVICE_PATH_PROTOCOL *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Prefix == nullptr || Path == nullptr) return FALSE;
  UINTN PathSize;
  return IsPrefixOfSize(Prefix, DevPathSize(Prefix), Path, &PathSize);
}

BootDeviceKind ClassifyBootDevice(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (IsNode(Path, BBS_DEVICE_PATH, BBS_BBS_DP)) {
    // A node too short to hold its device type says nothing about the device.
    if (DevPathNodeLength(Path) < offsetof(BBS_BBS_DEVICE_PATH, StatusFlag)) return BootDeviceKindOther;
    switch (LoadUint16((const UINT8 *)Path + offsetof(BBS_BBS_DEVICE_PATH, DeviceType))) {
      case BBS_TYPE_FLOPPY:
      case BBS_TYPE_CDROM:
      case BBS_TYPE_USB:
        return BootDeviceKindRemovable;
      case BBS_TYPE_HARDDRIVE:
        return BootDeviceKindHardDisk;
      case BBS_TYPE_EMBEDDED_NETWORK:
        return BootDeviceKindNetwork;
      default:
        return BootDeviceKindOther;
    }
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
    if (IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_DP)) return BootDeviceKindRemovable;
    if (IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return BootDeviceKindHardDisk;
    if (IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP)) return BootDeviceKindRemovable;
    if (IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return BootDeviceKindNetwork;
  }
  return BootDeviceKindOther;
}

EFI_STATUS LocateBootVolumeHandle(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  // The firmware advances its working copy; the caller's pointer stays.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = (EFI_DEVICE_PATH_PROTOCOL *)Path;
  return TheBootServices->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Remaining, Handle);
}
