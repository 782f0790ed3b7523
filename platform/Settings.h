// The build settings of this image by name. Include this, never a profile's
// file directly: the image's include path picks the profile.
#pragma once

#include "PlatformSettings.h"

inline constexpr const char *PlatformName = PlatformBuildSettings.Name;
inline constexpr UINT64 PciExpressBaseAddress = PlatformBuildSettings.PciExpressBaseAddress;
inline constexpr UINT16 PmIoBase = PlatformBuildSettings.PmIoBase;
inline constexpr UINT8 PmTimerWidth = PlatformBuildSettings.PmTimerWidth;
inline constexpr UINT8 TraceMasterNumber = PlatformBuildSettings.TraceMasterNumber;
inline constexpr UINT8 TraceChannelNumber = PlatformBuildSettings.TraceChannelNumber;
inline constexpr BOOLEAN PostCodeTraceEnabled = PlatformBuildSettings.PostCodeTraceEnabled;
inline constexpr BOOLEAN PostCodeCmosMirrorEnabled = PlatformBuildSettings.PostCodeCmosMirrorEnabled;
inline constexpr UINT8 PostCodeOptionMask = PlatformBuildSettings.PostCodeOptionMask;
inline constexpr UINT16 PostCodePort = PlatformBuildSettings.PostCodePort;
inline constexpr UINT32 FlashWindowBase = PlatformBuildSettings.FlashWindowBase;
inline constexpr UINT32 FlashWindowSize = PlatformBuildSettings.FlashWindowSize;
