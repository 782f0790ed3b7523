#include "flash/RuntimeFlashContext.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "flash/FlashMap.h"
#include "services/PointerConversion.h"
#include "services/SmmAwareness.h"
#include "text/Memory.h"

DRIVER_GLOBAL RuntimeFlashContextState RuntimeFlashContext;

namespace {

// The registration of the SMM notification, while the protocol is awaited.
DRIVER_GLOBAL VOID *SmmProtocolRegistration;

EFI_STATUS LocateSmmProtocol(void) {
  return RuntimeFlashContext.SmmSystemTable->SmmLocateProtocol(&RuntimeFlashSmmProtocolGuid, nullptr,
                                                               &RuntimeFlashContext.SmmProtocol);
}

EFI_STATUS EFIAPI SmmProtocolArrived(const EFI_GUID *, VOID *, EFI_HANDLE) { return LocateSmmProtocol(); }

// The board data of the first usable record 0xFFFF. A record too short to
// hold the offset field gives none: the field would be read outside it.
VOID *FindBoardData(void) {
  UINT64 Address = 0, Size = 0;
  if (EFI_ERROR(FlashMapGetBoardRecord(RuntimeFlashBoardRecord, 1, &Address, &Size)) || Address == 0) return nullptr;
  if (Size < RuntimeFlashBoardDataOffsetField + sizeof(UINT16)) return nullptr;
  return (VOID *)(UINTN)(Address + LoadUint16((const VOID *)(UINTN)(Address + RuntimeFlashBoardDataOffsetField)));
}

}  // namespace

EFI_STATUS RuntimeFlashContextStartup(void) {
  RuntimeFlashContext.RegionAddress = FlashMapRegionAddress(&RuntimeFlashRegionType, 1);
  RuntimeFlashContext.RegionSize = FlashMapRegionSize(&RuntimeFlashRegionType, 1);
  RuntimeFlashContext.BoardData = FindBoardData();

  BOOLEAN InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL *Base = AskSmmBase(&InSmm);
  if (InSmm) {
    if (EFI_ERROR(Base->GetSmstLocation(Base, &RuntimeFlashContext.SmmSystemTable)) ||
        RuntimeFlashContext.SmmSystemTable == nullptr) {
      RuntimeFlashContext.SmmSystemTable = nullptr;
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(LocateSmmProtocol())) {
      RuntimeFlashContext.SmmProtocol = nullptr;
      RuntimeFlashContext.SmmSystemTable->SmmRegisterProtocolNotify(&RuntimeFlashSmmProtocolGuid, SmmProtocolArrived,
                                                                    &SmmProtocolRegistration);
    }
    return EFI_SUCCESS;
  }

  RuntimeFlashContext.RuntimeServices = TheRuntimeServices;
  RegisterConvertedPointer((VOID **)&RuntimeFlashContext.RuntimeServices);
  RegisterConvertedPointer(&RuntimeFlashContext.RegionAddress);
  RegisterConvertedPointer(&RuntimeFlashContext.BoardData);
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeFlashContextShutdown(void) {
  // The notification for an awaited SMM protocol calls into this image, so it
  // is cancelled with the image's state.
  if (SmmProtocolRegistration != nullptr) {
    RuntimeFlashContext.SmmSystemTable->SmmRegisterProtocolNotify(&RuntimeFlashSmmProtocolGuid, nullptr,
                                                                  &SmmProtocolRegistration);
    SmmProtocolRegistration = nullptr;
  }
  if (RuntimeFlashContext.RuntimeServices == nullptr) return EFI_SUCCESS;
  UnregisterConvertedPointer((VOID **)&RuntimeFlashContext.RuntimeServices);
  UnregisterConvertedPointer(&RuntimeFlashContext.RegionAddress);
  UnregisterConvertedPointer(&RuntimeFlashContext.BoardData);
  return EFI_SUCCESS;
}
