/*
 * Turns a text into one trace message and stores it, unit by unit, in a memory-mapped channel
 * window. The first string sets up the shared state and handle; later ones reuse them. Each string
 * is described by a record plus a field list, which the state's writer walks, sending every unit
 * through the state's function pointers. Those pointers are chosen once, by a probe at setup, so
 * the message code is the same with or without the hardware. State must be initialised before a
 * handle, because handle setup calls a hook stored in it.
 */
#include "diag/Trace.h"

#include "diag/Crc32.h"
#include "diag/SysT.h"
#include "firmware/DriverState.h"
#include "firmware/Pool.h"
#include "platform/Settings.h"
#include "services/RegisterAccess.h"
#include "text/Memory.h"

DRIVER_GLOBAL TraceHandle NullTraceHandle;
DRIVER_GLOBAL TraceState TraceDriverState;
DRIVER_GLOBAL TraceHandle *TraceDriverHandle;

// --- The channel window ------------------------------------------------------------

EFI_STATUS TraceChannelAddress(UINT16 Master, UINT16 Channel, UINT32 *Address) {
  // The probe comes first, so a failure leaves *Address untouched. Example: master 72, channel 14
  // gives 0xFE200000 + 56 * 0x2000 + 14 * 0x40 = 0xFE270380.
  if (MmioLoad32(TraceHubWindowBase) == TraceHubAbsent) return EFI_DEVICE_ERROR;
  *Address = TraceHubWindowBase + ((UINT32)Master - TraceHubFirstMaster) * TraceHubMasterStride +
             (UINT32)Channel * TraceHubChannelStride;
  return EFI_SUCCESS;
}

namespace {

// The channel register at Offset, or FALSE when the window's probe fails (the
// write is then dropped).
BOOLEAN ChannelRegister(const TraceHandle *Handle, UINT32 Offset, UINT64 *Register) {
  UINT32 Address = 0;
  // The probe is repeated for every store, so a window that stops answering in the middle of a
  // message loses only the stores made while it is silent.
  if (EFI_ERROR(TraceChannelAddress((UINT16)Handle->Master, (UINT16)Handle->Channel, &Address))) return FALSE;
  *Register = (UINT64)Address + Offset;
  return TRUE;
}

}  // namespace

// --- Write routines with a Trace Hub ------------------------------------------------

void TraceWriteD8(TraceHandle *Handle, UINT8 Value) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelData, &Register)) MmioStore8(Register, Value);
}

void TraceWriteD16(TraceHandle *Handle, UINT16 Value) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelData, &Register)) MmioStore16(Register, Value);
}

void TraceWriteD32(TraceHandle *Handle, UINT32 Value) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelData, &Register)) MmioStore32(Register, Value);
}

void TraceWriteD64(TraceHandle *Handle, UINT64 Value) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelData, &Register)) MmioStore64(Register, Value);
}

void TraceWriteD32Ts(TraceHandle *Handle, UINT32 Value) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelDataTimestamped, &Register)) MmioStore32(Register, Value);
}

void TraceWriteD32Mts(TraceHandle *Handle, UINT32 Value) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelDataMarkedStamped, &Register)) MmioStore32(Register, Value);
}

// The stored value is always 0; the register's offset is what marks the end of the message.
void TraceWriteFlag(TraceHandle *Handle) {
  UINT64 Register;
  if (ChannelRegister(Handle, TraceChannelFlag, &Register)) MmioStore32(Register, 0);
}

// --- Write routines without one ---------------------------------------------------------

void TraceAbsentStamped(TraceHandle *Handle, UINT32) { Handle->Reserved = 0; }
void TraceAbsentD8(TraceHandle *, UINT8) {}
void TraceAbsentD16(TraceHandle *, UINT16) {}
void TraceAbsentD32(TraceHandle *, UINT32) {}
void TraceAbsentD64(TraceHandle *, UINT64) {}
void TraceAbsentFlag(TraceHandle *) {}

// --- State and handles ----------------------------------------------------------------------

void TraceStateInit(TraceState *State, TRACE_PLATFORM_HOOK PlatformHook, const VOID *PlatformData) {
  MemZero(State, sizeof(*State));
  // The shared null handle is reset along with any state, not just the driver's own.
  MemZero(&NullTraceHandle, sizeof(NullTraceHandle));
  State->Version = TraceStateVersion;
  State->Reserved = 0xFFFFFFFF;
  State->Writer = TraceWriteMessage;
  // Runs last, so the hook can replace anything set above and its pointers are not wiped by the
  // zeroing.
  if (PlatformHook != nullptr) PlatformHook(State, PlatformData);
}

