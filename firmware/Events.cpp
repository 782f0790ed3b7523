/*
 * Builds two kinds of notify-signal event on the boot services: one tied to a protocol's arrivals,
 * one to the ReadyToBoot group.
 */
#include "firmware/Events.h"

#include "firmware/Services.h"
#include "uefi/Guids.h"

namespace {
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}
}  // namespace

EFI_EVENT RegisterProtocolArrival(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, VOID **Registration) {
  EFI_EVENT Event = nullptr;
  // Without an event the registration and the signal would act on garbage.
  if (EFI_ERROR(TheBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  TheBootServices->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  // Comes after the registration, so an instance installed between the two calls still signals the
  // event.
  TheBootServices->SignalEvent(Event);
  return Event;
}

EFI_STATUS CreateReadyToBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                  EFI_EVENT *Event) {
  // CreateEventEx joined the boot services table in UEFI 2.0; an older table has no slot for it.
  if (TheSystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) return EFI_UNSUPPORTED;
  // A notify-signal event needs a function, so NULL becomes an empty one.
  if (NotifyFunction == nullptr) NotifyFunction = IgnoreEvent;
  return TheBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext,
                                        &EFI_EVENT_GROUP_READY_TO_BOOT, Event);
}
