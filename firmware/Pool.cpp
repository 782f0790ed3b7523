#include "firmware/Pool.h"

#include "firmware/Services.h"
#include "text/Memory.h"

VOID *PoolAllocOfType(EFI_MEMORY_TYPE MemoryType, UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(TheBootServices->AllocatePool(MemoryType, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID *PoolAlloc(UINTN Size) { return PoolAllocOfType(EfiBootServicesData, Size); }
VOID *PoolAllocRuntime(UINTN Size) { return PoolAllocOfType(EfiRuntimeServicesData, Size); }

VOID *PoolAllocZero(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) MemZero(Buffer, Size);
  return Buffer;
}

VOID *PoolAllocCopyOfType(EFI_MEMORY_TYPE MemoryType, UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAllocOfType(MemoryType, Size);
  if (Buffer != nullptr) MemCopy(Buffer, Source, Size);
  return Buffer;
}

VOID *PoolAllocCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAllocOfType(EfiBootServicesData, Size);
  if (Buffer != nullptr) MemCopy(Buffer, Source, Size);
  return Buffer;
}

VOID *PoolReallocOfType(EFI_MEMORY_TYPE MemoryType, UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *Buffer = PoolAllocOfType(MemoryType, NewSize);
  if (Buffer == nullptr) return nullptr;
  // Clearing before the copy matters when the buffer grows: from 16 to 64 bytes the copy fills 16,
  // and bytes 16 to 63 stay zero.
  MemZero(Buffer, NewSize);
  if (OldBuffer != nullptr) {
    MemCopy(Buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBuffer);
  }
  return Buffer;
}

VOID *PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  return PoolReallocOfType(EfiBootServicesData, OldSize, NewSize, OldBuffer);
}

EFI_STATUS PoolFree(VOID *Buffer) { return TheBootServices->FreePool(Buffer); }
