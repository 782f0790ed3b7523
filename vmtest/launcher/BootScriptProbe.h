// The shared S3 boot script record as another module of the platform sees it
// in real firmware, and a script writer's part played against it.
//
// Before the driver loads: is DXE SMM ready-to-lock already installed, is
// there SMM (EFI_SMM_BASE2_PROTOCOL) and an SMM communication protocol?
// After the load: the record's address from token 0x30000 (through the
// configuration database protocol, as any module finds it), token 0x30001,
// the memory type of the page from the firmware's memory map, and the
// record's 24 bytes. Then, when there is a record, the launcher writes a
// script as the platform's writers do (a page below 4 GiB, ScriptBase,
// ScriptLength 100, ScriptPages 1) and installs DXE SMM ready-to-lock again
// (a new handle): the record and the script as they then stand. Finally it
// clears Closed, as if the signal had not come yet, and installs it a third
// time: the record and the script once more.
//
// The GUIDs are written here from their registry form, not taken from the
// driver's headers.
#pragma once

#include "uefi/SystemTable.h"
#include "vmtest/launcher/ResultText.h"

inline constexpr UINT32 BootScriptProbeLength = 100;

struct BootScriptView {
  EFI_STATUS Signal;  // installing DXE SMM ready-to-lock again
  UINT8 Record[24];
  UINT8 ScriptHead[9];  // script bytes 0 to 8 (the total length at 5)
  UINT8 ScriptTail[4];  // script bytes 100 to 103 (where the closing entry goes)
};

struct BootScriptProbe {
  BOOLEAN ReadyToLockBefore;
  BOOLEAN SmmBase;
  BOOLEAN Communication;
  BOOLEAN Database;   // the configuration database protocol was found after the load
  UINT64 Address;     // token 0x30000
  UINT64 SmmAddress;  // token 0x30001
  UINT32 MemoryType;  // 0xFFFFFFFF: the map could not be read or holds no such page
  UINT8 Record[24];   // after the load
  EFI_STATUS ScriptAllocation;
  BootScriptView Again;     // the second signal, the record closed
  BootScriptView Reopened;  // the third, Closed cleared before it
};

void BootScriptProbeBeforeLoad(EFI_BOOT_SERVICES *Bs, BootScriptProbe *Probe);
void BootScriptProbeAfterLoad(EFI_BOOT_SERVICES *Bs, BootScriptProbe *Probe);
// "bsbefore=RTL:SMM:COMM" (0 or 1 each), "bsaddr", "bssmmaddr", "bstype",
// "bsrec" (48 hex digits), then, when there was a record, "bsscript" (the
// allocation's status) and for each later signal "bsagain"/"bsreopen" as
// STATUS:RECORD:HEAD:TAIL.
void ResultPutBootScript(ResultText *Result, const BootScriptProbe *Probe);

// The page a one-page EfiReservedMemoryType allocation below 4 GiB gets now
// (allocated and freed again at once), 0 when refused. Asked right before and
// right after the driver's start, the same call the driver makes for the boot
// script record: the firmware hands out the highest free page of that type,
// so the answer moves down when the driver took one, and stays when not.
// (The memory map's count of reserved pages does not show it: OVMF keeps a
// reserved bin for such allocations, already reserved in the map.)
UINT64 BootScriptProbeReservedPage(EFI_BOOT_SERVICES *Bs);
