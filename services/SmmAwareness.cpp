/*
 * Works out at start-up whether the code runs in SMM and keeps the answer for later protocol
 * lookups. SmmAwarenessStartup asks AskSmmBase, then either fetches the SMM system table or
 * creates the ExitBootServices event; LocateProtocolInPhase picks its database by whether that
 * table is set. The event handle is shared by the handler and SmmAwarenessShutdown, and each
 * clears it after closing, so whichever runs first leaves the other nothing to close.
 */
#include "services/SmmAwareness.h"

#include "firmware/DriverState.h"
#include "firmware/Hob.h"
#include "firmware/Services.h"
#include "uefi/Guids.h"

DRIVER_GLOBAL EFI_DXE_SERVICES *DxeServicesTable;
DRIVER_GLOBAL BOOLEAN RunningInSmm;
DRIVER_GLOBAL EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable;
DRIVER_GLOBAL BOOLEAN BootServicesEnded;

namespace {
// The ExitBootServices watch; NULL in SMM and once closed.
DRIVER_GLOBAL EFI_EVENT ExitBootServicesEvent;

VOID EFIAPI ExitBootServicesHandler(EFI_EVENT Event, VOID *) {
  TheBootServices->CloseEvent(Event);
  ExitBootServicesEvent = nullptr;
  BootServicesEnded = TRUE;
}
}  // namespace

EFI_STATUS DxeServicesStartup(void) {
  return LookupConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, (VOID **)&DxeServicesTable);
}

EFI_SMM_BASE2_PROTOCOL *AskSmmBase(BOOLEAN *InSmm) {
  *InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL *Base = nullptr;
  if (EFI_ERROR(TheBootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, (VOID **)&Base))) {
    return nullptr;
  }
  Base->InSmm(Base, InSmm);
  return Base;
}

EFI_STATUS SmmAwarenessStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_SMM_BASE2_PROTOCOL *Base = AskSmmBase(&RunningInSmm);
  // RunningInSmm can be TRUE only if AskSmmBase found the protocol, so Base is not NULL past this
  // branch.
  if (!RunningInSmm) {
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(TheBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ExitBootServicesHandler, nullptr,
                                                  &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &Event))) {
      ExitBootServicesEvent = Event;
    }
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = Base->GetSmstLocation(Base, &SmmSystemTable);
  if (EFI_ERROR(Status)) {
    // RunningInSmm stays TRUE here, but with the table NULL LocateProtocolInPhase asks boot
    // services.
    SmmSystemTable = nullptr;
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmAwarenessShutdown(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (ExitBootServicesEvent != nullptr) {
    TheBootServices->CloseEvent(ExitBootServicesEvent);
    ExitBootServicesEvent = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LocateProtocolInPhase(const EFI_GUID *Guid, VOID **Interface) {
  EFI_STATUS Status = SmmSystemTable != nullptr ? SmmSystemTable->SmmLocateProtocol(Guid, nullptr, Interface)
                                                : TheBootServices->LocateProtocol(Guid, nullptr, Interface);
  if (EFI_ERROR(Status)) {
    *Interface = nullptr;
    return Status;
  }
  return EFI_SUCCESS;
}
