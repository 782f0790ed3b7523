// The build settings of the management channel image by name. Include this,
// never a profile's file directly: the image's include path picks the profile.
#pragma once

#include "ChannelPlatformSettings.h"

inline constexpr const char *ChannelPlatformName = ChannelPlatformBuildSettings.Name;
inline constexpr UINT16 KcsIoBase = ChannelPlatformBuildSettings.KcsIoBase;
inline constexpr UINT32 KcsByteTimeoutMicroseconds = ChannelPlatformBuildSettings.KcsByteTimeoutMicroseconds;
inline constexpr UINT32 KcsResponseTimeoutMicroseconds = ChannelPlatformBuildSettings.KcsResponseTimeoutMicroseconds;
inline constexpr UINT32 KcsBootBudgetMicroseconds = ChannelPlatformBuildSettings.KcsBootBudgetMicroseconds;
inline constexpr UINT8 BootProgressSensorNumber = ChannelPlatformBuildSettings.BootProgressSensorNumber;
inline constexpr UINT32 OemManufacturerId = ChannelPlatformBuildSettings.OemManufacturerId;
