#include "services/MemorySpace.h"

#include "firmware/DriverState.h"
#include "services/SmmAwareness.h"
#include "uefi/DxeServices.h"

namespace {

// The last descriptor that counted as memory, by its first and last byte
// (Last 0: none yet).
DRIVER_GLOBAL UINT64 KnownBase;
DRIVER_GLOBAL UINT64 KnownLast;

// Reserved, system memory, memory-mapped I/O, persistent, more reliable;
// read-protected only in SMM, which reads SMRAM whatever the boot-services
// view of it says.
BOOLEAN CountsAsMemory(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  UINT32 Type = (UINT32)Descriptor->GcdMemoryType;
  return Type - EfiGcdMemoryTypeReserved <= EfiGcdMemoryTypeMoreReliable - EfiGcdMemoryTypeReserved &&
         ((Descriptor->Attributes & EFI_MEMORY_RP) == 0 || RunningInSmm);
}

}  // namespace

BOOLEAN RangeIsMemory(UINT64 Address, UINT64 Size) {
  if (Address == 0) return FALSE;
  UINT64 Last = Address + (Size == 0 ? 0 : Size - 1);
  if (Last < Address) return FALSE;  // past the top of the address space
  if (DxeServicesTable == nullptr) return TRUE;
  if (Address >= KnownBase && Last <= KnownLast) return TRUE;
  UINT64 At = Address;
  for (UINTN Index = 0; Index < MemoryRangeDescriptorLimit; Index++) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
    if (EFI_ERROR(DxeServicesTable->GetMemorySpaceDescriptor(At, &Descriptor))) return FALSE;
    // A descriptor that does not contain the address asked about is not an answer.
    if (!CountsAsMemory(&Descriptor) || At < Descriptor.BaseAddress ||
        At - Descriptor.BaseAddress >= Descriptor.Length) {
      return FALSE;
    }
    // The descriptor's last byte, At or beyond; one that reaches the top of
    // the address space covers every range that starts in it.
    UINT64 End = Descriptor.BaseAddress + (Descriptor.Length - 1);
    if (End < Descriptor.BaseAddress) End = ~0ULL;
    KnownBase = Descriptor.BaseAddress;
    KnownLast = End;
    if (End >= Last) return TRUE;
    At = End + 1;
  }
  return FALSE;
}
