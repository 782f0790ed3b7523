// Replaces the firmware's HOB list configuration table with a copy that
// carries the story's policy HOB (or none).
#pragma once

#include "uefi/SystemTable.h"

// The policy HOB's name, written here from its registry form rather than
// taken from the driver's headers.
inline constexpr EFI_GUID StoryPolicyHobGuid = {
    0x912E1538, 0x371D, 0x4EA6, {0xA8, 0x41, 0xD7, 0x6A, 0x08, 0x93, 0x3A, 0x70}};

// The debug-code HOB's name, from its registry form: its presence alone
// lets the driver put its debug code on the screen.
inline constexpr EFI_GUID StoryDebugCodeHobGuid = {
    0x2021C41A, 0xC0BD, 0x4B22, {0xA0, 0x20, 0x35, 0xC0, 0x94, 0xD3, 0xBF, 0x3A}};

struct HobListCopyResult {
  EFI_STATUS Status;       // of the whole operation; the table is unchanged on error
  UINTN FirmwareHobCount;  // HOBs of the firmware's list, end-of-list HOB excluded
  UINTN FirmwareListSize;  // bytes, end-of-list HOB included
  UINTN CopySize;
};

// Copies every HOB of the firmware's list up to its end-of-list HOB, appends a
// GUID extension HOB named StoryPolicyHobGuid with 8 data bytes (byte 0 =
// PolicyByte, the rest 0) when WithPolicyHob is TRUE and one named
// StoryDebugCodeHobGuid without data when WithDebugCodeHob is TRUE, closes
// the copy with an end-of-list HOB, points the copy's hand-off table at that
// end, and installs the copy as the EFI_HOB_LIST_GUID configuration table.
HobListCopyResult InstallHobListCopy(EFI_SYSTEM_TABLE *SystemTable, BOOLEAN WithPolicyHob, UINT8 PolicyByte,
                                     BOOLEAN WithDebugCodeHob);
// The data of the first GUID extension HOB named Name in the HOB list as it
// stands now (the configuration table), or NULL.
const UINT8 *FindStoryHob(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Name);
