// Configuration tables and the PI HOB list.
#pragma once

#include "uefi/Hob.h"
#include "uefi/SystemTable.h"

// First entry (lowest index) whose VendorGuid equals Guid. *Table is NULL on
// EFI_NOT_FOUND.
EFI_STATUS LookupConfigurationTable(const EFI_GUID *Guid, VOID **Table);
// The first HOB, or NULL. A found list is cached; a failed search is not.
VOID *LocateHobList(void);
EFI_STATUS LocateHobListStep(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// First GUID extension HOB at or after Start named Guid, or NULL. A HOB whose
// length is below the 8-byte generic header ends the search like the end marker.
VOID *FindGuidHobFrom(const EFI_GUID *Guid, const VOID *Start);
VOID *FindGuidHob(const EFI_GUID *Guid);
