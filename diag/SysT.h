// The SyS-T message layer behind TraceWriteString: the trace state with its
// table of channel write routines, trace handles, the message record and its
// field lists, the writer, and the Trace Hub channel window. Only
// TraceWriteString (diag/Trace.h) is meant for the rest of the driver; the
// pieces are declared here so that tests can drive each of them.
#pragma once

#include "uefi/Base.h"

// --- The Trace Hub channel window --------------------------------------------

// Software channels from here upward: 0x2000 bytes per master, starting with
// master 16, and 0x40 bytes per channel. A 32-bit read of the base that answers
// all ones means no Trace Hub is there.
inline constexpr UINT32 TraceHubWindowBase = 0xFE200000;
inline constexpr UINT32 TraceHubFirstMaster = 16;
inline constexpr UINT32 TraceHubMasterStride = 0x2000;
inline constexpr UINT32 TraceHubChannelStride = 0x40;
inline constexpr UINT32 TraceHubAbsent = 0xFFFFFFFF;

// Registers of one channel, by offset from the channel address.
inline constexpr UINT32 TraceChannelData = 0x00;               // 8, 16, 32 or 64 bits, no time stamp
inline constexpr UINT32 TraceChannelDataTimestamped = 0x10;    // 32 bits, time-stamped: a message's first word
inline constexpr UINT32 TraceChannelDataMarkedStamped = 0x18;  // 32 bits, marker and time stamp
inline constexpr UINT32 TraceChannelFlag = 0x30;               // 32-bit 0: ends a message

// EFI_DEVICE_ERROR (Address left alone) when the probe read of the window base
// answers all ones; else EFI_SUCCESS and the channel's address,
// 0xFE200000 + (Master - 16) * 0x2000 + Channel * 0x40 in 32-bit arithmetic.
EFI_STATUS TraceChannelAddress(UINT16 Master, UINT16 Channel, UINT32 *Address);

// --- State and handles ---------------------------------------------------------

struct TraceState;
struct TraceHandle;
struct FieldDescriptor;
struct MessageRecord;

typedef void (*TRACE_PLATFORM_HOOK)(TraceState *State, const VOID *PlatformData);
typedef void (*TRACE_HANDLE_HOOK)(TraceHandle *Handle, const VOID *HookData);
typedef void (*TRACE_RELEASE_HOOK)(TraceHandle *Handle);
typedef void (*TRACE_WRITER)(TraceHandle *Handle, const FieldDescriptor *FieldList, const MessageRecord *Record);
typedef void (*TRACE_WRITE_8)(TraceHandle *Handle, UINT8 Value);
typedef void (*TRACE_WRITE_16)(TraceHandle *Handle, UINT16 Value);
typedef void (*TRACE_WRITE_32)(TraceHandle *Handle, UINT32 Value);
typedef void (*TRACE_WRITE_64)(TraceHandle *Handle, UINT64 Value);
typedef void (*TRACE_WRITE_FLAG)(TraceHandle *Handle);

inline constexpr UINT32 TraceStateVersion = 0x00010400;

struct TraceState {
  UINT32 Version;   // TraceStateVersion
  UINT32 Reserved;  // all ones
  TRACE_HANDLE_HOOK HandleHook;
  TRACE_RELEASE_HOOK ReleaseHook;
  TRACE_WRITER Writer;
  TRACE_WRITE_32 WriteD32Ts;
  TRACE_WRITE_32 WriteD32Mts;  // no message path uses it
  TRACE_WRITE_8 WriteD8;
  TRACE_WRITE_16 WriteD16;
  TRACE_WRITE_32 WriteD32;
  TRACE_WRITE_64 WriteD64;
  TRACE_WRITE_FLAG WriteFlag;
  const VOID *PlatformData;
};
static_assert(offsetof(TraceState, HandleHook) == 8, "trace state layout");
static_assert(offsetof(TraceState, WriteD32Ts) == 32, "trace state layout");
static_assert(offsetof(TraceState, WriteFlag) == 80, "trace state layout");
static_assert(sizeof(TraceState) == 96, "trace state layout");

inline constexpr UINT32 TraceHandleFromPool = 0x1;  // Flags bit 0

struct TraceHandle {
  TraceState *State;
  UINT32 Flags;
  UINT32 Tag;  // template of the message header word
  EFI_GUID Origin;
  UINT32 Counter;  // 0; no message of this driver uses it
  const VOID *PlatformData;
  UINT32 Reserved;  // cleared by the absent-hub routines; never read
  UINT32 Master;
  UINT32 Channel;
};
static_assert(offsetof(TraceHandle, Tag) == 12, "trace handle layout");
static_assert(offsetof(TraceHandle, Origin) == 16, "trace handle layout");
static_assert(offsetof(TraceHandle, PlatformData) == 40, "trace handle layout");
static_assert(offsetof(TraceHandle, Master) == 52, "trace handle layout");
static_assert(offsetof(TraceHandle, Channel) == 56, "trace handle layout");
static_assert(sizeof(TraceHandle) == 64, "trace handle layout");

// All zero; stands for "no handle": a message given to it is dropped before
// anything is built.
extern TraceHandle NullTraceHandle;
// The driver's state, and its handle: NULL until the first message, then the
// pool handle, or &NullTraceHandle for good when that allocation failed.
extern TraceState TraceDriverState;
extern TraceHandle *TraceDriverHandle;

