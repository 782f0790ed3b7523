// The entry of the image of broken register operations: it only keeps every
// routine referenced.
#include "services/RegisterAccess.h"
#include "uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINT64 Sum = PortIn32(0x608) + PortOut16(0x80, 1) + PortOut8(0x80, 2) + MmioLoad16(0x1000) + MmioLoad32(0x1000) +
               MmioStore32(0x1000, 3) + MmioModify32(0x1000, 4, 5) + PciExpressFunctionAddress(0, 31, 5) +
               PciExpressRead32(0x20);
  return Sum == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}
