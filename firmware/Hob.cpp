#include "firmware/Hob.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "text/Memory.h"
#include "uefi/Guids.h"

namespace {
DRIVER_GLOBAL VOID *HobListCache;
}  // namespace

EFI_STATUS LookupConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < TheSystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE *Entry = &TheSystemTable->ConfigurationTable[Index];
    if (GuidEqual(&Entry->VendorGuid, Guid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID *LocateHobList(void) {
  if (HobListCache == nullptr) LookupConfigurationTable(&EFI_HOB_LIST_GUID, &HobListCache);
  return HobListCache;
}

EFI_STATUS LocateHobListStep(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  LocateHobList();
  return EFI_SUCCESS;
}

VOID *FindGuidHobFrom(const EFI_GUID *Guid, const VOID *Start) {
  const UINT8 *Hob = (const UINT8 *)Start;
  for (;;) {
    UINT16 Type = LoadUint16(Hob);
    UINT16 Length = LoadUint16(Hob + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length shorter than the generic header would stall the walk or step
    // into the middle of this HOB: the list is broken here, so it ends here.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && GuidEqual((const EFI_GUID *)(Hob + 8), Guid)) {
      return (VOID *)Hob;
    }
    Hob += Length;
  }
}

VOID *FindGuidHob(const EFI_GUID *Guid) {
  VOID *List = LocateHobList();
  if (List == nullptr) return nullptr;
  return FindGuidHobFrom(Guid, List);
}
