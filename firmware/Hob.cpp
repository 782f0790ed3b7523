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
  // Each entry's name compared inline, its second half only when the first
  // matches.
  const UINT64 GuidLow = LoadUint64(Guid);
  const EFI_CONFIGURATION_TABLE *Entries = TheSystemTable->ConfigurationTable;
  const UINTN Count = TheSystemTable->NumberOfTableEntries;
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_CONFIGURATION_TABLE *Entry = &Entries[Index];
    if (LoadUint64(&Entry->VendorGuid) == GuidLow &&
        LoadUint64((const UINT8 *)&Entry->VendorGuid + 8) == LoadUint64((const UINT8 *)Guid + 8)) {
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
  // The walk passes many HOBs: each costs two 16-bit loads and three
  // comparisons (the end of the list tested as the loop's condition), a GUID
  // HOB one eight-byte comparison more, the second half of the name compared
  // only when the first matches.
  const UINT64 GuidLow = LoadUint64(Guid);
  const UINT8 *Hob = (const UINT8 *)Start;
  UINT16 Type;
  do {
    const UINT32 Length = LoadUint16(Hob + 2);
    // A length shorter than the generic header would stall the walk or step
    // into the middle of this HOB: the list is broken here, so it ends here.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    Type = LoadUint16(Hob);
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && LoadUint64(Hob + 8) == GuidLow &&
        LoadUint64(Hob + 16) == LoadUint64((const UINT8 *)Guid + 8)) {
      return (VOID *)Hob;
    }
    Hob += Length;
  } while (Type != EFI_HOB_TYPE_END_OF_HOB_LIST);
  return nullptr;
}

VOID *FindGuidHob(const EFI_GUID *Guid) {
  VOID *List = LocateHobList();
  if (List == nullptr) return nullptr;
  return FindGuidHobFrom(Guid, List);
}
