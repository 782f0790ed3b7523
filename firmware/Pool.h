// Pool memory. Every function answers NULL when the firmware has no memory;
// a buffer handed out belongs to the caller, who frees it with PoolFree.
#pragma once

#include "uefi/SystemTable.h"

VOID *PoolAllocOfType(EFI_MEMORY_TYPE MemoryType, UINTN Size);
VOID *PoolAlloc(UINTN Size);         // EfiBootServicesData, contents undefined
VOID *PoolAllocRuntime(UINTN Size);  // EfiRuntimeServicesData
VOID *PoolAllocZero(UINTN Size);     // EfiBootServicesData, zero-filled
VOID *PoolAllocCopyOfType(EFI_MEMORY_TYPE MemoryType, UINTN Size, const VOID *Source);
VOID *PoolAllocCopy(UINTN Size, const VOID *Source);
// A zeroed buffer of NewSize bytes holding the first min(OldSize, NewSize)
// bytes of OldBuffer, which is then freed. On failure NULL, and OldBuffer is
// left alive and still the caller's.
VOID *PoolReallocOfType(EFI_MEMORY_TYPE MemoryType, UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID *PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
EFI_STATUS PoolFree(VOID *Buffer);
