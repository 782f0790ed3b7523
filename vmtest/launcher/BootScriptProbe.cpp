#include "vmtest/launcher/BootScriptProbe.h"

#include "text/Memory.h"
#include "uefi/MemoryMap.h"
#include "uefi/Pcd.h"
#include "vmtest/launcher/ResultFields.h"

namespace {

constexpr EFI_GUID DxeSmmReadyToLockGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
constexpr EFI_GUID SmmBase2Guid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
constexpr EFI_GUID SmmCommunicationGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};
constexpr EFI_GUID PcdProtocolGuid = {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
constexpr EFI_GUID BootScriptSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};

constexpr UINTN ClosedOffset = 20;

// The status decides, not the pointer: a protocol can be installed with a null interface, as
// SignalReadyToLock does, and still counts as present.
BOOLEAN Present(EFI_BOOT_SERVICES *Bs, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return EFI_ERROR(Bs->LocateProtocol(Guid, nullptr, &Interface)) ? FALSE : TRUE;
}

// The memory map in a static buffer: its bytes and the descriptors' stride,
// or FALSE when it cannot be read.
UINT8 Map[32768];

BOOLEAN ReadMemoryMap(EFI_BOOT_SERVICES *Bs, UINTN *Size, UINTN *DescriptorSize) {
  *Size = sizeof(Map);
  UINTN Key = 0;
  UINT32 Version = 0;
  EFI_GET_MEMORY_MAP GetMemoryMap = (EFI_GET_MEMORY_MAP)Bs->GetMemoryMap;
  return !EFI_ERROR(GetMemoryMap(Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, DescriptorSize, &Version)) &&
         *DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

// The type of the memory map's descriptor that holds Address.
UINT32 MemoryTypeAt(EFI_BOOT_SERVICES *Bs, UINT64 Address) {
  UINTN Size = 0, DescriptorSize = 0;
  if (!ReadMemoryMap(Bs, &Size, &DescriptorSize)) return 0xFFFFFFFF;
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *D = (const EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if (Address >= D->PhysicalStart && Address - D->PhysicalStart < D->NumberOfPages * 4096) return D->Type;
  }
  return 0xFFFFFFFF;
}

// Callers pass the signal as an argument, so the protocol is installed before the body runs and
// the copies show the state after it.
void Look(EFI_STATUS Signal, const UINT8 *Record, const UINT8 *Script, BootScriptView *View) {
  View->Signal = Signal;
  MemCopy(View->Record, Record, sizeof(View->Record));
  MemCopy(View->ScriptHead, Script, sizeof(View->ScriptHead));
  MemCopy(View->ScriptTail, Script + BootScriptProbeLength, sizeof(View->ScriptTail));
}

// A null handle asks for a new one each time, since a handle cannot carry the same protocol twice.
// The handles stay installed.
EFI_STATUS SignalReadyToLock(EFI_BOOT_SERVICES *Bs) {
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &DxeSmmReadyToLockGuid, EFI_NATIVE_INTERFACE, nullptr);
}

void PutView(ResultText *Result, const CHAR8 *Key, const BootScriptView *View) {
  ResultPutKey(Result, Key);
  ResultPutHex(Result, View->Signal, 16);
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, View->Record, sizeof(View->Record));
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, View->ScriptHead, sizeof(View->ScriptHead));
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, View->ScriptTail, sizeof(View->ScriptTail));
}

}  // namespace

void BootScriptProbeBeforeLoad(EFI_BOOT_SERVICES *Bs, BootScriptProbe *Probe) {
  MemZero(Probe, sizeof(*Probe));
  Probe->ReadyToLockBefore = Present(Bs, &DxeSmmReadyToLockGuid);
  Probe->SmmBase = Present(Bs, &SmmBase2Guid);
  Probe->Communication = Present(Bs, &SmmCommunicationGuid);
  Probe->MemoryType = 0xFFFFFFFF;
  Probe->ScriptAllocation = EFI_NOT_STARTED;
}

void BootScriptProbeAfterLoad(EFI_BOOT_SERVICES *Bs, BootScriptProbe *Probe) {
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&PcdProtocolGuid, nullptr, (VOID **)&Pcd))) return;
  Probe->Database = TRUE;
  Probe->Address = Pcd->Get64(&BootScriptSpace, 0x30000);
  Probe->SmmAddress = Pcd->Get64(&BootScriptSpace, 0x30001);
  if (Probe->Address == 0) return;
  Probe->MemoryType = MemoryTypeAt(Bs, Probe->Address);
  UINT8 *Record = (UINT8 *)(UINTN)Probe->Address;
  // This copy has to come before the script fields are written below, or the driver's own state
  // after the load would be lost.
  MemCopy(Probe->Record, Record, sizeof(Probe->Record));

  // A script writer's work: a buffer of bytes 0, 1, 2, ... and the record's
  // three script fields.
  EFI_PHYSICAL_ADDRESS Script = 0xFFFFFFFF;
  // With AllocateMaxAddress, Script goes in as the highest acceptable address and comes back as
  // the page's. The page is not freed, because the record goes on pointing to it.
  Probe->ScriptAllocation = Bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Script);
  if (EFI_ERROR(Probe->ScriptAllocation)) return;
  UINT8 *Bytes = (UINT8 *)(UINTN)Script;
  // The pattern repeats every 256 bytes. An untouched script therefore shows 00 to 08 in the head
  // and 64 65 66 67 in the tail (offsets 100 to 103), and whatever differs was written by someone
  // else.
  for (UINTN Index = 0; Index < 4096; Index++) Bytes[Index] = (UINT8)Index;
  UINT32 Length = BootScriptProbeLength;
  UINT16 Pages = 1;
  MemCopy(Record, &Script, 8);
  MemCopy(Record + 8, &Length, 4);
  MemCopy(Record + 12, &Pages, 2);

  Look(SignalReadyToLock(Bs), Record, Bytes, &Probe->Again);
  // Only this byte is reset; the script and the record's other fields stay as the previous signal
  // left them.
  Record[ClosedOffset] = 0;
  Look(SignalReadyToLock(Bs), Record, Bytes, &Probe->Reopened);
}

void ResultPutBootScript(ResultText *Result, const BootScriptProbe *Probe) {
  ResultPutKey(Result, "bsbefore");
  ResultPutDecimal(Result, Probe->ReadyToLockBefore);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, Probe->SmmBase);
  ResultPutChar(Result, ':');
  ResultPutDecimal(Result, Probe->Communication);
  ResultPutKey(Result, "bsaddr");
  ResultPutHex(Result, Probe->Address, 16);
  ResultPutKey(Result, "bssmmaddr");
  ResultPutHex(Result, Probe->SmmAddress, 16);
  ResultPutKey(Result, "bstype");
  ResultPutHex(Result, Probe->MemoryType, 8);
  ResultPutKey(Result, "bsrec");
  ResultPutBytes(Result, Probe->Record, sizeof(Probe->Record));
  // Without a record the lines above still print, with zeros for the address and record, and the
  // keys below are left out.
  if (Probe->Address == 0) return;
  ResultPutStatus(Result, "bsscript", Probe->ScriptAllocation);
  if (EFI_ERROR(Probe->ScriptAllocation)) return;
  PutView(Result, "bsagain", &Probe->Again);
  PutView(Result, "bsreopen", &Probe->Reopened);
}

UINT64 BootScriptProbeReservedPage(EFI_BOOT_SERVICES *Bs) {
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  if (EFI_ERROR(Bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Page))) return 0;
  Bs->FreePages(Page, 1);
  return Page;
}
