// Where the library layer runs. One body of code serves a boot-services
// image and an image loaded into SMM: these flags and tables tell the other
// layers which one they are in, and LocateProtocolInPhase picks the matching
// protocol database.
//
// All of it is set once at start-up (DxeServicesStartup, SmmAwarenessStartup)
// and read without locks afterwards; BootServicesEnded alone changes later,
// once, from the ExitBootServices notification.
#pragma once

#include "uefi/DxeServices.h"
#include "uefi/Smm.h"
#include "uefi/SystemTable.h"

// The DXE services table, NULL when the system table has none.
extern EFI_DXE_SERVICES *DxeServicesTable;
// TRUE when EFI_SMM_BASE2_PROTOCOL exists and reports that the code runs in SMM.
extern BOOLEAN RunningInSmm;
// The SMM system table; set only when RunningInSmm is TRUE.
extern EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable;
// TRUE, for good, once the ExitBootServices event group was signalled.
// Never becomes TRUE in SMM, where no such watch exists.
extern BOOLEAN BootServicesEnded;

// Start-up step 6: keeps the DXE services table. EFI_NOT_FOUND, with the
// pointer NULL, when the system table has none.
EFI_STATUS DxeServicesStartup(void);
// Start-up step 8: the SMM test; in SMM the SMM system table (its status is
// returned when GetSmstLocation fails), outside SMM the ExitBootServices watch
// (a failure to create it is ignored).
EFI_STATUS SmmAwarenessStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Shut-down step 7: closes the ExitBootServices watch if it is still open.
EFI_STATUS SmmAwarenessShutdown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The first instance of Guid from the SMM protocol database when
// SmmSystemTable is set, else from the boot-services one. On failure
// *Interface is NULL and the failing status is returned.
EFI_STATUS LocateProtocolInPhase(const EFI_GUID *Guid, VOID **Interface);

// EFI_SMM_BASE2_PROTOCOL from the boot-services protocol database, or NULL.
// *InSmm is FALSE unless the protocol was found and its InSmm member
// reported TRUE. For the start-up steps that each ask for themselves.
EFI_SMM_BASE2_PROTOCOL *AskSmmBase(BOOLEAN *InSmm);
