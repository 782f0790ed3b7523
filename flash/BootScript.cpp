#include "flash/BootScript.h"

#include "firmware/DriverState.h"
#include "firmware/Events.h"
#include "firmware/Services.h"
#include "flash/BootScriptVault.h"
#include "services/ConfigDb.h"
#include "services/MemorySpace.h"
#include "services/SmmAwareness.h"
#include "text/Memory.h"
#include "uefi/SmmCommunication.h"

DRIVER_GLOBAL BootScriptState *BootScriptCurrentState;
DRIVER_GLOBAL BootScriptState *BootScriptSmmCopy;
DRIVER_GLOBAL EFI_SMM_SYSTEM_TABLE2 *BootScriptSmst;

namespace {

constexpr UINTN PageSize = 4096;

// The boot-services record, when this module allocated it.
DRIVER_GLOBAL BootScriptState *CreatedRecord;
// TRUE when this module allocated the SMM copy.
DRIVER_GLOBAL BOOLEAN CreatedSmmCopy;
// The DXE SMM ready-to-lock watch and its registration key.
DRIVER_GLOBAL EFI_EVENT ReadyToLockEvent;
DRIVER_GLOBAL VOID *ReadyToLockRegistration;
// SMM notifications: SMM ready-to-lock, and the two end-of-boot-time protocols.
DRIVER_GLOBAL VOID *SmmReadyToLockRegistration;
DRIVER_GLOBAL VOID *SmmExitBootServicesRegistration;
DRIVER_GLOBAL VOID *SmmLegacyBootRegistration;

BootScriptState *StateAt(UINT64 Address) { return (BootScriptState *)(UINTN)Address; }

// The record address a boot script token holds, when the whole record there
// can be memory; 0 (unset) otherwise, and for a token the database does not
// hold.
UINT64 StateAddress(UINTN Token) {
  UINT64 Address = ConfigDbGet64(&BootScriptTokenSpace, Token);
  return RangeIsMemory(Address, sizeof(BootScriptState)) ? Address : 0;
}

VOID *ScriptOf(const BootScriptState *State) { return (VOID *)(UINTN)State->ScriptBase; }

// The boot-services part: find the record, or create it and watch for DXE
// SMM ready-to-lock. Nothing without the token to share it through.
VOID UseOrCreateRecord(void) {
  if (!ConfigDbHolds(&BootScriptTokenSpace, BootScriptStateToken)) return;
  UINT64 Address = StateAddress(BootScriptStateToken);
  if (Address == 0) {
    EFI_PHYSICAL_ADDRESS Page = BootScriptStateMaxAddress;
    if (EFI_ERROR(TheBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Page))) return;
    CreatedRecord = StateAt(Page);
    ConfigDbSet64(&BootScriptTokenSpace, BootScriptStateToken, Page);
    MemZero(CreatedRecord, sizeof(BootScriptState));
    // The watch runs at once for a ready-to-lock already installed, so the
    // record must be current before it is created.
    BootScriptCurrentState = CreatedRecord;
    ReadyToLockEvent = RegisterProtocolArrival(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, TPL_CALLBACK,
                                               OnDxeSmmReadyToLock, nullptr, &ReadyToLockRegistration);
    return;
  }
  BootScriptCurrentState = StateAt(Address);
}

// The SMM part, with the SMM system table in hand: find or create the SMM
// copy, and watch for SMM ready-to-lock. Nothing without the token to share
// it through.
VOID UseOrCreateSmmCopy(void) {
  if (!ConfigDbHolds(&BootScriptTokenSpace, BootScriptSmmStateToken)) return;
  UINT64 Address = StateAddress(BootScriptSmmStateToken);
  if (Address == 0) {
    VOID *Copy = nullptr;
    if (EFI_ERROR(BootScriptSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BootScriptState), &Copy))) return;
    CreatedSmmCopy = TRUE;
    Address = (UINT64)(UINTN)Copy;
    ConfigDbSet64(&BootScriptTokenSpace, BootScriptSmmStateToken, Address);
    MemZero(Copy, sizeof(BootScriptState));
    BootScriptSmst->SmmRegisterProtocolNotify(&SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, OnSmmBootTimeEnd,
                                              &SmmExitBootServicesRegistration);
    BootScriptSmst->SmmRegisterProtocolNotify(&SMM_LEGACY_BOOT_PROTOCOL_GUID, OnSmmBootTimeEnd,
                                              &SmmLegacyBootRegistration);
  }
  BootScriptSmmCopy = StateAt(Address);
  BootScriptSmst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnSmmReadyToLock,
                                            &SmmReadyToLockRegistration);
}

// What DXE SMM ready-to-lock does: close the script and store it, once.
VOID CloseAndStoreOnce(void) {
  VOID *Signal = nullptr;
  if (EFI_ERROR(TheBootServices->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &Signal))) {
    return;  // not installed yet: keep waiting
  }
  BootScriptState *State = BootScriptCurrentState;
  if (State == nullptr || State->Closed == 1) return;
  CloseBootScript();
  State->Closed = 1;
  // A failed save is not retried; with no script yet the client refuses the
  // buffer, and the ScriptBase entry (0) is stored all the same.
  StoreInSmmVault(&BootScriptBufferEntryGuid, ScriptOf(State), (UINTN)State->ScriptPages * PageSize);
  SetSmmVaultEntryAttributes(&BootScriptBufferEntryGuid, 1);
  StoreInSmmVault(&BootScriptBaseEntryGuid, &State->ScriptBase, sizeof(State->ScriptBase));
  SetSmmVaultEntryAttributes(&BootScriptBaseEntryGuid, 1);
}

