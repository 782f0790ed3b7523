// The build settings of the IPMI KCS management channel driver
// (ipmichannel/): constants of its image, fixed per build. Each profile
// (platform/<name>/ChannelPlatformSettings.h, on the include path of its
// image) states its values as changes to the defaults below.
#pragma once

#include "uefi/Base.h"

struct ChannelBuildSettingsTable {
  const char *Name;
  // I/O base of the KCS system interface: the data register at KcsIoBase,
  // the status (read) and command (write) register at KcsIoBase + 1.
  UINT16 KcsIoBase;
  // The longest one KCS phase (the write phase, the read phase, one error
  // exit) may wait for the BMC, in microseconds of Stall.
  UINT32 KcsPhaseTimeoutMicroseconds;
  // The longest all KCS waits of one boot together may take, in microseconds
  // of Stall; once spent, the channel talks to the BMC no more this boot.
  UINT32 KcsBootBudgetMicroseconds;
  // Sensor number of the boot progress events (the PET names none).
  UINT8 BootProgressSensorNumber;
  // IANA enterprise number written into the OEM SEL records (24 bits).
  UINT32 OemManufacturerId;
};

inline constexpr ChannelBuildSettingsTable DefaultChannelBuildSettings = {
    /*Name=*/"default",
    /*KcsIoBase=*/0x0CA2,
    /*KcsPhaseTimeoutMicroseconds=*/5000,
    /*KcsBootBudgetMicroseconds=*/10000,
    /*BootProgressSensorNumber=*/0x00,
    /*OemManufacturerId=*/0x000000,
};
