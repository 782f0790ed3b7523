// The profile record: the time stamps that the profile build of the image
// takes around each start-up step, its own entry, the ReadyToBoot handler and
// every firmware call, published as a configuration table for whoever wants
// to read them (the QEMU launcher does).
//
// The record is fixed in size and written in place: a header, then stamps in
// the order they were taken. A stamp is a time-stamp counter reading, the
// point it marks (what begins or ends there) and how many firmware calls were
// open around it. Nothing is ever removed; when the record is full, later
// stamps are only counted.
#pragma once

#include "uefi/Base.h"

// The configuration table the profile image publishes: VendorTable points at
// the ProfileRecord.
inline constexpr EFI_GUID ProfileRecordGuid = {
    0x16EEC434, 0x97AE, 0x43EE, {0x80, 0x17, 0xBB, 0xEF, 0x5F, 0x43, 0xE1, 0xB9}};

inline constexpr UINT32 ProfileRecordSignature = 0x50414442;  // "BDAP"
inline constexpr UINT16 ProfileRecordVersion = 1;
inline constexpr UINT32 ProfileStampCapacity = 1024;

// A point: its class in the high byte, an index within the class in the low one.
enum ProfileClass : UINT8 {
  ProfileClassStartupStep = 1,     // index: position in the start-up chain, 0 to 16
  ProfileClassShutdownStep = 2,    // index: position in the shut-down chain, 0 to 6
  ProfileClassDriver = 3,          // index: a ProfileDriverPoint
  ProfileClassBootService = 4,     // index: member slot of EFI_BOOT_SERVICES after its header
  ProfileClassRuntimeService = 5,  // index: member slot of EFI_RUNTIME_SERVICES after its header
  ProfileClassProtocol = 6,        // index: a ProfileProtocolCall
  ProfileClassCalibration = 7,     // the empty calls timed to learn the cost of a stamp pair
};

enum ProfileDriverPoint : UINT8 {
  ProfileImageEntry = 0,          // ImageEntryPoint, all of it
  ProfileDriverMain = 1,          // the driver's own entry
  ProfileReadyToBootHandler = 2,  // the handler, all of it
  ProfilePolicyGate = 3,          // IsAlertEnabledByPolicy inside the handler
  ProfileBootDeviceAlert = 4,     // RunBootDeviceAlert inside the handler
};

// Member calls of protocols, stamped at their call sites: those of the
// ReadyToBoot handler, and the HII and configuration database members that
// start-up steps call.
enum ProfileProtocolCall : UINT8 {
  ProfileNvmeGetNextNamespace = 0,
  ProfileNvmePassThru = 1,
  ProfileDiskInfoIdentify = 2,
  ProfileChannelGetStatus = 3,
  ProfileChannelSend = 4,
  ProfileHiiNewPackageList = 5,
  ProfileHiiGetLanguages = 6,
  ProfileHiiNewString = 7,
  ProfileHiiSetString = 8,
  ProfileConfigDbGet32 = 9,
  ProfileConfigDbGet64 = 10,
  ProfileConfigDbGetPtr = 11,
  ProfileConfigDbGetSize = 12,
  ProfileConfigDbSet32 = 13,
  ProfileConfigDbSet64 = 14,
  ProfileConfigDbGetNextToken = 15,
};

constexpr UINT16 ProfilePoint(ProfileClass Class, UINT8 Index) { return (UINT16)((UINT16)Class << 8 | Index); }

enum ProfileEdge : UINT8 {
  ProfileEdgeBegin = 1,
  ProfileEdgeEnd = 2,
};

struct ProfileStamp {
  UINT64 Timestamp;  // time-stamp counter
  UINT16 Point;
  UINT8 Edge;   // ProfileEdge
  UINT8 Depth;  // firmware calls open around this one (0: called by the driver's own code)
  // At the end of a call, its result folded to 32 bits: the low 31 bits of
  // the status, bit 31 the error bit. 0 otherwise and for calls without result.
  UINT32 Result;
};
static_assert(sizeof(ProfileStamp) == 16, "ProfileStamp layout");
static_assert(offsetof(ProfileStamp, Point) == 8, "ProfileStamp layout");
static_assert(offsetof(ProfileStamp, Edge) == 10, "ProfileStamp layout");
static_assert(offsetof(ProfileStamp, Depth) == 11, "ProfileStamp layout");
static_assert(offsetof(ProfileStamp, Result) == 12, "ProfileStamp layout");

struct ProfileRecord {
  UINT32 Signature;  // ProfileRecordSignature once the first stamp is taken
  UINT16 Version;    // ProfileRecordVersion
  UINT16 StampSize;  // sizeof(ProfileStamp)
  UINT32 Capacity;   // ProfileStampCapacity
  UINT32 Count;      // stamps held, at most Capacity
  UINT32 Dropped;    // stamps that found the record full
  // Ticks that one timed call adds outside its own begin and end stamps (the
  // stamps' bookkeeping, as the caller's time): the least seen over a few
  // empty calls timed before the first stamp.
  UINT32 CallOverhead;
  ProfileStamp Stamps[ProfileStampCapacity];
};
static_assert(offsetof(ProfileRecord, Version) == 4, "ProfileRecord layout");
static_assert(offsetof(ProfileRecord, StampSize) == 6, "ProfileRecord layout");
static_assert(offsetof(ProfileRecord, Capacity) == 8, "ProfileRecord layout");
static_assert(offsetof(ProfileRecord, Count) == 12, "ProfileRecord layout");
static_assert(offsetof(ProfileRecord, Dropped) == 16, "ProfileRecord layout");
static_assert(offsetof(ProfileRecord, CallOverhead) == 20, "ProfileRecord layout");
static_assert(offsetof(ProfileRecord, Stamps) == 24, "ProfileRecord layout");
static_assert(sizeof(ProfileRecord) == 24 + 16 * ProfileStampCapacity, "ProfileRecord layout");

// A status as a stamp's Result.
constexpr UINT32 ProfileFoldResult(UINT64 Status) {
  return (UINT32)(Status & 0x7FFFFFFF) | ((Status & EFI_ERROR_BIT) != 0 ? 0x80000000U : 0);
}
