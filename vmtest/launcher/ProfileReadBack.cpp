#include "vmtest/launcher/ProfileReadBack.h"

#include "text/Memory.h"

namespace {

constexpr EFI_GUID ProfileGuid = {0x16EEC434, 0x97AE, 0x43EE, {0x80, 0x17, 0xBB, 0xEF, 0x5F, 0x43, 0xE1, 0xB9}};

// The record: a 24-byte header (signature, version, stamp size, capacity,
// count at offset 12, dropped at 16, call overhead), then 16-byte stamps.
constexpr UINTN HeaderSize = 24;
constexpr UINTN StampSize = 16;
constexpr UINTN CountOffset = 12;
constexpr UINTN DroppedOffset = 16;
constexpr UINTN CapacityOffset = 8;
// Never more than the result line can carry.
constexpr UINT32 StampLimit = 1024;

const UINT8 *FindRecord(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (GuidEqual(&SystemTable->ConfigurationTable[Index].VendorGuid, &ProfileGuid)) {
      return (const UINT8 *)SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// The stamps held, bounded by the record's capacity and the line's limit.
UINT32 HeldStamps(const UINT8 *Record) {
  UINT32 Count = LoadUint32(Record + CountOffset);
  UINT32 Capacity = LoadUint32(Record + CapacityOffset);
  if (Count > Capacity) Count = Capacity;
  return Count < StampLimit ? Count : StampLimit;
}

}  // namespace

void PutProfileMark(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Key) {
  const UINT8 *Record = FindRecord(SystemTable);
  ResultPutKey(Result, Key);
  if (Record == nullptr) {
    ResultPutText(Result, "absent");
    return;
  }
  UINT32 Count = HeldStamps(Record);
  UINT32 Crc = 0;
  SystemTable->BootServices->CalculateCrc32((VOID *)(Record + HeaderSize), Count * StampSize, &Crc);
  ResultPutDecimal(Result, LoadUint32(Record + CountOffset));
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, LoadUint32(Record + DroppedOffset));
  ResultPutChar(Result, ':');
  ResultPutHex(Result, Crc, 8);
}

void PutProfileRecord(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Key) {
  const UINT8 *Record = FindRecord(SystemTable);
  ResultPutKey(Result, Key);
  if (Record == nullptr) {
    ResultPutText(Result, "absent");
    return;
  }
  ResultPutBytes(Result, Record, HeaderSize + HeldStamps(Record) * StampSize);
}
