/*
 * Keeps the image handle and the firmware's tables in driver globals, where SaveServiceTables has
 * to run before DevicePathOfHandle because that lookup goes through TheBootServices.
 */
#include "firmware/Services.h"

#include "firmware/DriverState.h"
#include "profile/Stamp.h"
#include "uefi/Guids.h"

DRIVER_GLOBAL EFI_HANDLE TheImageHandle;
DRIVER_GLOBAL EFI_SYSTEM_TABLE *TheSystemTable;
DRIVER_GLOBAL EFI_BOOT_SERVICES *TheBootServices;
DRIVER_GLOBAL EFI_RUNTIME_SERVICES *TheRuntimeServices;

EFI_STATUS SaveServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TheImageHandle = ImageHandle;
  TheSystemTable = SystemTable;
  TheBootServices = PROFILE_BOOT_SERVICES(SystemTable->BootServices);
  return EFI_SUCCESS;
}

EFI_STATUS SaveRuntimeServices(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  TheRuntimeServices = PROFILE_RUNTIME_SERVICES(SystemTable->RuntimeServices);
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = TheBootServices->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface);
  // Any failure, such as a handle without a device path, becomes null, so the caller cannot tell
  // the causes apart.
  if (EFI_ERROR(Status)) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)Interface;
}
