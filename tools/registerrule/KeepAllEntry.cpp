// The entry of the image that keeps every register operation of the
// driver's own source: it calls each one, so the linker drops none.
#include "services/RegisterAccess.h"
#include "uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINT64 Sum = PortIn32(0x608) + PortOut16(0x80, 1) + PortOut8(0x80, 2) + MmioLoad16(0x1000) + MmioLoad32(0x1000) +
               MmioStore32(0x1000, 3) + MmioStore8(0x1000, 6) + MmioStore16(0x1000, 7) + MmioStore64(0x1000, 8) +
               MmioModify32(0x1000, 4, 5) + PciExpressFunctionAddress(0, 31, 5) + PciExpressRead32(0x20);
  return Sum == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}
