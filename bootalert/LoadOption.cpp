#include "bootalert/LoadOption.h"

#include "devicepath/DevPath.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "text/Format.h"
#include "text/Memory.h"
#include "text/Strings.h"
#include "uefi/Guids.h"

namespace {

// Attributes (UINT32) and FilePathListLength (UINT16) precede the description.
constexpr UINTN LoadOptionHeaderSize = 6;

// Characters of Name at Start..Start+3 as a hexadecimal number. A name that
// ends before its digits contributes 0 for each missing one; nothing after
// its terminator is read.
UINTN OptionNumberOf(const CHAR16 *Name, UINTN Start) {
  UINTN Index = 0;
  while (Index < Start && Name[Index] != 0) Index++;
  UINTN Number = 0;
  for (UINTN Digit = 0; Digit < 4; Digit++) {
    CHAR16 Character = 0;
    if (Index == Start + Digit && Name[Index] != 0) {
      Character = Name[Index];
      Index++;
    }
    Number = Number * 16 + HexDigitValue(Character);
  }
  return Number;
}

EFI_STATUS ParseOption(const CHAR16 *Name, UINTN Number, UINT32 Category, BOOLEAN PathOnly, LoadOptionRecord *Record);

// ReadCurrentBootOption; PathOnly leaves the description and the optional
// data uncopied.
EFI_STATUS ReadCurrent(LoadOptionRecord *Record, BOOLEAN PathOnly);

}  // namespace

EFI_STATUS ReadCurrentBootOption(LoadOptionRecord *Record) { return ReadCurrent(Record, FALSE); }

EFI_STATUS ReadCurrentBootOptionPath(LoadOptionRecord *Record) { return ReadCurrent(Record, TRUE); }

namespace {

EFI_STATUS ReadCurrent(LoadOptionRecord *Record, BOOLEAN PathOnly) {
  // A shorter variable leaves the rest of the number at 0, not undefined.
  UINT16 Current = 0;
  UINTN Size = sizeof(Current);
  EFI_STATUS Status =
      TheRuntimeServices->GetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, &Current);
  if (EFI_ERROR(Status)) return Status;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // "Boot" and the number in four upper-case hexadecimal digits.
  static constexpr CHAR8 HexDigits[] = "0123456789ABCDEF";
  const CHAR16 Name[9] = {u'B',
                          u'o',
                          u'o',
                          u't',
                          (CHAR16)HexDigits[(Current >> 12) & 0xF],
                          (CHAR16)HexDigits[(Current >> 8) & 0xF],
                          (CHAR16)HexDigits[(Current >> 4) & 0xF],
                          (CHAR16)HexDigits[Current & 0xF],
                          0};
  // The name was made of the number: it need not be read back from it.
  return ParseOption(Name, Current, 0, PathOnly, Record);
}

}  // namespace

VOID *ReadWholeVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINTN *Size) {
  UINTN DataSize = 0;
  EFI_STATUS Status = TheRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    *Size = DataSize;
    return nullptr;
  }
  VOID *Buffer = PoolAlloc(DataSize);
  if (Buffer == nullptr) {
    *Size = 0;
    return nullptr;
  }
  Status = TheRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    *Size = 0;
    return nullptr;
  }
  *Size = DataSize;
  return Buffer;
}

UINTN DescriptionSizeWithin(const CHAR16 *Description, UINTN Limit) {
  const UINT8 *Bytes = (const UINT8 *)Description;
  UINTN Offset = 0;
  // Eight and then four characters at a time while they lie within the
  // limit: the lowest bit set marks the first character that is 0.
  constexpr UINT64 Ones = 0x0001000100010001ULL;
  constexpr UINT64 Tops = 0x8000800080008000ULL;
  while (Offset + 16 <= Limit) {
    const UINT64 First = LoadUint64(Bytes + Offset);
    const UINT64 Second = LoadUint64(Bytes + Offset + 8);
    if ((((First - Ones) & ~First) | ((Second - Ones) & ~Second)) & Tops) break;
    Offset += 16;
  }
  while (Offset + 8 <= Limit) {
    const UINT64 Word = LoadUint64(Bytes + Offset);
    const UINT64 Zeros = (Word - 0x0001000100010001ULL) & ~Word & 0x8000800080008000ULL;
    if (Zeros != 0) return Offset + ((UINTN)__builtin_ctzll(Zeros) / 16 + 1) * 2;
    Offset += 8;
  }
  for (; Offset + 2 <= Limit; Offset += 2) {
    if (LoadUint16(Bytes + Offset) == 0) return Offset + 2;
  }
  return 0;
}

