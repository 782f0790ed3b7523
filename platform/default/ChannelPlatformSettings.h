// Management channel settings of the target platform: the defaults as they stand.
#pragma once

#include "platform/ChannelBuildSettings.h"

inline constexpr ChannelBuildSettingsTable ChannelPlatformBuildSettings = DefaultChannelBuildSettings;
