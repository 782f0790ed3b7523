#include "services/PointerConversion.h"

#include "firmware/DriverState.h"
#include "firmware/Events.h"
#include "firmware/Services.h"
#include "services/SmmAwareness.h"
#include "uefi/Guids.h"
#include "uefi/Protocols.h"

DRIVER_GLOBAL BOOLEAN IsRuntimeImage;
DRIVER_GLOBAL POINTER_CONVERSION_PROTOCOL *ThePointerConversion;

namespace {
// The arrival watch for the protocol; NULL when the driver is not waiting.
// The watch may end (its handler closes the event) while
// RegisterProtocolArrival is still signalling it during start-up, before the
// event has been handed back: the handler records that it ended, so start-up
// does not keep the closed event and shut-down does not close it again.
DRIVER_GLOBAL EFI_EVENT PointerConversionWaitEvent;
DRIVER_GLOBAL BOOLEAN PointerConversionWaitEnded;
DRIVER_GLOBAL VOID *PointerConversionRegistration;

// A failed lookup leaves the kept pointer as it was.
BOOLEAN FindPointerConversion(void) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(TheBootServices->LocateProtocol(&PointerConversionProtocolGuid, nullptr, &Interface))) return FALSE;
  ThePointerConversion = (POINTER_CONVERSION_PROTOCOL *)Interface;
  return TRUE;
}

VOID EFIAPI PointerConversionArrived(EFI_EVENT Event, VOID *) {
  if (!FindPointerConversion()) return;  // not yet: keep waiting
  RegisterConvertedPointer((VOID **)&ThePointerConversion);
  TheBootServices->CloseEvent(Event);
  PointerConversionWaitEnded = TRUE;
  PointerConversionWaitEvent = nullptr;
}
}  // namespace

EFI_STATUS PointerConversionStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  BOOLEAN InSmm = FALSE;
  AskSmmBase(&InSmm);
  if (InSmm) return EFI_SUCCESS;

  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  IsRuntimeImage =
      !EFI_ERROR(TheBootServices->HandleProtocol(TheImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) &&
      Image != nullptr && Image->ImageCodeType == EfiRuntimeServicesCode;

  if (FindPointerConversion()) {
    RegisterConvertedPointer((VOID **)&ThePointerConversion);
  } else {
    EFI_EVENT Wait = RegisterProtocolArrival(&PointerConversionProtocolGuid, TPL_CALLBACK, PointerConversionArrived,
                                             nullptr, &PointerConversionRegistration);
    if (!PointerConversionWaitEnded) PointerConversionWaitEvent = Wait;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PointerConversionShutdown(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (PointerConversionWaitEvent != nullptr) {
    TheBootServices->CloseEvent(PointerConversionWaitEvent);
    PointerConversionWaitEvent = nullptr;
  } else if (ThePointerConversion != nullptr && IsRuntimeImage) {
    UnregisterConvertedPointer((VOID **)&ThePointerConversion);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RegisterConvertedPointer(VOID **Address) {
  if (ThePointerConversion == nullptr || !IsRuntimeImage) return EFI_ABORTED;
  return ThePointerConversion->RegisterPointer(Address);
}

EFI_STATUS UnregisterConvertedPointer(VOID **Address) {
  if (ThePointerConversion == nullptr || !IsRuntimeImage) return EFI_ABORTED;
  return ThePointerConversion->UnregisterPointer(Address);
}