inline constexpr EFI_GUID TraceOriginGuid = {
    0x8F7E1A3A, 0x9657, 0x44F0, {0xB9, 0xE6, 0x4E, 0xF7, 0x4B, 0x22, 0xD5, 0x43}};

// Zeroes State and NullTraceHandle, sets Version, the reserved word and the
// writer, then runs PlatformHook(State, PlatformData) when one is given.
void TraceStateInit(TraceState *State, TRACE_PLATFORM_HOOK PlatformHook, const VOID *PlatformData);
// The platform hook: the handle hooks and the channel write routines, then one
// probe of the window; without a Trace Hub every write routine becomes one
// that reaches no hardware.
void TracePlatformInit(TraceState *State, const VOID *PlatformData);
// Handle, zeroed and bound to State (Flags bit 0 = FromPool), after the
// state's handle hook ran on it; &NullTraceHandle when Handle is NULL.
TraceHandle *TraceHandleInit(TraceState *State, TraceHandle *Handle, const VOID *HookData, BOOLEAN FromPool);
// The handle hook: HookData points to two UINT32, master then channel.
void TraceHandleSetChannel(TraceHandle *Handle, const VOID *HookData);
void TraceReleaseNothing(TraceHandle *Handle);

// --- Messages --------------------------------------------------------------------

// The SyS-T header word.
inline constexpr UINT32 SysTTypeString = 2;                 // bits 3-0
inline constexpr UINT32 SysTSeverityShift = 4;              // bits 6-4
inline constexpr UINT32 SysTHeaderLength = 1u << 9;         // a length field comes with the text
inline constexpr UINT32 SysTHeaderChecksum = 1u << 10;      // a CRC-32 ends the message
inline constexpr UINT32 SysTTagUnit = 0x0000F000;           // bits 15-12
inline constexpr UINT32 SysTTagModuleAndGuid = 0x00FF0000;  // module 0x7F (bits 22-16), GUID bit 23
inline constexpr UINT32 SysTTagKept = 0x00FFFF80;           // what a header keeps of the Tag
inline constexpr UINT32 SysTSubtypeShift = 24;              // bits 29-24
inline constexpr UINT32 SysTSubtypeGenericString = 1;

// Inline text: at most this many bytes travel in the record itself.
inline constexpr UINTN SysTInlineTextSize = 24;

// The in-memory form of one message; the writer takes every field by offset.
struct MessageRecord {
  UINT32 Header;
  EFI_GUID Origin;
  UINT8 Unused1[0x14];
  UINT16 Length;
  UINT8 Unused2[6];
  union {
    UINT8 Inline[SysTInlineTextSize];
    const CHAR8 *Pointer;
  } Text;
};
static_assert(offsetof(MessageRecord, Origin) == 0x04, "message record layout");
static_assert(offsetof(MessageRecord, Length) == 0x28, "message record layout");
static_assert(offsetof(MessageRecord, Text) == 0x30, "message record layout");
static_assert(sizeof(MessageRecord) == 0x48, "message record layout");

// One entry of a field list, which ends with Code FieldEnd.
struct FieldDescriptor {
  UINT8 Code;
  UINT8 Offset;  // into the record
  UINT16 Count;
};
static_assert(sizeof(FieldDescriptor) == 4, "field descriptor layout");

// Codes 1, 2, 4 and 8: Count units of that many bytes at Offset, each with the
// write routine of its width. FieldByPointer: the 8 bytes at Offset hold a
// pointer, Count bytes are taken from there (8-byte units while 8 or more
// remain, then at most one 4-, one 2- and one 1-byte unit). Other codes are
// skipped.
inline constexpr UINT8 FieldByPointer = 16;
inline constexpr UINT8 FieldEnd = 0xFF;

// Builds one string message from Handle's Tag and Origin and hands it to the
// state's writer; nothing at all for NullTraceHandle.
void TraceBuildString(TraceHandle *Handle, UINT32 Subtype, UINT32 Severity, UINT16 Length, const CHAR8 *Text);
// Writes the header with WriteD32Ts, the fields in order, the CRC-32 with
// WriteD32 when the Tag asks for a checksum, then the flag.
void TraceWriteMessage(TraceHandle *Handle, const FieldDescriptor *FieldList, const MessageRecord *Record);

// --- Channel write routines ---------------------------------------------------------

// With a Trace Hub: each one probes the window (TraceChannelAddress with the
// handle's master and channel) and drops its write when that fails; otherwise
// one store of its width at the channel register.
void TraceWriteD8(TraceHandle *Handle, UINT8 Value);
void TraceWriteD16(TraceHandle *Handle, UINT16 Value);
void TraceWriteD32(TraceHandle *Handle, UINT32 Value);
void TraceWriteD64(TraceHandle *Handle, UINT64 Value);
void TraceWriteD32Ts(TraceHandle *Handle, UINT32 Value);
void TraceWriteD32Mts(TraceHandle *Handle, UINT32 Value);
void TraceWriteFlag(TraceHandle *Handle);

// Without one: the two time-stamped routines only clear the handle's reserved
// word; the others do nothing.
void TraceAbsentStamped(TraceHandle *Handle, UINT32 Value);
void TraceAbsentD8(TraceHandle *Handle, UINT8 Value);
void TraceAbsentD16(TraceHandle *Handle, UINT16 Value);
void TraceAbsentD32(TraceHandle *Handle, UINT32 Value);
void TraceAbsentD64(TraceHandle *Handle, UINT64 Value);
void TraceAbsentFlag(TraceHandle *Handle);
