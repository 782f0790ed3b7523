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

// The SharedListProtocol as any other module finds it.
struct SharedListSnapshot {
  EFI_STATUS Status;  // EFI_NOT_FOUND: no handle carries it
  UINTN Handles;
  UINT64 Head;  // the interface's address
  UINT64 Forward;
  UINT64 Back;
};

// The BootLibSettingsProtocol as any other module finds it.
struct BootLibSettingsSnapshot {
  EFI_STATUS Status;  // EFI_NOT_FOUND: no handle carries it
  UINTN Handles;
  UINT8 Bytes[24];  // the interface's bytes
};

// The BootLibSettingsProtocol the driver publishes, from its registry form.
inline constexpr EFI_GUID BootLibSettingsGuid = {
    0xDA8A55E4, 0x4940, 0x4AF9, {0x9F, 0x36, 0x2D, 0xB4, 0x3E, 0xC2, 0x82, 0x59}};

// The SharedListProtocol the driver publishes, from its registry form.
inline constexpr EFI_GUID SharedListGuid = {
    0xF4540D21, 0x18C6, 0x4E74, {0xBC, 0x2D, 0x3C, 0x6F, 0xA0, 0x8D, 0x8B, 0xC6}};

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

void SharedListTakeSnapshot(EFI_BOOT_SERVICES *Bs, SharedListSnapshot *Snapshot);
// "absent", "errXXXXXXXXXXXXXXXX", or "HANDLES:HEAD:FORWARD:BACK" (how many
// handles carry it, then the interface's address and the two links it holds).
void ResultPutSharedList(ResultText *Result, const CHAR8 *Key, const SharedListSnapshot *Snapshot);

void BootLibSettingsTakeSnapshot(EFI_BOOT_SERVICES *Bs, BootLibSettingsSnapshot *Snapshot);
// "absent", "errXXXXXXXXXXXXXXXX", or "HANDLES:HEXBYTES" (how many handles
// carry it, then the 24 bytes of the interface).
void ResultPutBootLibSettings(ResultText *Result, const CHAR8 *Key, const BootLibSettingsSnapshot *Snapshot);

// The protocols the driver publishes, as any other module finds them once it
// started: "listafter" (the SharedListProtocol) and "settingsafter" (the
// BootLibSettingsProtocol).
void ResultPutDriverProtocols(ResultText *Result, EFI_BOOT_SERVICES *Bs);

// "tsc20ms" and "tsc100ms": time-stamp counter ticks over a 20 ms Stall, to
// turn ticks into time, and over 100 ms, the image's own measure of the TSC
// frequency to hold a published one against.
void ResultPutTscStalls(ResultText *Result, EFI_BOOT_SERVICES *Bs);

// "calls", "sends", "nullstatus" and one "send" field per recorded Send.
void ResultPutChannelRecord(ResultText *Result, const ChannelRecord *Record);

// ResetSystem(EfiResetShutdown); never returns.
[[noreturn]] void PowerOff(EFI_RUNTIME_SERVICES *Rs);

inline constexpr CHAR8 ResultStartMarker[] = "@@BDA-RESULT@@";
inline constexpr CHAR8 ResultEndMarker[] = "@@BDA-END@@";

// The fields every story's line ends with: "hb..." and "hu..." (the
// boot-library and utility strings the driver registered, read back in every
// language, IDs up to one past the highest any language holds), "cfgafter" ("PetAlertCfg" now), "bootcur",
// "bootopt" and "diskid"; then the line between the result markers, and the
// power-off.
[[noreturn]] void ResultFinish(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable);
