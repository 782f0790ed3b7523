#include "vmtest/launcher/ResultFields.h"

#include "hw/Hw.h"
#include "text/Memory.h"
#include "vmtest/launcher/HiiReadBack.h"

// Sixteen digits keep the error bit at the top of a 64-bit status: EFI_NOT_FOUND prints as
// 800000000000000E.
void ResultPutStatus(ResultText *Result, const CHAR8 *Key, EFI_STATUS Status) {
  ResultPutKey(Result, Key);
  ResultPutHex(Result, Status, 16);
}

void ResultPutDecimalField(ResultText *Result, const CHAR8 *Key, UINT64 Value) {
  ResultPutKey(Result, Key);
  ResultPutDecimal(Result, Value);
}

namespace {

// Shared by the snapshot and the direct read, so both print the same form. Attributes, Size and
// Data are used only on success; on an error they may hold anything. Attributes 7 with the two
// bytes 01 00 print as "00000007:2:0100".
void PutVariableValue(ResultText *Result, const CHAR8 *Key, EFI_STATUS Status, UINT32 Attributes, UINTN Size,
                      const UINT8 *Data) {
  ResultPutKey(Result, Key);
  if (Status == EFI_NOT_FOUND) {
    ResultPutText(Result, "absent");
  } else if (EFI_ERROR(Status)) {
    ResultPutText(Result, "err");
    ResultPutHex(Result, Status, 16);
  } else {
    ResultPutHex(Result, Attributes, 8);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Size);
    ResultPutChar(Result, ':');
    ResultPutBytes(Result, Data, Size);
  }
}

}  // namespace

void VariableTakeSnapshot(EFI_RUNTIME_SERVICES *Rs, const CHAR16 *Name, const EFI_GUID *Vendor,
                          VariableSnapshot *Snapshot) {
  Snapshot->Attributes = 0;
  // Size goes in as the room in Data and comes back as the length of the value, so it has to be
  // set again before each read.
  Snapshot->Size = sizeof(Snapshot->Data);
  Snapshot->Status = Rs->GetVariable(Name, Vendor, &Snapshot->Attributes, &Snapshot->Size, Snapshot->Data);
  // For a value that is too large, GetVariable answers the size it would need. Zeroing it keeps
  // Size from describing bytes that Data does not hold.
  if (EFI_ERROR(Snapshot->Status)) Snapshot->Size = 0;
}

void ResultPutSnapshot(ResultText *Result, const CHAR8 *Key, const VariableSnapshot *Snapshot) {
  PutVariableValue(Result, Key, Snapshot->Status, Snapshot->Attributes, Snapshot->Size, Snapshot->Data);
}

UINTN ResultPutVariable(ResultText *Result, EFI_RUNTIME_SERVICES *Rs, const CHAR8 *Key, const CHAR16 *Name,
                        const EFI_GUID *Vendor, UINT8 *Buffer, UINTN Capacity) {
  UINT32 Attributes = 0;
  UINTN Size = Capacity;
  EFI_STATUS Status = Rs->GetVariable(Name, Vendor, &Attributes, &Size, Buffer);
  PutVariableValue(Result, Key, Status, Attributes, Size, Buffer);
  // After EFI_BUFFER_TOO_SMALL, Size holds the needed length, not a count of bytes read, so an
  // error answers 0 and the caller has nothing to parse.
  return EFI_ERROR(Status) ? 0 : Size;
}

UINTN ResultPutBootOption(ResultText *Result, EFI_RUNTIME_SERVICES *Rs, UINT8 *Buffer, UINTN Capacity) {
  UINT16 Current = 0;
  UINTN Size = sizeof(Current);
  // The attributes pointer is optional in GetVariable, and only the two-byte value is of use here.
  EFI_STATUS Status = Rs->GetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, &Current);
  ResultPutKey(Result, "bootcur");
  if (EFI_ERROR(Status)) {
    ResultPutText(Result, "err");
    ResultPutHex(Result, Status, 16);
    // Without BootCurrent no option name can be formed, so "bootopt" is missing from the line, and
    // 0 tells the caller that Buffer holds no option.
    return 0;
  }
  ResultPutHex(Result, Current, 4);
  static const CHAR16 HexDigits[] = u"0123456789ABCDEF";
  CHAR16 Name[9] = u"Boot";
  // Takes the highest nibble first: 0x001A becomes "Boot001A". The digits must be upper case,
  // because variable names are compared exactly.
  for (UINTN Index = 0; Index < 4; Index++) Name[4 + Index] = HexDigits[(Current >> ((3 - Index) * 4)) & 0xF];
  Name[8] = 0;
  return ResultPutVariable(Result, Rs, "bootopt", Name, &EFI_GLOBAL_VARIABLE_GUID, Buffer, Capacity);
}

