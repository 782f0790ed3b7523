#include "driver/Entry.h"

#include "bootalert/Alert.h"
#include "driver/Chains.h"
#include "driver/Policy.h"
#include "firmware/Events.h"
#include "firmware/Services.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunStartupSteps(ImageHandle, SystemTable);
  EFI_STATUS Status = DriverMain(ImageHandle, SystemTable);
  // The firmware unloads an image whose entry fails, so leave nothing behind.
  if (EFI_ERROR(Status)) RunShutdownSteps(ImageHandle, SystemTable);
  return Status;
}

EFI_STATUS DriverMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The handler receives its event, so the handle need not be kept.
  EFI_EVENT Event = nullptr;
  return CreateReadyToBootEvent(TPL_CALLBACK, ReadyToBootHandler, nullptr, &Event);
}

VOID EFIAPI ReadyToBootHandler(EFI_EVENT Event, VOID *) {
  if (IsAlertEnabledByPolicy()) RunBootDeviceAlert();
  TheBootServices->CloseEvent(Event);
}
