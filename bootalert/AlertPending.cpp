// Temporary: stands in for the alert until the string and device path layers link.
#include "bootalert/Alert.h"
EFI_STATUS RunBootDeviceAlert(void) { return EFI_NOT_STARTED; }