// Finds the device path inside a raw load option, asks the firmware which disk it leads to and
// prints parts of that disk's identify data. The option starts with four bytes of attributes and
// two bytes of path list length; a zero-terminated CHAR16 description follows, then the path.
void ResultPutDiskIdentify(ResultText *Result, EFI_BOOT_SERVICES *Bs, const UINT8 *Option, UINTN OptionSize) {
  ResultPutKey(Result, "diskid");
  if (OptionSize < 6) {
    ResultPutText(Result, "nooption");
    return;
  }
  // Skips the description one CHAR16 at a time until both bytes are zero. With the description "A"
  // (41 00 00 00 from offset 6) the loop stops at 8, and the step over the terminator gives 10,
  // where the path begins.
  UINTN Offset = 6;
  while (Offset + 1 < OptionSize && (Option[Offset] != 0 || Option[Offset + 1] != 0)) Offset += 2;
  Offset += 2;
  // A device path node has a four-byte header, so anything shorter cannot be a path. A description
  // without a terminator ends here too, since Offset then lies past the end.
  if (Offset + 4 > OptionSize) {
    ResultPutText(Result, "nooption");
    return;
  }
  static UINT8 PathCopy[1024];
  UINTN PathSize = OptionSize - Offset < sizeof(PathCopy) ? OptionSize - Offset : sizeof(PathCopy);
  MemCopy(PathCopy, Option + Offset, PathSize);
  EFI_DEVICE_PATH_PROTOCOL *Remaining = (EFI_DEVICE_PATH_PROTOCOL *)PathCopy;
  EFI_HANDLE Disk = nullptr;
  EFI_DISK_INFO_PROTOCOL *DiskInfo = nullptr;
  // LocateDevicePath picks the handle with the protocol whose path matches the most leading nodes,
  // so a path that goes on to a partition or file still leads to the disk. It also advances
  // Remaining past the matched part.
  EFI_STATUS Status = Bs->LocateDevicePath(&EFI_DISK_INFO_PROTOCOL_GUID, &Remaining, &Disk);
  // Each step runs only if the one before succeeded, so the status printed below is that of the
  // first failure, and DiskInfo is not used unless it was obtained.
  if (!EFI_ERROR(Status)) Status = Bs->HandleProtocol(Disk, &EFI_DISK_INFO_PROTOCOL_GUID, (VOID **)&DiskInfo);
  static UINT8 Identify[ATA_IDENTIFY_DATA_SIZE];
  UINT32 Size = sizeof(Identify);
  if (!EFI_ERROR(Status)) Status = DiskInfo->Identify(DiskInfo, Identify, &Size);
  if (EFI_ERROR(Status)) {
    ResultPutText(Result, "err");
    ResultPutHex(Result, Status, 16);
    return;
  }
  ResultPutDecimal(Result, Size);
  // The model field ends later than the serial field, so this one test covers both. Shorter data
  // leaves only the byte count in the field.
  if (Size < ATA_IDENTIFY_MODEL_OFFSET + ATA_IDENTIFY_MODEL_LENGTH) return;
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, Identify + ATA_IDENTIFY_SERIAL_OFFSET, ATA_IDENTIFY_SERIAL_LENGTH);
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, Identify + ATA_IDENTIFY_MODEL_OFFSET, ATA_IDENTIFY_MODEL_LENGTH);
}

