// The result-line fields that the launcher and the reporter both print: statuses,
// numbers, variables, the current boot option and its disk's identify data,
// and the recording channel's call log.
#pragma once

#include "uefi/Uefi.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultText.h"

// A variable as it stood at one moment, kept for a later result line.
struct VariableSnapshot {
  EFI_STATUS Status;
  UINT32 Attributes;
  UINTN Size;
  UINT8 Data[256];  // "PetAlertCfg" takes 67; a larger variable is reported as EFI_BUFFER_TOO_SMALL
};

// "PetAlertCfg"'s vendor GUID, from its registry form rather than from the
// driver's headers.
inline constexpr EFI_GUID PetAlertVendorGuid = {
    0xA5DABCF0, 0xC7A1, 0x4370, {0x8C, 0x21, 0xFA, 0x50, 0xD3, 0x22, 0xA4, 0x3E}};

void ResultPutStatus(ResultText *Result, const CHAR8 *Key, EFI_STATUS Status);
void ResultPutDecimalField(ResultText *Result, const CHAR8 *Key, UINT64 Value);

void VariableTakeSnapshot(EFI_RUNTIME_SERVICES *Rs, const CHAR16 *Name, const EFI_GUID *Vendor,
                          VariableSnapshot *Snapshot);
// "absent", "errXXXXXXXXXXXXXXXX", or "AAAAAAAA:SIZE:HEXBYTES" (attributes,
// byte count, contents).
void ResultPutSnapshot(ResultText *Result, const CHAR8 *Key, const VariableSnapshot *Snapshot);
// Reads the variable into Buffer and puts it as ResultPutSnapshot does;
// answers the byte count read (0 on error).
UINTN ResultPutVariable(ResultText *Result, EFI_RUNTIME_SERVICES *Rs, const CHAR8 *Key, const CHAR16 *Name,
                        const EFI_GUID *Vendor, UINT8 *Buffer, UINTN Capacity);

// "bootcur" and "bootopt": BootCurrent and its Boot#### option, left in
// Buffer; answers the option's byte count (0 when it could not be read).
UINTN ResultPutBootOption(ResultText *Result, EFI_RUNTIME_SERVICES *Rs, UINT8 *Buffer, UINTN Capacity);
// "diskid": what the option's disk presents through the firmware's disk
// information protocol: the raw ATA serial and model fields (IDENTIFY words
// 10-19 and 27-46, in the device's byte order).
void ResultPutDiskIdentify(ResultText *Result, EFI_BOOT_SERVICES *Bs, const UINT8 *Option, UINTN OptionSize);

// "calls", "sends", "nullstatus" and one "send" field per recorded Send.
void ResultPutChannelRecord(ResultText *Result, const ChannelRecord *Record);

// ResetSystem(EfiResetShutdown); never returns.
[[noreturn]] void PowerOff(EFI_RUNTIME_SERVICES *Rs);

inline constexpr CHAR8 ResultStartMarker[] = "@@BDA-RESULT@@";
inline constexpr CHAR8 ResultEndMarker[] = "@@BDA-END@@";

// The fields every story's line ends with: "cfgafter" ("PetAlertCfg" now),
// "bootcur", "bootopt" and "diskid"; then the line between the result
// markers, and the power-off.
[[noreturn]] void ResultFinish(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable);
