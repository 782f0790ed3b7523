// Management channel settings for QEMU's q35 machine with isa-ipmi-kcs, whose
// KCS interface sits at the default I/O base 0xCA2; everything as the defaults.
#pragma once

#include "platform/ChannelBuildSettings.h"

inline constexpr ChannelBuildSettingsTable ChannelPlatformBuildSettings = [] {
  ChannelBuildSettingsTable Settings = DefaultChannelBuildSettings;
  Settings.Name = "q35";
  return Settings;
}();
