// Build settings of the target platform: the defaults as they stand.
#pragma once

#include "platform/BuildSettings.h"

inline constexpr BuildSettingsTable PlatformBuildSettings = DefaultBuildSettings;
