/*
 * Finds the policy HOB, keeps a pointer to its data and reads the alert switch through it; no HOB
 * means off.
 */
#include "driver/Policy.h"

#include "firmware/DriverState.h"
#include "firmware/Hob.h"

DRIVER_GLOBAL const UINT8 *PolicyHobData;

EFI_STATUS LocatePolicyHobData(void) {
  if (PolicyHobData != nullptr) return EFI_SUCCESS;
  const UINT8 *Hob = (const UINT8 *)FindGuidHob(&PolicyHobGuid);
  // Nothing is stored, so the next call searches again.
  if (Hob == nullptr) return EFI_NOT_FOUND;
  PolicyHobData = Hob + sizeof(EFI_HOB_GUID_TYPE);
  return EFI_SUCCESS;
}

BOOLEAN IsAlertEnabledByPolicy(void) {
  if (EFI_ERROR(LocatePolicyHobData())) return FALSE;
  return *PolicyHobData == 1;
}
