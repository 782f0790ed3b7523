/*
 * Looks up a named file in QEMU's fw_cfg device and copies its contents byte by byte through I/O
 * ports. Selecting a key starts that item from its beginning and each data read moves on by one
 * byte, so a selection comes before its reads and nothing may select in between.
 */
#include "vmtest/standin/FwCfg.h"

#include "hw/Hw.h"

namespace {

constexpr UINTN FileEntrySize = 64;
constexpr UINTN FileNameSize = 56;

void Select(UINT16 Key) { HwPortWrite16(FwCfgSelectorPort, Key); }

void Read(UINT8 *Buffer, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) Buffer[Index] = HwPortRead8(FwCfgDataPort);
}

UINT32 BigEndian32(const UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
}

BOOLEAN NameIs(const UINT8 *Entry, const CHAR8 *Name) {
  UINTN Index = 0;
  for (; Index < FileNameSize; Index++) {
    // Comparing the terminator too keeps "ab" from matching "abc".
    if ((UINT8)Name[Index] != Entry[8 + Index]) return FALSE;
    if (Name[Index] == 0) return TRUE;
  }
  return FALSE;  // a name that fills all 56 bytes has no terminator
}

}  // namespace

EFI_STATUS FwCfgFindFile(const CHAR8 *Name, FwCfgFile *File) {
  UINT8 Signature[4];
  Select(FwCfgSignatureKey);
  Read(Signature, sizeof(Signature));
  if (Signature[0] != 'Q' || Signature[1] != 'E' || Signature[2] != 'M' || Signature[3] != 'U') {
    return EFI_UNSUPPORTED;
  }
  UINT8 Count[4];
  Select(FwCfgFileDirectoryKey);
  Read(Count, sizeof(Count));
  UINT32 Files = BigEndian32(Count);
  for (UINT32 Index = 0; Index < Files; Index++) {
    UINT8 Entry[FileEntrySize];
    // Takes all 64 bytes even when the name differs, so that the next read starts on the next
    // entry.
    Read(Entry, sizeof(Entry));
    if (NameIs(Entry, Name)) {
      File->Size = BigEndian32(Entry);
      File->Key = (UINT16)((Entry[4] << 8) | Entry[5]);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// A result below File->Size means that Capacity cut the contents short.
UINTN FwCfgReadFile(const FwCfgFile *File, VOID *Buffer, UINTN Capacity) {
  UINTN Count = File->Size < Capacity ? File->Size : Capacity;
  Select(File->Key);
  Read((UINT8 *)Buffer, Count);
  return Count;
}