void SharedListTakeSnapshot(EFI_BOOT_SERVICES *Bs, SharedListSnapshot *Snapshot) {
  Snapshot->Handles = 0;
  Snapshot->Head = Snapshot->Forward = Snapshot->Back = 0;
  EFI_HANDLE *Handles = nullptr;
  Snapshot->Status = Bs->LocateHandleBuffer(ByProtocol, &SharedListGuid, nullptr, &Snapshot->Handles, &Handles);
  if (EFI_ERROR(Snapshot->Status)) return;
  // Only the number of handles matters. The array was allocated by the firmware and belongs to the
  // caller, so it is freed at once.
  Bs->FreePool(Handles);
  UINT64 *Head = nullptr;
  Snapshot->Status = Bs->LocateProtocol(&SharedListGuid, nullptr, (VOID **)&Head);
  // A protocol can be installed with a NULL interface, and reading the links through it would
  // fail. Handles stays above 0 in this case, which lets ResultPutSharedList tell it from a
  // missing protocol.
  if (!EFI_ERROR(Snapshot->Status) && Head == nullptr) Snapshot->Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Snapshot->Status)) return;
  Snapshot->Head = (UINT64)Head;
  // The two links are kept as plain addresses and are not followed.
  Snapshot->Forward = Head[0];
  Snapshot->Back = Head[1];
}

void ResultPutSharedList(ResultText *Result, const CHAR8 *Key, const SharedListSnapshot *Snapshot) {
  ResultPutKey(Result, Key);
  // Both conditions are needed: EFI_NOT_FOUND with handles present means a NULL interface and
  // prints as "err800000000000000E", not "absent".
  if (Snapshot->Status == EFI_NOT_FOUND && Snapshot->Handles == 0) {
    ResultPutText(Result, "absent");
  } else if (EFI_ERROR(Snapshot->Status)) {
    ResultPutText(Result, "err");
    ResultPutHex(Result, Snapshot->Status, 16);
  } else {
    ResultPutDecimal(Result, Snapshot->Handles);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Snapshot->Head, 16);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Snapshot->Forward, 16);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Snapshot->Back, 16);
  }
}

// Works like SharedListTakeSnapshot, but copies the contents, so later changes to the live
// interface do not reach the snapshot.
void BootLibSettingsTakeSnapshot(EFI_BOOT_SERVICES *Bs, BootLibSettingsSnapshot *Snapshot) {
  Snapshot->Handles = 0;
  // Cleared first, so that the early returns leave defined bytes behind.
  MemZero(Snapshot->Bytes, sizeof(Snapshot->Bytes));
  EFI_HANDLE *Handles = nullptr;
  Snapshot->Status = Bs->LocateHandleBuffer(ByProtocol, &BootLibSettingsGuid, nullptr, &Snapshot->Handles, &Handles);
  if (EFI_ERROR(Snapshot->Status)) return;
  Bs->FreePool(Handles);
  const UINT8 *Settings = nullptr;
  Snapshot->Status = Bs->LocateProtocol(&BootLibSettingsGuid, nullptr, (VOID **)&Settings);
  // A NULL interface counts as an error, because the copy below would read through it.
  if (!EFI_ERROR(Snapshot->Status) && Settings == nullptr) Snapshot->Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Snapshot->Status)) return;
  MemCopy(Snapshot->Bytes, Settings, sizeof(Snapshot->Bytes));
}

void ResultPutBootLibSettings(ResultText *Result, const CHAR8 *Key, const BootLibSettingsSnapshot *Snapshot) {
  ResultPutKey(Result, Key);
  if (Snapshot->Status == EFI_NOT_FOUND && Snapshot->Handles == 0) {
    ResultPutText(Result, "absent");
  } else if (EFI_ERROR(Snapshot->Status)) {
    ResultPutText(Result, "err");
    ResultPutHex(Result, Snapshot->Status, 16);
  } else {
    ResultPutDecimal(Result, Snapshot->Handles);
    ResultPutChar(Result, ':');
    ResultPutBytes(Result, Snapshot->Bytes, sizeof(Snapshot->Bytes));
  }
}

