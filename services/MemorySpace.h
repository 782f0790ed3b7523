// Whether an address that came from outside data (a configuration token) can
// be read as memory, asked of the GCD memory space map through the DXE
// services table that start-up step 6 keeps.
//
// A range counts as memory when every byte of it lies in descriptors of the
// map whose type is reserved, system memory, memory-mapped I/O, persistent
// or more reliable memory, and whose attributes in force do not include
// EFI_MEMORY_RP (read-protected), unless the code runs in SMM: the map is
// the boot-services view, which may read-protect SMRAM, where the SMM copy
// of the boot script state lives. Non-existent space holds nothing to read;
// unaccepted memory faults on a read until it is accepted; a type this code
// does not know is not trusted. The walk asks for the descriptor at the
// range's start, then at the end of each descriptor found, until one covers
// the range's last byte. The last descriptor that counted is remembered for
// the rest of the load, and a range inside it is memory without asking
// again. The map changes a range's type only when memory is added or
// removed, and its read protection only when a driver sets it: a range is
// taken as it was found once.
#pragma once

#include "uefi/Base.h"

// No range is followed over more descriptors than this: the records and
// maps the driver checks are a few KiB, which a real map describes in one or
// two ranges (a range spans more only where types or attributes change).
inline constexpr UINTN MemoryRangeDescriptorLimit = 16;

// TRUE when [Address, Address + Size) can be read as memory (Size 0 checks
// the byte at Address). FALSE for Address 0, for a range that passes the
// top of the address space, when a descriptor cannot be had or is not
// memory, and past MemoryRangeDescriptorLimit descriptors. Without DXE
// services every other address is taken as given: TRUE.
BOOLEAN RangeIsMemory(UINT64 Address, UINT64 Size);
