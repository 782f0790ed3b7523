// Event helpers: protocol-arrival watches and the ReadyToBoot event.
#pragma once

#include "uefi/SystemTable.h"

// Creates a notify-signal event, registers it for ProtocolGuid arrivals and
// signals it once, so NotifyFunction also sees instances installed earlier.
// Returns the event, or NULL (with nothing registered) when it can't be made.
EFI_EVENT RegisterProtocolArrival(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, VOID **Registration);
// EFI_UNSUPPORTED on firmware older than UEFI 2.0; otherwise the status of
// CreateEventEx in the ReadyToBoot group. A NULL NotifyFunction does nothing.
EFI_STATUS CreateReadyToBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                  EFI_EVENT *Event);
