// The image entry, the driver's own entry and the ReadyToBoot handler.
#pragma once

#include "uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Registers ReadyToBootHandler; returns the status of that registration.
EFI_STATUS DriverMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Runs the alert when the policy allows it, then closes its own event, so it
// acts at most once per boot.
VOID EFIAPI ReadyToBootHandler(EFI_EVENT Event, VOID *Context);