void ResultPutDriverProtocols(ResultText *Result, EFI_BOOT_SERVICES *Bs) {
  SharedListSnapshot List;
  SharedListTakeSnapshot(Bs, &List);
  ResultPutSharedList(Result, "listafter", &List);
  BootLibSettingsSnapshot Settings;
  BootLibSettingsTakeSnapshot(Bs, &Settings);
  ResultPutBootLibSettings(Result, "settingsafter", &Settings);
}

// Stall counts in microseconds. With a counter running at 2 GHz, the first field would be about
// 40000000.
void ResultPutTscStalls(ResultText *Result, EFI_BOOT_SERVICES *Bs) {
  UINT64 Start = HwReadTimestamp();
  Bs->Stall(20000);
  // The counter is read while the argument is evaluated, before any formatting, so the cost of
  // printing stays out of the measurement. The new Start below does the same for the second stall.
  ResultPutDecimalField(Result, "tsc20ms", HwReadTimestamp() - Start);
  Start = HwReadTimestamp();
  Bs->Stall(100000);
  ResultPutDecimalField(Result, "tsc100ms", HwReadTimestamp() - Start);
}

void ResultPutChannelRecord(ResultText *Result, const ChannelRecord *Record) {
  ResultPutKey(Result, "calls");
  for (UINTN Index = 0; Index < Record->CallLogLength; Index++) ResultPutChar(Result, Record->CallLog[Index]);
  ResultPutDecimalField(Result, "sends", Record->SendCount);
  ResultPutDecimalField(Result, "nullstatus", Record->GetStatusNullCount);
  if (Record->Forwarded != 0) {
    ResultPutKey(Result, "chanfwd");
    ResultPutDecimal(Result, Record->Forwarded);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Record->LastForwardStatus, 16);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Record->LastForwardWord, 8);
  }
  UINTN Recorded = Record->SendCount < RecordedSendCapacity ? Record->SendCount : RecordedSendCapacity;
  for (UINTN Index = 0; Index < Recorded; Index++) {
    const RecordedSend &Send = Record->Sends[Index];
    // send=PHASE:CHANNEL:LENGTH:RETRIES:MODE:BYTES (BYTES "null" for a NULL message)
    ResultPutKey(Result, "send");
    ResultPutChar(Result, Send.Phase);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Send.Channel, 16);
    ResultPutChar(Result, ':');
    ResultPutDecimal(Result, Send.Length);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Send.Retries, 2);
    ResultPutChar(Result, ':');
    ResultPutHex(Result, Send.Mode, 2);
    ResultPutChar(Result, ':');
    if (!Send.MessagePresent) {
      ResultPutText(Result, "null");
    } else {
      ResultPutBytes(Result, Send.Message,
                     Send.Length < RecordedMessageCapacity ? Send.Length : RecordedMessageCapacity);
    }
  }
}

void PowerOff(EFI_RUNTIME_SERVICES *Rs) {
  Rs->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  // ResetSystem is not meant to come back; if it does, the loop keeps the promise of [[noreturn]].
  for (;;) HwPause();
}

void ResultFinish(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable) {
  static UINT8 VariableBuffer[8192];
  EFI_RUNTIME_SERVICES *Rs = SystemTable->RuntimeServices;
  PutHiiPackageList(Result, SystemTable->BootServices, "hb", &BootLibStringsListGuid, 40);
  PutHiiPackageList(Result, SystemTable->BootServices, "hu", &UtilityStringsListGuid, 7);
  ResultPutVariable(Result, Rs, "cfgafter", u"PetAlertCfg", &PetAlertVendorGuid, VariableBuffer,
                    sizeof(VariableBuffer));
  // Overwrites the "PetAlertCfg" bytes, which are already in the line by now. If no option could
  // be read, OptionSize is 0 and the disk lookup prints "nooption" without looking at the old
  // contents.
  UINTN OptionSize = ResultPutBootOption(Result, Rs, VariableBuffer, sizeof(VariableBuffer));
  ResultPutDiskIdentify(Result, SystemTable->BootServices, VariableBuffer, OptionSize);
  // Adds the closing field and computes the checksum, so every other field must have been put
  // before this call.
  ResultEmit(Result, SystemTable, ResultStartMarker, ResultEndMarker);
  PowerOff(Rs);
}
