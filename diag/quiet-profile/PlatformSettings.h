// Build settings for the POST codes' own tests only: every switch of the POST
// code layer the other way from the shipped profiles (no trace line, no CMOS
// copy, option bit 3 clear with every other bit set) and another port, so the
// paths those profiles never compile are built and run.
#pragma once

#include "platform/BuildSettings.h"

inline constexpr BuildSettingsTable PlatformBuildSettings = [] {
  BuildSettingsTable Settings = DefaultBuildSettings;
  Settings.Name = "quiet";
  Settings.PostCodeTraceEnabled = 0;
  Settings.PostCodeCmosMirrorEnabled = 0;
  Settings.PostCodeOptionMask = 0xF7;
  Settings.PostCodePort = 0x0084;
  return Settings;
}();
