// Driver-wide references to the image handle and the firmware's service
// tables. Set by the first two start-up steps and never changed afterwards;
// every call into the firmware goes through them.
#pragma once

#include "uefi/Protocols.h"
#include "uefi/SystemTable.h"

extern EFI_HANDLE TheImageHandle;
extern EFI_SYSTEM_TABLE *TheSystemTable;
extern EFI_BOOT_SERVICES *TheBootServices;
extern EFI_RUNTIME_SERVICES *TheRuntimeServices;

EFI_STATUS SaveServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS SaveRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The device path installed on Handle (owned by the handle), or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle);
