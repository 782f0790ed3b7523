// The platform policy that switches the boot-device alert on: a GUID
// extension HOB whose first data byte is exactly 1.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID PolicyHobGuid = {
    0x912E1538, 0x371D, 0x4EA6, {0xA8, 0x41, 0xD7, 0x6A, 0x08, 0x93, 0x3A, 0x70}};

// The policy HOB's data area; NULL until the first successful lookup.
extern const UINT8 *PolicyHobData;

BOOLEAN IsAlertEnabledByPolicy(void);
// EFI_SUCCESS when PolicyHobData is (or now becomes) set, else EFI_NOT_FOUND.
EFI_STATUS LocatePolicyHobData(void);
