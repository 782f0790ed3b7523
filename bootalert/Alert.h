// The boot-device alert: from the current boot option to the PET message and
// the stored "PetAlertCfg" record.
#pragma once

#include "uefi/Base.h"

EFI_STATUS RunBootDeviceAlert(void);
