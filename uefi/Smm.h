// The SMM base protocol and the SMM system table, from the PI specification's
// SMM (Management Mode) volume.
//
// EFI_SMM_BASE2_PROTOCOL lives in the boot-services protocol database and
// tells an image whether it runs in SMM; inside SMM it hands out the SMM
// system table, whose services keep a protocol database of their own. Every
// member keeps its slot; the members that the driver or the simulator call
// carry their full prototype, and their offsets are pinned below.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_SMM_BASE2_PROTOCOL_GUID = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

struct EFI_SMM_SYSTEM_TABLE2;

// --- EFI_SMM_BASE2_PROTOCOL --------------------------------------------------
struct EFI_SMM_BASE2_PROTOCOL;
// *InSmram: TRUE when the caller runs in SMM.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
// *Smst: the SMM system table; only valid inside SMM.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, InSmm) == 0, "SMM base 2 layout");
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8, "SMM base 2 layout");
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16, "SMM base 2 layout");

// --- EFI_SMM_SYSTEM_TABLE2 ---------------------------------------------------
#define EFI_SMM_SYSTEM_TABLE2_SIGNATURE 0x54534D53U  // "SMST"

// Called for every instance of Protocol installed after the registration.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// Registers Function for Protocol, or, with Function NULL, cancels the
// registration *Registration names.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);

// EFI_SMM_CPU_IO2_PROTOCOL: memory and I/O access, each a read and a write.
typedef struct {
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
} EFI_SMM_IO_ACCESS2;
typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32, "SMM CPU I/O 2 layout");

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_UNUSED_SERVICE SmmInstallConfigurationTable;
  // I/O service
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  // Memory services (SMRAM)
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  // Multiprocessor service
  EFI_UNUSED_SERVICE SmmStartupThisAp;
  // Processor information
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Extensibility table
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  // Protocol services
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  // SMI management
  EFI_UNUSED_SERVICE SmiManage;
  EFI_UNUSED_SERVICE SmiHandlerRegister;
  EFI_UNUSED_SERVICE SmiHandlerUnRegister;
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SMM system table layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232, "SMM system table layout");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240, "SMM system table layout");
