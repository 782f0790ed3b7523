// The memory map of UEFI's GetMemoryMap boot service. The boot services
// table keeps that member as an unused slot; a caller casts it to
// EFI_GET_MEMORY_MAP.
#pragma once

#include "uefi/Base.h"

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;  // an EFI_MEMORY_TYPE
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "memory descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "memory descriptor layout");
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "memory descriptor layout");

// The map's descriptors are *DescriptorSize bytes apart, which may be more
// than sizeof(EFI_MEMORY_DESCRIPTOR).
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
