// Reading the load option that the boot manager is starting: "BootCurrent",
// then the whole Boot#### variable, checked as an EFI_LOAD_OPTION and turned
// into a LoadOptionRecord of pool copies.
#pragma once

#include "uefi/DevicePath.h"

// Filled by ParseLoadOptionVariable; the buffers it points to are pool
// memory owned by the record until FreeLoadOptionRecord.
struct LoadOptionRecord {
  UINTN Number;                        // 0..0xFFFF, from the variable name
  UINT32 Category;                     // 0 boot option, 1 driver option
  UINT32 Attributes;                   // as stored
  CHAR16 *Description;                 // copy, terminator included
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // copy of the first device path
  UINT8 *OptionalData;                 // copy, or NULL when there is none
  UINT32 OptionalDataLength;
};

// On success Record is filled and must be released with FreeLoadOptionRecord;
// on failure it holds no pool copies.
EFI_STATUS ReadCurrentBootOption(LoadOptionRecord *Record);
// The same for a caller that needs only the option's device path: FilePath
// is copied, Description and OptionalData stay NULL (OptionalDataLength 0),
// so two pool copies and their frees are not made.
EFI_STATUS ReadCurrentBootOptionPath(LoadOptionRecord *Record);
// Name is a Boot#### or Driver#### variable under EFI_GLOBAL_VARIABLE.
EFI_STATUS ParseLoadOptionVariable(const CHAR16 *Name, LoadOptionRecord *Record);
EFI_STATUS FreeLoadOptionRecord(LoadOptionRecord *Record);

// The variable's bytes in a pool buffer (Size receives their count), or NULL.
VOID *ReadWholeVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINTN *Size);
BOOLEAN ValidateLoadOption(const VOID *Buffer, UINTN Size);
// Byte size of the description with its terminator, looking at no more than
// Limit bytes; 0 when no terminator lies within them.
UINTN DescriptionSizeWithin(const CHAR16 *Description, UINTN Limit);
EFI_STATUS FillLoadOptionRecord(LoadOptionRecord *Record, UINTN Number, UINT32 Category, UINT32 Attributes,
                                const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataLength);
// '0'..'9' and 'A'..'F'; every other character gives 0.
UINTN HexDigitValue(CHAR16 Character);
