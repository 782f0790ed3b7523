#include "bootalert/Alert.h"

EFI_STATUS RunBootDeviceAlert(void) { return EFI_NOT_STARTED; }
