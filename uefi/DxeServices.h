// The DXE services table, from the PI specification's DXE volume: the global
// coherency domain (GCD) memory and I/O space services and the dispatcher
// services. The DXE core publishes it as the configuration table
// EFI_DXE_SERVICES_TABLE_GUID. Every member keeps its slot; the two memory
// space services that the driver uses carry their full prototype.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

#define EFI_DXE_SERVICES_SIGNATURE 0x565245535F455844ULL  // "DXE_SERV"

// Memory attributes and capabilities (the same bits as the UEFI memory map).
#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

typedef enum {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
  EfiGcdMemoryTypeMaximum = 7
} EFI_GCD_MEMORY_TYPE;
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4, "enums are 32-bit in the UEFI ABI");

// One range of the GCD memory space map.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;  // attributes the range supports
  UINT64 Attributes;    // attributes now in force
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;   // owner of an allocated range, else NULL
  EFI_HANDLE DeviceHandle;  // device of an allocated range, else NULL
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48, "GCD memory descriptor layout");
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "GCD memory descriptor layout");

// The descriptor of the range that contains BaseAddress.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
// Sets the attributes of [BaseAddress, BaseAddress + Length).
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services
  EFI_UNUSED_SERVICE AddMemorySpace;
  EFI_UNUSED_SERVICE AllocateMemorySpace;
  EFI_UNUSED_SERVICE FreeMemorySpace;
  EFI_UNUSED_SERVICE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_UNUSED_SERVICE GetMemorySpaceMap;
  EFI_UNUSED_SERVICE AddIoSpace;
  EFI_UNUSED_SERVICE AllocateIoSpace;
  EFI_UNUSED_SERVICE FreeIoSpace;
  EFI_UNUSED_SERVICE RemoveIoSpace;
  EFI_UNUSED_SERVICE GetIoSpaceDescriptor;
  EFI_UNUSED_SERVICE GetIoSpaceMap;
  // Dispatcher services
  EFI_UNUSED_SERVICE Dispatch;
  EFI_UNUSED_SERVICE Schedule;
  EFI_UNUSED_SERVICE Trust;
  // A firmware volume found in a capsule
  EFI_UNUSED_SERVICE ProcessFirmwareVolume;
  // Extension of the GCD services
  EFI_UNUSED_SERVICE SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 24, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, GetIoSpaceMap) == 120, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 128, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 160, "DXE services layout");
static_assert(sizeof(EFI_DXE_SERVICES) == 168, "DXE services layout");
