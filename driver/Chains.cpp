/*
 * Two constant tables name the routines that bring the driver's layers up and take them down, and
 * one shared loop walks either table from first entry to last. The loop passes the image handle
 * and system table to steps that want them. Steps hand nothing to each other directly: what one
 * prepares, a later one finds in state kept by its layer, so table order is the only dependency
 * control.
 */
#include "driver/Chains.h"

#include "firmware/Hob.h"
#include "firmware/Services.h"
#include "flash/BootScript.h"
#include "flash/FlashDevice.h"
#include "flash/RuntimeFlashContext.h"
#include "flash/SpiRegionMap.h"
#include "profile/Stamp.h"
#include "services/BootLib.h"
#include "services/Hii.h"
#include "services/PointerConversion.h"
#include "services/SharedList.h"
#include "services/SmmAwareness.h"
#include "services/Timing.h"

// Order matters: LocateHobListStep, fourth, searches through the system table that
// SaveServiceTables kept in the first step.
const DriverStep StartupSteps[StartupStepCount] = {
    {"SaveServiceTables", SaveServiceTables},
    {"SaveRuntimeServices", SaveRuntimeServices},
    {"TscFrequencyStartup", TscFrequencyStartup},
    {"LocateHobListStep", LocateHobListStep},
    {"HiiProtocolsStartup", HiiProtocolsStartup},
    {"DxeServicesStartup", nullptr, DxeServicesStartup},
    {"SmbusBaseStartup", SmbusBaseStartup},
    {"SmmAwarenessStartup", SmmAwarenessStartup},
    {"PointerConversionStartup", PointerConversionStartup},
    {"RegisterCurrentFlashDevicePointer", nullptr, RegisterCurrentFlashDevicePointer},
    {"BootScriptStartup", BootScriptStartup},
    {"RuntimeFlashContextStartup", nullptr, RuntimeFlashContextStartup},
    {"SpiRegionMapStartup", nullptr, SpiRegionMapStartup},
    {"FlashDeviceStartup", nullptr, FlashDeviceStartup},
    {"SharedListStartup", SharedListStartup},
    {"BootLibStartup", BootLibStartup},
    {"RegisterUtilityStrings", RegisterUtilityStrings},
};

// Undoes layers in reverse start-up order: start-up positions 16, 13, 12, 11, 10, 9, 8. Pointer
// registrations are thus withdrawn before PointerConversionShutdown ends the conversion layer
// itself.
const DriverStep ShutdownSteps[ShutdownStepCount] = {
    {"BootLibShutdown", BootLibShutdown},
    {"SpiRegionMapShutdown", nullptr, SpiRegionMapShutdown},
    {"RuntimeFlashContextShutdown", nullptr, RuntimeFlashContextShutdown},
    {"BootScriptShutdown", BootScriptShutdown},
    {"UnregisterCurrentFlashDevicePointer", nullptr, UnregisterCurrentFlashDevicePointer},
    {"PointerConversionShutdown", PointerConversionShutdown},
    {"SmmAwarenessShutdown", SmmAwarenessShutdown},
};

namespace {
void RunSteps(const DriverStep *Steps, UINTN Count, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < Count; Index++) {
    // Every position is stamped, an empty one too, so each chain shows whole.
    PROFILE_BEGIN(Steps == StartupSteps ? ProfileClassStartupStep : ProfileClassShutdownStep, (UINT8)Index);
    // Routine wins if both are set, so argument-free steps must leave it null.
    if (Steps[Index].Routine != nullptr) {
      Steps[Index].Routine(ImageHandle, SystemTable);
    } else if (Steps[Index].PlainRoutine != nullptr) {
      Steps[Index].PlainRoutine();
    }
    PROFILE_END(Steps == StartupSteps ? ProfileClassStartupStep : ProfileClassShutdownStep, (UINT8)Index);
  }
}
}  // namespace

EFI_STATUS RunStartupSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunSteps(StartupSteps, StartupStepCount, ImageHandle, SystemTable);
  // A failed step doesn't stop the chain, so later steps must cope with what it left unset.
  return EFI_SUCCESS;
}

EFI_STATUS RunShutdownSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunSteps(ShutdownSteps, ShutdownStepCount, ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
