/*
 * Runs the start-up steps and registers a ReadyToBoot callback at load; the alert itself waits for
 * that event, where the policy decides whether it runs.
 */
#include "driver/Entry.h"

#include "bootalert/Alert.h"
#include "driver/Chains.h"
#include "driver/Policy.h"
#include "firmware/Events.h"
#include "firmware/Services.h"
#include "profile/Stamp.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PROFILE_BEGIN(ProfileClassDriver, ProfileImageEntry);
  // These steps set globals such as TheSystemTable, so they run before DriverMain.
  RunStartupSteps(ImageHandle, SystemTable);
  PROFILE_BEGIN(ProfileClassDriver, ProfileDriverMain);
  EFI_STATUS Status = DriverMain(ImageHandle, SystemTable);
  PROFILE_END(ProfileClassDriver, ProfileDriverMain);
  // The firmware unloads an image whose entry fails, so leave nothing behind.
  if (EFI_ERROR(Status)) {
    // DriverMain fails only when no event was created, so just the start-up steps need undoing.
    RunShutdownSteps(ImageHandle, SystemTable);
    PROFILE_WITHDRAW();
  }
  PROFILE_END(ProfileClassDriver, ProfileImageEntry);
  return Status;
}

EFI_STATUS DriverMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The handler receives its event, so the handle need not be kept.
  EFI_EVENT Event = nullptr;
  return CreateReadyToBootEvent(TPL_CALLBACK, ReadyToBootHandler, nullptr, &Event);
}

VOID EFIAPI ReadyToBootHandler(EFI_EVENT Event, VOID *) {
  PROFILE_BEGIN(ProfileClassDriver, ProfileReadyToBootHandler);
  PROFILE_BEGIN(ProfileClassDriver, ProfilePolicyGate);
  // Only a policy byte of 1 enables the alert: 0, 2, 0xFF or a missing HOB skip it.
  BOOLEAN Enabled = IsAlertEnabledByPolicy();
  PROFILE_END(ProfileClassDriver, ProfilePolicyGate);
  if (Enabled) {
    PROFILE_BEGIN(ProfileClassDriver, ProfileBootDeviceAlert);
    RunBootDeviceAlert();
    PROFILE_END(ProfileClassDriver, ProfileBootDeviceAlert);
  }
  // Outside the policy test, so a disabled alert gives up its event too.
  TheBootServices->CloseEvent(Event);
  PROFILE_END(ProfileClassDriver, ProfileReadyToBootHandler);
}
