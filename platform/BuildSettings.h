// The build settings of the platform layers: constants of the image, fixed
// per build, never written at run time and read directly. Each profile
// (platform/<name>/PlatformSettings.h, on the include path of its image)
// states its values as changes to the defaults below, in one place.
#pragma once

#include "uefi/Base.h"

struct BuildSettingsTable {
  const char *Name;
  // PCI Express enhanced configuration window (bus 0, device 0, function 0, register 0).
  UINT64 PciExpressBaseAddress;
  // ACPI power-management I/O base; the PM timer is the 32-bit port PmIoBase + 8.
  UINT16 PmIoBase;
  // Valid bits of the PM timer's counter.
  UINT8 PmTimerWidth;
  // SyS-T master and channel of the driver's trace channel.
  UINT8 TraceMasterNumber;
  UINT8 TraceChannelNumber;
  // Send a trace line for every POST code.
  BOOLEAN PostCodeTraceEnabled;
  // Copy every POST code into CMOS register 0x73.
  BOOLEAN PostCodeCmosMirrorEnabled;
  // Option bits of the POST-code layer; bit 3 makes flash part
  // identification emit POST code 0x41.
  UINT8 PostCodeOptionMask;
  // I/O port that receives POST codes.
  UINT16 PostCodePort;
  // The memory-mapped flash window.
  UINT32 FlashWindowBase;
  UINT32 FlashWindowSize;
};

inline constexpr BuildSettingsTable DefaultBuildSettings = {
    /*Name=*/"default",
    /*PciExpressBaseAddress=*/0xE0000000,
    /*PmIoBase=*/0x1800,
    /*PmTimerWidth=*/24,
    /*TraceMasterNumber=*/72,
    /*TraceChannelNumber=*/14,
    /*PostCodeTraceEnabled=*/1,
    /*PostCodeCmosMirrorEnabled=*/1,
    /*PostCodeOptionMask=*/0x08,
    /*PostCodePort=*/0x0080,
    /*FlashWindowBase=*/0xFF000000,
    /*FlashWindowSize=*/0x01000000,
};
