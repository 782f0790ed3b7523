// The stamp points of the profile build, written where the driver's code
// marks a step, its entry, its handler or a protocol member call.
//
// Only the profile variant of the image (compile definition BDA_PROFILE)
// takes stamps. In every other build each macro compiles to nothing, or to
// the plain expression it wraps, so the normal images carry none of it.
//
//   PROFILE_BEGIN(Class, Index), PROFILE_END(Class, Index)
//       a stamp at the start and at the end of a point (see ProfileRecord.h)
//   PROFILE_CALL(ProtocolCall, Expression)
//       Expression, a protocol member call, timed as a firmware call; the
//       value is the call's result
//   PROFILE_BOOT_SERVICES(Table), PROFILE_RUNTIME_SERVICES(Table)
//       the table the driver keeps: in the profile build a copy whose
//       members time each call and pass it on to the firmware's
//   PROFILE_WITHDRAW()
//       takes the record's configuration table back, for an image that the
//       firmware is about to unload
#pragma once

#if defined(BDA_PROFILE)

#include "profile/Profile.h"

#define PROFILE_BEGIN(Class, Index) ProfileBegin(ProfilePoint(Class, Index))
#define PROFILE_END(Class, Index) ProfileEnd(ProfilePoint(Class, Index), 0)
#define PROFILE_CALL(ProtocolCall, Expression) \
  ProfileTimedCall(ProfilePoint(ProfileClassProtocol, ProtocolCall), [&]() { return Expression; })
#define PROFILE_BOOT_SERVICES(Table) ProfileWrapBootServices(Table)
#define PROFILE_RUNTIME_SERVICES(Table) ProfileWrapRuntimeServices(Table)
#define PROFILE_WITHDRAW() ProfileWithdrawRecord()

#else

#define PROFILE_BEGIN(Class, Index) ((void)0)
#define PROFILE_END(Class, Index) ((void)0)
#define PROFILE_CALL(ProtocolCall, Expression) (Expression)
#define PROFILE_BOOT_SERVICES(Table) (Table)
#define PROFILE_RUNTIME_SERVICES(Table) (Table)
#define PROFILE_WITHDRAW() ((void)0)

#endif
