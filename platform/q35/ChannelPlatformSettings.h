// Management channel settings for QEMU's q35 machine with isa-ipmi-kcs (at the
// default I/O base 0xCA2) and a BMC that is another process on the host
// (ipmi-bmc-extern and OpenIPMI's ipmi_sim): on a loaded host that BMC kept
// the driver waiting up to 8.2 ms for one exchange (median 20 us, 1 in 100
// above 5 ms; 200 rounds each of Get Device ID and Add SEL Entry, load
// average 23 on 15 cores), so a phase may wait 50 ms and a boot 100 ms.
#pragma once

#include "platform/ChannelBuildSettings.h"

inline constexpr ChannelBuildSettingsTable ChannelPlatformBuildSettings = [] {
  ChannelBuildSettingsTable Settings = DefaultChannelBuildSettings;
  Settings.Name = "q35";
  Settings.KcsPhaseTimeoutMicroseconds = 50000;
  Settings.KcsBootBudgetMicroseconds = 100000;
  return Settings;
}();