void TracePlatformInit(TraceState *State, const VOID *PlatformData) {
  State->PlatformData = PlatformData;
  State->HandleHook = TraceHandleSetChannel;
  State->ReleaseHook = TraceReleaseNothing;
  State->WriteD32Ts = TraceWriteD32Ts;
  State->WriteD32Mts = TraceWriteD32Mts;
  State->WriteD8 = TraceWriteD8;
  State->WriteD16 = TraceWriteD16;
  State->WriteD32 = TraceWriteD32;
  State->WriteD64 = TraceWriteD64;
  State->WriteFlag = TraceWriteFlag;

  UINT32 Address;
  // Only the status matters here; the address computed for 255, 255 is discarded. On success the
  // routines set above stay in place.
  if (!EFI_ERROR(TraceChannelAddress(255, 255, &Address))) return;
  // No Trace Hub: from now on nothing reaches the hardware.
  State->WriteD32Ts = TraceAbsentStamped;
  State->WriteD32Mts = TraceAbsentStamped;
  State->WriteD8 = TraceAbsentD8;
  State->WriteD16 = TraceAbsentD16;
  State->WriteD32 = TraceAbsentD32;
  State->WriteD64 = TraceAbsentD64;
  State->WriteFlag = TraceAbsentFlag;
}

TraceHandle *TraceHandleInit(TraceState *State, TraceHandle *Handle, const VOID *HookData, BOOLEAN FromPool) {
  // A failed allocation can be passed straight in: the caller gets a handle that TraceBuildString
  // recognises by its address and drops.
  if (Handle == nullptr) return &NullTraceHandle;
  MemZero(Handle, sizeof(*Handle));
  Handle->Flags = FromPool ? TraceHandleFromPool : 0;
  Handle->State = State;
  Handle->Counter = 0;
  // The hook runs after the zeroing and the State assignment, so the master and channel it stores
  // survive.
  if (State->HandleHook != nullptr) State->HandleHook(Handle, HookData);
  return Handle;
}

void TraceHandleSetChannel(TraceHandle *Handle, const VOID *HookData) {
  // The pointer is kept, not just the two numbers, so HookData must outlive the handle.
  Handle->PlatformData = HookData;
  Handle->Master = LoadUint32(HookData);
  Handle->Channel = LoadUint32((const UINT8 *)HookData + sizeof(UINT32));
}

void TraceReleaseNothing(TraceHandle *) {}

// --- Messages ---------------------------------------------------------------------------------

void TraceWriteMessage(TraceHandle *Handle, const FieldDescriptor *FieldList, const MessageRecord *Record) {
  const TraceState *State = Handle->State;
  const UINT8 *Bytes = (const UINT8 *)Record;
  const BOOLEAN Checksum = (Handle->Tag & SysTHeaderChecksum) != 0;
  UINT32 Crc = Crc32Start;

  // The header goes first and through the time-stamped register, which opens the message; the
  // fields and checksum use the other data routines.
  State->WriteD32Ts(Handle, Record->Header);
  // The checksum covers the header and every field unit in the order sent, but not itself or the
  // flag.
  if (Checksum) Crc = Crc32Update(Crc, Bytes, sizeof(UINT32));

  for (const FieldDescriptor *Field = FieldList; Field->Code != FieldEnd; Field++) {
    const UINT8 *Unit = Bytes + Field->Offset;
    // Width stays 0 for a pointer field, which tells the loop below to choose a size for each
    // unit.
    UINTN Width = 0;
    UINTN Remaining = 0;
    switch (Field->Code) {
      case 1:
      case 2:
      case 4:
      case 8:
        Width = Field->Code;
        Remaining = (UINTN)Field->Count * Width;
        break;
      case FieldByPointer:
        // The record holds the address of the text, not the text, so the bytes are read here and
        // must still be valid during this call.
        Unit = (const UINT8 *)(UINTN)LoadUint64(Unit);
        Remaining = Field->Count;
        break;
      default:
        // Continues the outer loop, so an unknown code sends nothing and adds nothing to the
        // checksum.
        continue;
    }
    // A pointer field of 26 bytes goes out as 8, 8, 8 and 2. A count of 0 sends nothing.
    while (Remaining > 0) {
      // A pointer field takes the widest unit that still fits.
      UINTN Size = Width != 0 ? Width : Remaining >= 8 ? 8 : Remaining >= 4 ? 4 : Remaining >= 2 ? 2 : 1;
      switch (Size) {
        case 1:
          State->WriteD8(Handle, *Unit);
          break;
        case 2:
          State->WriteD16(Handle, LoadUint16(Unit));
          break;
        case 4:
          State->WriteD32(Handle, LoadUint32(Unit));
          break;
        default:
          State->WriteD64(Handle, LoadUint64(Unit));
          break;
      }
      if (Checksum) Crc = Crc32Update(Crc, Unit, Size);
      Unit += Size;
      Remaining -= Size;
    }
  }

  // The running value is inverted only here, at the end, as CRC-32 requires.
  if (Checksum) State->WriteD32(Handle, ~Crc);
  State->WriteFlag(Handle);
}

