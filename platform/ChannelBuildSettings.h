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
  // The longest the driver waits for the BMC to take one byte, or to offer
  // the next one, in microseconds of Stall (the write phase, each byte of
  // the read phase after the first, the error exit).
  UINT32 KcsByteTimeoutMicroseconds;
  // The longest it waits for the BMC's work on a request: from the last
  // request byte to the first response byte.
  UINT32 KcsResponseTimeoutMicroseconds;
  // The longest all KCS waits of one boot together may take, in microseconds
  // of Stall; once spent, the channel talks to the BMC no more this boot.
  UINT32 KcsBootBudgetMicroseconds;
  // Sensor number of the boot progress events (the PET names none).
  UINT8 BootProgressSensorNumber;
  // IANA enterprise number written into the OEM SEL records (24 bits).
  UINT32 OemManufacturerId;
};

// Measured with QEMU's isa-ipmi-kcs and OpenIPMI's ipmi_sim, boots in
// parallel on a shared 15-core host: every byte handshake under 20 us, the
// BMC's work on one request up to 8 ms. The bounds sit far above that; they
// cost nothing on a working BMC, nothing without a KCS device (the status
// register reads 0xFF at once), and only a hung BMC ever reaches one.
inline constexpr ChannelBuildSettingsTable DefaultChannelBuildSettings = {
    /*Name=*/"default",
    /*KcsIoBase=*/0x0CA2,
    /*KcsByteTimeoutMicroseconds=*/20000,
    /*KcsResponseTimeoutMicroseconds=*/100000,
    /*KcsBootBudgetMicroseconds=*/500000,
    /*BootProgressSensorNumber=*/0x00,
    /*OemManufacturerId=*/0x000000,
};
