#include "services/SharedList.h"

#include "firmware/DriverState.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "services/SmmAwareness.h"

DRIVER_GLOBAL SHARED_LIST_ENTRY *TheSharedList;

namespace {
void MakeEmptyList(SHARED_LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

// The SMM path. The head lives in SMRAM, from the SMM system table's pool:
// SMM code of other modules follows and writes its links, which must never
// lead into memory that the operating system takes over with the boot
// services pool.
EFI_STATUS SmmSharedListStartup(EFI_SMM_BASE2_PROTOCOL *Base) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  EFI_STATUS Status = Base->GetSmstLocation(Base, &Smst);
  if (EFI_ERROR(Status)) return Status;
  VOID *Found = nullptr;
  if (!EFI_ERROR(Smst->SmmLocateProtocol(&SharedListProtocolGuid, nullptr, &Found))) {
    TheSharedList = (SHARED_LIST_ENTRY *)Found;
    return EFI_SUCCESS;
  }
  SHARED_LIST_ENTRY *Head = nullptr;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SHARED_LIST_ENTRY), (VOID **)&Head))) {
    return EFI_OUT_OF_RESOURCES;
  }
  MakeEmptyList(Head);
  EFI_HANDLE Handle = nullptr;
  Status = Smst->SmmInstallProtocolInterface(&Handle, &SharedListProtocolGuid, EFI_NATIVE_INTERFACE, Head);
  if (!EFI_ERROR(Status)) TheSharedList = Head;
  return Status;
}
}  // namespace

EFI_STATUS SharedListStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  BOOLEAN InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL *Base = AskSmmBase(&InSmm);
  if (InSmm) return SmmSharedListStartup(Base);

  VOID *Found = nullptr;
  if (!EFI_ERROR(TheBootServices->LocateProtocol(&SharedListProtocolGuid, nullptr, &Found))) {
    TheSharedList = (SHARED_LIST_ENTRY *)Found;
    return EFI_SUCCESS;
  }
  SHARED_LIST_ENTRY *Head = (SHARED_LIST_ENTRY *)PoolAlloc(sizeof(SHARED_LIST_ENTRY));
  if (Head == nullptr) return EFI_OUT_OF_RESOURCES;
  MakeEmptyList(Head);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      TheBootServices->InstallProtocolInterface(&Handle, &SharedListProtocolGuid, EFI_NATIVE_INTERFACE, Head);
  if (!EFI_ERROR(Status)) TheSharedList = Head;
  return Status;
}
