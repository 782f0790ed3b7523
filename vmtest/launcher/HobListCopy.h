// Replaces the firmware's HOB list configuration table with a copy that
// carries the story's policy HOB (or none).
#pragma once

#include "uefi/SystemTable.h"

// The policy HOB's name, written here from its registry form rather than
// taken from the driver's headers.
inline constexpr EFI_GUID StoryPolicyHobGuid = {
    0x912E1538, 0x371D, 0x4EA6, {0xA8, 0x41, 0xD7, 0x6A, 0x08, 0x93, 0x3A, 0x70}};

struct HobListCopyResult {
  EFI_STATUS Status;       // of the whole operation; the table is unchanged on error
  UINTN FirmwareHobCount;  // HOBs of the firmware's list, end-of-list HOB excluded
  UINTN FirmwareListSize;  // bytes, end-of-list HOB included
  UINTN CopySize;
};

// Copies every HOB of the firmware's list up to its end-of-list HOB, appends a
// GUID extension HOB named StoryPolicyHobGuid with 8 data bytes (byte 0 =
// PolicyByte, the rest 0) when WithPolicyHob is TRUE, closes the copy with an
// end-of-list HOB, points the copy's hand-off table at that end, and installs
// the copy as the EFI_HOB_LIST_GUID configuration table.
HobListCopyResult InstallHobListCopy(EFI_SYSTEM_TABLE *SystemTable, BOOLEAN WithPolicyHob, UINT8 PolicyByte);
