// The platform's lock-time signals, installed when a test says: DXE SMM
// ready-to-lock in the boot-services database (its registered notifies are
// signalled as for any install), and in the SMM database SMM ready-to-lock
// and the two protocols that end boot time (their SMM notifies run at once).
// Each install puts a new instance on a new handle, so installing twice
// signals twice. None carries an interface (NULL), as on a PI platform.
#pragma once

#include "sim/Simulator.h"
#include "sim/Smm.h"

namespace sim {

EFI_HANDLE InstallDxeSmmReadyToLock(Simulator &sim);
EFI_HANDLE InstallSmmReadyToLock(SmmModel &smm);

enum class SmmBootTimeEnd { ExitBootServices, LegacyBoot };
EFI_HANDLE EndSmmBootTime(SmmModel &smm, SmmBootTimeEnd how = SmmBootTimeEnd::ExitBootServices);

}  // namespace sim
