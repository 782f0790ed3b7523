// The shared S3 boot script state.
//
// The platform's modules write one S3 boot script together and share one
// BootScriptState record: the first module to start allocates it (one page
// of EfiReservedMemoryType below 4 GiB) and publishes its address in the
// configuration database; every later module uses that record. This module
// writes no script entries; it carries the lock-time handling of the record:
//
// - DXE SMM ready-to-lock: the script is closed (closing entry, total length
//   at byte 5) and the script buffer and its address are stored in the
//   SmmVault, once, whichever module sees the signal first (Closed).
// - In SMM: an SMM copy of the record (24 bytes of SMRAM, also published in
//   the database); at SMM ready-to-lock the copy is filled from the record
//   and becomes the current one; at the end of boot time the boot-time part
//   of the script and the record itself are stored in the vault, once
//   (BootTimeSaved).
#pragma once

#include "uefi/Smm.h"
#include "uefi/SystemTable.h"

// Shared with the other modules and stored in the vault: the layout is fixed.
struct BootScriptState {
  UINT64 ScriptBase;      // the script table; 0 while no module started a script
  UINT32 ScriptLength;    // bytes written so far, the closing entry not counted
  UINT16 ScriptPages;     // size of the script buffer in 4 KiB pages
  UINT8 IsSmmCopy;        // 1 in an SMM copy made from the boot-services record
  UINT8 BootTimeSaved;    // 1 once the boot-time part of the script was saved
  UINT32 BootTimeLength;  // ScriptLength + 3 at the end of boot time
  UINT8 Closed;           // 1 once closed and saved at DXE SMM ready-to-lock
  UINT8 SavingState;      // 1 only while the record itself is being saved
  UINT8 Reserved[2];
};
static_assert(offsetof(BootScriptState, ScriptBase) == 0, "boot script state layout");
static_assert(offsetof(BootScriptState, ScriptLength) == 8, "boot script state layout");
static_assert(offsetof(BootScriptState, ScriptPages) == 12, "boot script state layout");
static_assert(offsetof(BootScriptState, IsSmmCopy) == 14, "boot script state layout");
static_assert(offsetof(BootScriptState, BootTimeSaved) == 15, "boot script state layout");
static_assert(offsetof(BootScriptState, BootTimeLength) == 16, "boot script state layout");
static_assert(offsetof(BootScriptState, Closed) == 20, "boot script state layout");
static_assert(offsetof(BootScriptState, SavingState) == 21, "boot script state layout");
static_assert(sizeof(BootScriptState) == 24, "boot script state layout");

// The script table: the UINT32 at byte 5 holds its total length, closing
// entry included; the closing entry is opcode 0x00FF (UINT16) and length 3.
inline constexpr UINTN BootScriptTableLengthOffset = 5;
inline constexpr UINT16 BootScriptCloseOpcode = 0x00FF;
inline constexpr UINT8 BootScriptCloseLength = 3;

// The highest address the boot-services record may lie at.
inline constexpr EFI_PHYSICAL_ADDRESS BootScriptStateMaxAddress = 0xFFFFFFFF;

// SmmVault entries.
// At DXE SMM ready-to-lock, attribute 1: the whole script buffer, and the
// 8-byte ScriptBase field of the record.
inline constexpr EFI_GUID BootScriptBufferEntryGuid = {
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
inline constexpr EFI_GUID BootScriptBaseEntryGuid = {
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};
// At the end of boot time (SMM): the boot-time part of the script (no
// attribute), and the 24-byte record with SavingState 1 (attribute 1).
inline constexpr EFI_GUID BootScriptBootTimeEntryGuid = {
    0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};
inline constexpr EFI_GUID BootScriptStateEntryGuid = {
    0x627EE2DA, 0x3BF9, 0x439B, {0x92, 0x9F, 0x2E, 0x0E, 0x6E, 0x9D, 0xBA, 0x62}};

// --- Module state -------------------------------------------------------------

// The record the handlers work on: the boot-services record, or in SMM the
// SMM copy once SMM ready-to-lock switched to it. NULL while there is none.
extern BootScriptState *BootScriptCurrentState;
// The SMM copy (in SMM only), NULL otherwise.
extern BootScriptState *BootScriptSmmCopy;
// The SMM system table this module obtained (in SMM only), NULL otherwise.
extern EFI_SMM_SYSTEM_TABLE2 *BootScriptSmst;

// Start-up step 11. Outside SMM: finds the record through token 0x30000, or
// creates it and then watches for DXE SMM ready-to-lock. In SMM: the current
// record from token 0x30000, the SMM copy through token 0x30001 (created with
// its two end-of-boot-time notifications when absent), and the SMM
// ready-to-lock notification. Always EFI_SUCCESS.
EFI_STATUS BootScriptStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Shut-down step 4: closes the watch, cancels the SMM notifications, and
// frees (and unpublishes) only the record and the SMM copy this module
// created. Always EFI_SUCCESS.
EFI_STATUS BootScriptShutdown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Writes the closing entry after the current record's script and its total
// length at byte 5; nothing without a record or a script. ScriptLength is
// left as it is.
VOID CloseBootScript(void);

// The notification handlers.
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI OnSmmBootTimeEnd(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