namespace {

// The sizes one validating walk finds: the description's with its
// terminator, and the first device path's.
struct LoadOptionSizes {
  UINTN Description;
  UINTN FirstPath;
};

// Whether Buffer holds a whole EFI_LOAD_OPTION; if so, Sizes is filled.
BOOLEAN MeasureLoadOption(const UINT8 *Bytes, UINTN Size, LoadOptionSizes *Sizes) {
  if (Size < LoadOptionHeaderSize) return FALSE;
  UINTN DescriptionSize =
      DescriptionSizeWithin((const CHAR16 *)(Bytes + LoadOptionHeaderSize), Size - LoadOptionHeaderSize);
  UINTN FilePathListLength = LoadUint16(Bytes + 4);
  if (LoadOptionHeaderSize + DescriptionSize + FilePathListLength > Size) return FALSE;
  if (FilePathListLength == 0) return FALSE;
  if (DescriptionSize == 0) return FALSE;
  // The list must be whole device paths that fill it exactly.
  const UINT8 *Position = Bytes + LoadOptionHeaderSize + DescriptionSize;
  UINTN Remaining = FilePathListLength;
  UINTN FirstPath = 0;
  while (Remaining > 0) {
    UINTN PathSize = DevPathInstanceSize((const EFI_DEVICE_PATH_PROTOCOL *)Position, Remaining);
    if (PathSize == 0) return FALSE;
    if (FirstPath == 0) FirstPath = PathSize;
    Remaining -= PathSize;
    Position += PathSize;
  }
  Sizes->Description = DescriptionSize;
  Sizes->FirstPath = FirstPath;
  return TRUE;
}

// FillLoadOptionRecord with the description's and the path's sizes known,
// setting every field: Description and FilePath are not NULL, and OptionalData
// is NULL exactly when OptionalDataLength is 0. PathOnly copies only the path.
VOID FillRecordOfSizes(LoadOptionRecord *Record, UINTN Number, UINT32 Category, UINT32 Attributes,
                       const CHAR16 *Description, UINTN DescriptionSize, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                       UINTN FilePathSize, const UINT8 *OptionalData, UINT32 OptionalDataLength,
                       BOOLEAN PathOnly = FALSE) {
  Record->Number = Number;
  Record->Category = Category;
  Record->Attributes = Attributes;
  // A copy that fails for lack of pool leaves its field NULL; the caller
  // decides whether it can go on without it.
  Record->Description = PathOnly ? nullptr : (CHAR16 *)PoolAllocCopy(DescriptionSize, Description);
  // An ill-formed path (size 0) is not copied.
  Record->FilePath = nullptr;
  if (FilePathSize != 0) Record->FilePath = (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocCopy(FilePathSize, FilePath);
  Record->OptionalData = nullptr;
  Record->OptionalDataLength = 0;
  if (OptionalData != nullptr && !PathOnly) {
    Record->OptionalData = (UINT8 *)PoolAllocCopy(OptionalDataLength, OptionalData);
    // The length describes the copy: none made, no length.
    if (Record->OptionalData != nullptr) Record->OptionalDataLength = OptionalDataLength;
  }
}

// ParseLoadOptionVariable with the option's number and category known.
EFI_STATUS ParseOption(const CHAR16 *Name, UINTN Number, UINT32 Category, BOOLEAN PathOnly, LoadOptionRecord *Record) {
  UINTN Size = 0;
  UINT8 *Buffer = (UINT8 *)ReadWholeVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, &Size);
  if (Buffer == nullptr) return EFI_NOT_FOUND;
  // One walk validates the option and sizes its description and first path.
  LoadOptionSizes Sizes;
  if (!MeasureLoadOption(Buffer, Size, &Sizes)) {
    PoolFree(Buffer);
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Attributes = LoadUint32(Buffer);
  UINTN FilePathListLength = LoadUint16(Buffer + 4);
  const CHAR16 *Description = (const CHAR16 *)(Buffer + LoadOptionHeaderSize);
  const UINT8 *FilePathList = Buffer + LoadOptionHeaderSize + Sizes.Description;
  UINTN Used = LoadOptionHeaderSize + Sizes.Description + FilePathListLength;
  UINT32 OptionalDataLength = (UINT32)(Size - Used);
  const UINT8 *OptionalData = OptionalDataLength == 0 ? nullptr : Buffer + Used;
  // Refused or filled, the record never keeps what it held before: every
  // field is set.
  FillRecordOfSizes(Record, Number, Category, Attributes, Description, Sizes.Description,
                    (const EFI_DEVICE_PATH_PROTOCOL *)FilePathList, Sizes.FirstPath, OptionalData, OptionalDataLength,
                    PathOnly);
  PoolFree(Buffer);
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN ValidateLoadOption(const VOID *Buffer, UINTN Size) {
  LoadOptionSizes Sizes;
  return MeasureLoadOption((const UINT8 *)Buffer, Size, &Sizes);
}

EFI_STATUS ParseLoadOptionVariable(const CHAR16 *Name, LoadOptionRecord *Record) {
  if (Name == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  if (Name[0] == u'B') return ParseOption(Name, OptionNumberOf(Name, 4), 0, FALSE, Record);  // Boot####
  return ParseOption(Name, OptionNumberOf(Name, 6), 1, FALSE, Record);                       // Driver####
}

UINTN HexDigitValue(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') return Character - u'0';
  if (Character >= u'A' && Character <= u'F') return Character - u'A' + 10;
  return 0;
}

EFI_STATUS FillLoadOptionRecord(LoadOptionRecord *Record, UINTN Number, UINT32 Category, UINT32 Attributes,
                                const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataLength) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // Refused or filled, the record never keeps what it held before: a caller
  // that frees it after a failure frees nothing.
  MemZero(Record, sizeof(*Record));
  if (Description == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if ((OptionalData == nullptr) != (OptionalDataLength == 0)) return EFI_INVALID_PARAMETER;
  // The description up to its terminator, the path up to its End Entire node.
  FillRecordOfSizes(Record, Number, Category, Attributes, Description, Ucs2Size(Description), FilePath,
                    DevPathSize(FilePath), OptionalData, OptionalDataLength);
  return EFI_SUCCESS;
}

EFI_STATUS FreeLoadOptionRecord(LoadOptionRecord *Record) {
  if (Record == nullptr) return EFI_NOT_FOUND;
  if (Record->Description != nullptr) PoolFree(Record->Description);
  if (Record->FilePath != nullptr) PoolFree(Record->FilePath);
  if (Record->OptionalData != nullptr) PoolFree(Record->OptionalData);
  return EFI_SUCCESS;
}
