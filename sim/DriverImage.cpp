#include "sim/DriverImage.h"

#include "driver/Entry.h"
#include "firmware/Services.h"

// The linker's bounds of the section that DRIVER_GLOBAL variables live in.
extern "C" char __start_bda_driver_state[] __attribute__((weak));
extern "C" char __stop_bda_driver_state[] __attribute__((weak));

namespace sim {

namespace {
// Not instrumented: the section may hold AddressSanitizer's red zones between
// the variables, and a fresh image has those bytes zero too. A volatile store
// per byte keeps the compiler from turning the loop into an (intercepted)
// memset call.
__attribute__((no_sanitize("address"))) void ZeroRange(char *begin, char *end) {
  for (volatile char *p = begin; p < end; p++) *p = 0;
}
}  // namespace

void ResetDriverState() {
  if (__start_bda_driver_state != nullptr && __stop_bda_driver_state != nullptr) {
    ZeroRange(__start_bda_driver_state, __stop_bda_driver_state);
  }
}

EFI_STATUS LoadDriverImage(Simulator &sim) {
  sim.MakeCurrent();
  ResetDriverState();
  EFI_STATUS Status = ImageEntryPoint(sim.ImageHandle(), sim.SystemTable());
  // The dispatcher unloads an image whose entry failed.
  if (EFI_ERROR(Status) && __start_bda_driver_state != nullptr) {
    sim.ImageUnloaded(__start_bda_driver_state, __stop_bda_driver_state);
  }
  return Status;
}

void AttachServiceTables(Simulator &sim) {
  sim.MakeCurrent();
  ResetDriverState();
  SaveServiceTables(sim.ImageHandle(), sim.SystemTable());
  SaveRuntimeServices(sim.ImageHandle(), sim.SystemTable());
}

}  // namespace sim
