/*
 * Builds a pool copy of the HOB list, extended on request with up to two GUID extension HOBs, and
 * installs it as the configuration table; a lookup finds a named GUID HOB's data. Both functions
 * fetch the list through the same table search, so a lookup after a successful install reads the
 * copy. The list is first walked to measure it, so that one allocation can hold the old HOBs, the
 * additions and the end HOB.
 */
#include "vmtest/launcher/HobListCopy.h"

#include "text/Memory.h"
#include "uefi/Guids.h"
#include "uefi/Hob.h"

namespace {

// A list longer than this is taken as damaged rather than walked on.
constexpr UINTN HobListSizeLimit = 16 * 1024 * 1024;
// A HOB's length includes its header: 24 bytes of header and name plus 8 of data make 32, which
// keeps the next HOB on an 8-byte boundary.
constexpr UINT16 PolicyHobLength = sizeof(EFI_HOB_GUID_TYPE) + 8;
constexpr UINT16 DebugCodeHobLength = sizeof(EFI_HOB_GUID_TYPE);

// The HOB list configuration table as it stands: the firmware's, or a copy
// installed since.
VOID *FirmwareHobList(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidEqual(&Entry->VendorGuid, &EFI_HOB_LIST_GUID)) return Entry->VendorTable;
  }
  return nullptr;
}

}  // namespace

HobListCopyResult InstallHobListCopy(EFI_SYSTEM_TABLE *SystemTable, BOOLEAN WithPolicyHob, UINT8 PolicyByte,
                                     BOOLEAN WithDebugCodeHob) {
  HobListCopyResult Result = {EFI_NOT_FOUND, 0, 0, 0};
  const UINT8 *List = (const UINT8 *)FirmwareHobList(SystemTable);
  if (List == nullptr) return Result;

  // Measure up to the end-of-list HOB.
  UINTN Offset = 0;
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)(List + Offset);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // A length of zero would keep the walk on the same HOB for ever, and any length below the
    // header size would land inside it.
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || Offset + Header->HobLength > HobListSizeLimit) {
      Result.Status = EFI_VOLUME_CORRUPTED;
      return Result;
    }
    Offset += Header->HobLength;
    Result.FirmwareHobCount++;
  }
  // Offset stopped at the end HOB, so its 8 bytes are added. HOBs of 56 and 24 bytes give Offset
  // 80 and size 88; with both additions CopySize is 88 + 32 + 24 = 144.
  Result.FirmwareListSize = Offset + sizeof(EFI_HOB_GENERIC_HEADER);

  UINTN CopySize =
      Result.FirmwareListSize + (WithPolicyHob ? PolicyHobLength : 0) + (WithDebugCodeHob ? DebugCodeHobLength : 0);
  UINT8 *Copy = nullptr;
  Result.Status = SystemTable->BootServices->AllocatePool(EfiBootServicesData, CopySize, (VOID **)&Copy);
  if (EFI_ERROR(Result.Status)) return Result;

  // Leaves out the end HOB, so the additions start where it stood.
  MemCopy(Copy, List, Offset);
  UINTN End = Offset;
  if (WithPolicyHob) {
    EFI_HOB_GUID_TYPE *Policy = (EFI_HOB_GUID_TYPE *)(Copy + End);
    Policy->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Policy->Header.HobLength = PolicyHobLength;
    Policy->Header.Reserved = 0;
    GuidCopy(&Policy->Name, &StoryPolicyHobGuid);
    UINT8 *Data = Copy + End + sizeof(EFI_HOB_GUID_TYPE);
    // Pool memory comes uncleared, so the seven bytes after PolicyByte need zeroing.
    MemZero(Data, 8);
    Data[0] = PolicyByte;
    End += PolicyHobLength;
  }
  if (WithDebugCodeHob) {
    EFI_HOB_GUID_TYPE *DebugCode = (EFI_HOB_GUID_TYPE *)(Copy + End);
    DebugCode->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    DebugCode->Header.HobLength = DebugCodeHobLength;
    DebugCode->Header.Reserved = 0;
    GuidCopy(&DebugCode->Name, &StoryDebugCodeHobGuid);
    End += DebugCodeHobLength;
  }
  // The end-of-list HOB, as the firmware wrote it.
  MemCopy(Copy + End, List + Offset, sizeof(EFI_HOB_GENERIC_HEADER));

  EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (EFI_HOB_HANDOFF_INFO_TABLE *)Copy;
  // The copied hand-off HOB still holds the address of the old list's end. It is changed only if
  // the copied bytes can hold the whole structure and the first HOB is of that type.
  if (Offset >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) && Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF) {
    Handoff->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(UINTN)(Copy + End);
  }

  Result.CopySize = CopySize;
  Result.Status = SystemTable->BootServices->InstallConfigurationTable(&EFI_HOB_LIST_GUID, Copy);
  // After a successful install the table refers to Copy, so it is freed only on failure.
  if (EFI_ERROR(Result.Status)) SystemTable->BootServices->FreePool(Copy);
  return Result;
}

const UINT8 *FindStoryHob(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Name) {
  const UINT8 *List = (const UINT8 *)FirmwareHobList(SystemTable);
  if (List == nullptr) return nullptr;
  for (UINTN Offset = 0; Offset < HobListSizeLimit;) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)(List + Offset);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(&((const EFI_HOB_GUID_TYPE *)Header)->Name, Name)) {
      // Points into the list itself, just past the name. For a HOB without data this is already
      // the next HOB, so the result then tells presence only.
      return List + Offset + sizeof(EFI_HOB_GUID_TYPE);
    }
    Offset += Header->HobLength;
  }
  return nullptr;
}
