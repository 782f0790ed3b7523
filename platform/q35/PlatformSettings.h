// Build settings for QEMU's q35 machine as the OVMF firmware programs it: the
// MMCONFIG window at 0xB0000000 and the ICH9 power-management block at I/O
// 0x600; everything else as the defaults.
#pragma once

#include "platform/BuildSettings.h"

inline constexpr BuildSettingsTable PlatformBuildSettings = [] {
  BuildSettingsTable Settings = DefaultBuildSettings;
  Settings.Name = "q35";
  Settings.PciExpressBaseAddress = 0xB0000000;
  Settings.PmIoBase = 0x0600;
  return Settings;
}();
