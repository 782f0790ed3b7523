// Management channel settings for QEMU's q35 machine with isa-ipmi-kcs, whose
// KCS interface sits at the default I/O base 0xCA2: the defaults, whose
// timeouts were measured on that machine (platform/ChannelBuildSettings.h).
#pragma once

#include "platform/ChannelBuildSettings.h"

inline constexpr ChannelBuildSettingsTable ChannelPlatformBuildSettings = [] {
  ChannelBuildSettingsTable Settings = DefaultChannelBuildSettings;
  Settings.Name = "q35";
  return Settings;
}();
