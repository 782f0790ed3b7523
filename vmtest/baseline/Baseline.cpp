// The empty boot-service driver: the same kind of image as the driver (PE32+,
// boot-service driver subsystem, same compiler and linker settings) whose entry
// does nothing. The launcher times it beside the driver, so that the cost of
// loading any image and of the firmware's own ReadyToBoot handlers can be told
// apart from the driver's.
#include "uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