void TraceBuildString(TraceHandle *Handle, UINT32 Subtype, UINT32 Severity, UINT16 Length, const CHAR8 *Text) {
  // Compared by address, before the handle's State is used, since a zeroed handle has none.
  if (Handle == &NullTraceHandle) return;

  MessageRecord Record;
  MemZero(&Record, sizeof(Record));
  // Four entries are the most needed: origin, length, text pointer and end mark.
  FieldDescriptor Fields[4];
  UINTN Count = 0;

  UINT32 Header = (Handle->Tag & SysTTagKept) | (Subtype << SysTSubtypeShift) | ((Severity & 7) << SysTSeverityShift) |
                  SysTTypeString;
  // True when the module bits and the GUID bit are all set, as in the driver's own Tag; the origin
  // then follows the header as two 8-byte units.
  if (((Header >> 16) & 0xFF) == 0xFF) {
    GuidCopy(&Record.Origin, &Handle->Origin);
    Fields[Count++] = {8, offsetof(MessageRecord, Origin), 2};
  }
  if (Length == 0) {
    // Up to and including the 0 byte, never more than the inline area; the
    // rest of it stays zero.
    for (UINTN Index = 0; Index < SysTInlineTextSize; Index++) {
      Record.Text.Inline[Index] = (UINT8)Text[Index];
      if (Text[Index] == 0) break;
    }
    // All 24 bytes are sent, however short the text, so "AB" is followed by 22 zero bytes.
    Fields[Count++] = {8, offsetof(MessageRecord, Text), SysTInlineTextSize / 8};
  } else {
    // With the driver's Tag, severity 2 and a length, the header is 0x01FF0000 + 0x200 + 0x20 + 2
    // = 0x01FF0222.
    Header |= SysTHeaderLength;
    Record.Length = Length;
    Fields[Count++] = {2, offsetof(MessageRecord, Length), 1};
    Record.Text.Pointer = Text;
    Fields[Count++] = {FieldByPointer, offsetof(MessageRecord, Text), Length};
  }
  Fields[Count++] = {FieldEnd, 0, 0};
  // Stored only now, because the length branch may still have added its bit.
  Record.Header = Header;

  // The record and field list live on this stack frame, so the writer must finish with them before
  // it returns.
  Handle->State->Writer(Handle, Fields, &Record);
}

EFI_STATUS TraceWriteString(UINT32 Severity, const CHAR8 *Text, UINT16 Length) {
  // Setup happens once: the handle is non-null afterwards even when the allocation fails, so it is
  // not tried again.
  if (TraceDriverHandle == nullptr) {
    // Static, so the handle's PlatformData never points at a dead stack frame.
    static const UINT32 HookData[2] = {TraceMasterNumber, TraceChannelNumber};
    TraceStateInit(&TraceDriverState, TracePlatformInit, nullptr);
    TraceDriverHandle =
        TraceHandleInit(&TraceDriverState, (TraceHandle *)PoolAllocRuntime(sizeof(TraceHandle)), HookData, TRUE);
    // Starting from the zeroed Tag this gives 0x00FF0000: module and GUID bits set, unit 0, and no
    // checksum bit, so these messages carry no CRC.
    TraceDriverHandle->Tag = (TraceDriverHandle->Tag | SysTTagModuleAndGuid) & ~SysTTagUnit;
    GuidCopy(&TraceDriverHandle->Origin, &TraceOriginGuid);
  }
  TraceBuildString(TraceDriverHandle, SysTSubtypeGenericString, Severity, Length, Text);
  // Success is reported even when the message was dropped.
  return EFI_SUCCESS;
}
