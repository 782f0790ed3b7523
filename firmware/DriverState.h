// Driver-wide state lives in static storage that is zero when the image is
// loaded. Every such variable is declared DRIVER_GLOBAL, which gathers them in
// one place; a build that loads the driver more than once in one process (the
// host simulator) names that place with DRIVER_STATE_SECTION and clears it to
// model a fresh load.
#pragma once

#if defined(DRIVER_STATE_SECTION)
#define DRIVER_GLOBAL __attribute__((section(DRIVER_STATE_SECTION), used))
#else
#define DRIVER_GLOBAL
#endif
