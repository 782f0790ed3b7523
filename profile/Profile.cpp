#include "profile/Profile.h"

#include "firmware/DriverState.h"
#include "hw/Hw.h"

DRIVER_GLOBAL ProfileRecord TheProfileRecord;

namespace {

DRIVER_GLOBAL UINT8 OpenCalls;

// Empty calls timed before the first real stamp, through a function pointer
// as a firmware member is called. The least overhead seen is kept: the first
// calls may pay for what runs for the first time (an emulator translating
// the code, a cold cache).
constexpr UINT32 CalibrationCalls = 8;
EFI_STATUS EFIAPI CalibrationCall(void) { return EFI_SUCCESS; }
EFI_STATUS(EFIAPI *const volatile CalibrationTarget)(void) = CalibrationCall;

BOOLEAN IsCall(UINT16 Point) { return (Point >> 8) >= ProfileClassBootService; }

void Calibrate(void) {
  const UINT16 Point = ProfilePoint(ProfileClassCalibration, 0);
  UINT64 Least = ~0ULL;
  for (UINT32 Index = 0; Index < CalibrationCalls; Index++) {
    TheProfileRecord.Count = 0;
    const UINT64 Start = HwReadTimestamp();
    ProfileTimedCall(Point, []() { return CalibrationTarget(); });
    const UINT64 Total = HwReadTimestamp() - Start;
    const UINT64 Inside = TheProfileRecord.Stamps[1].Timestamp - TheProfileRecord.Stamps[0].Timestamp;
    const UINT64 Overhead = Total > Inside ? Total - Inside : 0;
    if (Overhead < Least) Least = Overhead;
  }
  TheProfileRecord.CallOverhead = Least > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (UINT32)Least;
  TheProfileRecord.Count = 0;
}

// The next free stamp, or NULL when the record is full (then counted).
ProfileStamp *NextStamp(void) {
  if (TheProfileRecord.Signature != ProfileRecordSignature) {
    TheProfileRecord.Signature = ProfileRecordSignature;
    TheProfileRecord.Version = ProfileRecordVersion;
    TheProfileRecord.StampSize = sizeof(ProfileStamp);
    TheProfileRecord.Capacity = ProfileStampCapacity;
    TheProfileRecord.Count = 0;
    TheProfileRecord.Dropped = 0;
    Calibrate();
  }
  if (TheProfileRecord.Count == ProfileStampCapacity) {
    TheProfileRecord.Dropped++;
    return nullptr;
  }
  return &TheProfileRecord.Stamps[TheProfileRecord.Count++];
}

}  // namespace

// The counter is read last at a start and first at an end, so that the
// bookkeeping falls outside what the point measures.
void ProfileBegin(UINT16 Point) {
  ProfileStamp *Stamp = NextStamp();
  const UINT8 Depth = OpenCalls;
  if (IsCall(Point) && OpenCalls != 0xFF) OpenCalls++;
  if (Stamp == nullptr) return;
  Stamp->Point = Point;
  Stamp->Edge = ProfileEdgeBegin;
  Stamp->Depth = Depth;
  Stamp->Result = 0;
  Stamp->Timestamp = HwReadTimestamp();
}

void ProfileEnd(UINT16 Point, UINT32 Result) {
  const UINT64 Now = HwReadTimestamp();
  if (IsCall(Point) && OpenCalls != 0) OpenCalls--;
  ProfileStamp *Stamp = NextStamp();
  if (Stamp == nullptr) return;
  Stamp->Timestamp = Now;
  Stamp->Point = Point;
  Stamp->Edge = ProfileEdgeEnd;
  Stamp->Depth = OpenCalls;
  Stamp->Result = Result;
}
