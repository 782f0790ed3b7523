// The profile build's stamps and wrapped service tables (profile build only;
// the driver's code reaches them through the macros of profile/Stamp.h).
#pragma once

#include "profile/ProfileRecord.h"
#include "uefi/SystemTable.h"

// The record, published as the ProfileRecordGuid configuration table once
// the boot services are known. Zero at load; the first stamp fills its header.
extern ProfileRecord TheProfileRecord;

// A stamp at the start or the end of Point. A call's stamps (classes boot
// service, runtime service, protocol, calibration) also count the calls open,
// which later stamps carry as their depth.
void ProfileBegin(UINT16 Point);
void ProfileEnd(UINT16 Point, UINT32 Result);

// Copies of the firmware's tables whose every typed member stamps the call
// and passes it on, unchanged, to the firmware's table as it stands at the
// time of the call. Untyped slots keep the firmware's pointer. The first call
// also publishes the record. Answer NULL for NULL.
EFI_BOOT_SERVICES *ProfileWrapBootServices(EFI_BOOT_SERVICES *Firmware);
EFI_RUNTIME_SERVICES *ProfileWrapRuntimeServices(EFI_RUNTIME_SERVICES *Firmware);
// The firmware's own tables behind the copies (NULL before the wrap).
EFI_BOOT_SERVICES *ProfileFirmwareBootServices(void);
EFI_RUNTIME_SERVICES *ProfileFirmwareRuntimeServices(void);
// Removes the record's configuration table.
void ProfileWithdrawRecord(void);

template <typename T>
inline constexpr bool ProfileIsVoid = false;
template <>
inline constexpr bool ProfileIsVoid<void> = true;

// Body() between the begin and the end stamp of Point; answers its value.
template <typename Callable>
auto ProfileTimedCall(UINT16 Point, Callable Body) -> decltype(Body()) {
  ProfileBegin(Point);
  if constexpr (ProfileIsVoid<decltype(Body())>) {
    Body();
    ProfileEnd(Point, 0);
  } else {
    auto Result = Body();
    ProfileEnd(Point, ProfileFoldResult((UINT64)Result));
    return Result;
  }
}
