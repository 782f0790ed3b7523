// The SharedListProtocol: one doubly linked list head that the platform's
// modules link their entries onto. The first module to start creates and
// publishes it; every later one (another instance of this driver too) finds
// and reuses it. This driver links nothing onto it, and the head is never
// freed or withdrawn.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID SharedListProtocolGuid = {
    0xF4540D21, 0x18C6, 0x4E74, {0xBC, 0x2D, 0x3C, 0x6F, 0xA0, 0x8D, 0x8B, 0xC6}};

// A list head or entry: forward link first, then back link. An empty list's
// head points at itself both ways.
struct SHARED_LIST_ENTRY {
  SHARED_LIST_ENTRY *ForwardLink;
  SHARED_LIST_ENTRY *BackLink;
};
static_assert(offsetof(SHARED_LIST_ENTRY, ForwardLink) == 0, "shared list head layout");
static_assert(offsetof(SHARED_LIST_ENTRY, BackLink) == 8, "shared list head layout");
static_assert(sizeof(SHARED_LIST_ENTRY) == 16, "shared list head layout");

// The protocol's interface, found or created; NULL before.
extern SHARED_LIST_ENTRY *TheSharedList;

// Start-up step 15: finds the list in the database of the phase the code runs
// in (SMM or boot services), or creates an empty head and installs it on a
// new handle. EFI_OUT_OF_RESOURCES without memory for the head; an install
// failure is returned as it came (the head then stays allocated, unused).
EFI_STATUS SharedListStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