VOID CancelSmmNotify(const EFI_GUID *Protocol, VOID **Registration) {
  if (*Registration == nullptr) return;
  BootScriptSmst->SmmRegisterProtocolNotify(Protocol, nullptr, Registration);
  *Registration = nullptr;
}

}  // namespace

EFI_STATUS BootScriptStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The record and its SMM copy exist to be shared through the database.
  // Without one, or without their tokens in it, a record would be reserved
  // memory that no other module can find and the operating system never
  // gets back: nothing is created.
  if (ConfigDbLocate() == nullptr) return EFI_SUCCESS;
  BOOLEAN InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL *Base = AskSmmBase(&InSmm);
  if (!InSmm) {
    UseOrCreateRecord();
    if (EFI_ERROR(TheBootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, (VOID **)&Base))) {
      return EFI_SUCCESS;  // a platform without SMM
    }
  }
  // An SMM image uses the record the boot-services modules published.
  BootScriptCurrentState = StateAt(StateAddress(BootScriptStateToken));
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (EFI_ERROR(Base->GetSmstLocation(Base, &Smst))) return EFI_SUCCESS;  // outside SMM this is the end
  BootScriptSmst = Smst;
  UseOrCreateSmmCopy();
  return EFI_SUCCESS;
}

EFI_STATUS BootScriptShutdown(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (ReadyToLockEvent != nullptr) {
    TheBootServices->CloseEvent(ReadyToLockEvent);
    ReadyToLockEvent = nullptr;
  }
  if (BootScriptSmst != nullptr) {
    CancelSmmNotify(&SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, &SmmExitBootServicesRegistration);
    CancelSmmNotify(&SMM_LEGACY_BOOT_PROTOCOL_GUID, &SmmLegacyBootRegistration);
    CancelSmmNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, &SmmReadyToLockRegistration);
  }
  if (CreatedRecord != nullptr) {
    if (BootScriptCurrentState == CreatedRecord) BootScriptCurrentState = nullptr;
    TheBootServices->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)CreatedRecord, 1);
    CreatedRecord = nullptr;
    ConfigDbSet64(&BootScriptTokenSpace, BootScriptStateToken, 0);
  }
  if (BootScriptSmst != nullptr && CreatedSmmCopy) {
    if (BootScriptCurrentState == BootScriptSmmCopy) BootScriptCurrentState = nullptr;
    BootScriptSmst->SmmFreePool(BootScriptSmmCopy);
    BootScriptSmmCopy = nullptr;
    CreatedSmmCopy = FALSE;
    ConfigDbSet64(&BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  }
  return EFI_SUCCESS;
}

VOID CloseBootScript(void) {
  BootScriptState *State = BootScriptCurrentState;
  if (State == nullptr || State->ScriptBase == 0) return;
  // The record is shared with the platform's other modules: one whose length
  // leaves no room for the closing entry (or for the length field) inside its
  // own pages is not written to, so a bad record never makes this write past
  // the script buffer.
  const UINT64 Capacity = (UINT64)State->ScriptPages * PageSize;
  if ((UINT64)State->ScriptLength + BootScriptCloseLength > Capacity ||
      BootScriptTableLengthOffset + sizeof(UINT32) > Capacity) {
    return;
  }
  UINT8 *Script = (UINT8 *)ScriptOf(State);
  const UINT8 Closing[BootScriptCloseLength] = {(UINT8)(BootScriptCloseOpcode & 0xFF),
                                                (UINT8)(BootScriptCloseOpcode >> 8), BootScriptCloseLength};
  MemCopy(Script + State->ScriptLength, Closing, sizeof(Closing));
  UINT32 Total = State->ScriptLength + BootScriptCloseLength;
  MemCopy(Script + BootScriptTableLengthOffset, &Total, sizeof(Total));  // unaligned
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT, VOID *) { CloseAndStoreOnce(); }

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (BootScriptSmmCopy == BootScriptCurrentState) return EFI_SUCCESS;  // switched before
  CloseAndStoreOnce();
  // Without a boot-services record there is nothing to copy; the empty copy
  // still becomes current.
  if (BootScriptCurrentState != nullptr && BootScriptSmmCopy->ScriptBase == 0) {
    MemCopy(BootScriptSmmCopy, BootScriptCurrentState, sizeof(BootScriptState));
    BootScriptSmmCopy->IsSmmCopy = 1;
  }
  BootScriptCurrentState = BootScriptSmmCopy;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSmmBootTimeEnd(const EFI_GUID *, VOID *, EFI_HANDLE) {
  BootScriptState *State = BootScriptCurrentState;
  if (State == nullptr || State->BootTimeSaved == 1) return EFI_SUCCESS;
  State->BootTimeLength = State->ScriptLength + BootScriptCloseLength;
  // The script buffer saved at DXE SMM ready-to-lock goes back in place, so
  // the boot-time part stored next is that protected copy.
  RestoreFromSmmVault(&BootScriptBufferEntryGuid, nullptr, nullptr);
  StoreInSmmVault(&BootScriptBootTimeEntryGuid, ScriptOf(State), State->BootTimeLength);
  State->BootTimeSaved = 1;
  State->SavingState = 1;
  StoreInSmmVault(&BootScriptStateEntryGuid, State, sizeof(BootScriptState));
  SetSmmVaultEntryAttributes(&BootScriptStateEntryGuid, 1);
  State->SavingState = 0;
  return EFI_SUCCESS;
}
