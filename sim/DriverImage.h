// Loading the driver into a simulator as the DXE dispatcher would: driver-wide
// state zeroed (a fresh image), then the image entry called with the image
// handle and the system table.
#pragma once

#include "sim/Simulator.h"

namespace sim {

// Zeroes every DRIVER_GLOBAL variable (the bda_driver_state section).
void ResetDriverState();
// A fresh load: ResetDriverState, then ImageEntryPoint(ImageHandle, SystemTable)
// at TPL_APPLICATION. Returns the entry's status. When that is an error the
// image is unloaded: Simulator::ImageUnloaded with the range of the driver's
// variables.
EFI_STATUS LoadDriverImage(Simulator &sim);
// For tests of single driver functions: a fresh state with only the service
// table references kept (start-up steps 1 and 2), no entry run.
void AttachServiceTables(Simulator &sim);

}  // namespace sim
