/*
 * Turns each lock-time signal into one protocol install with a null handle and a null interface,
 * so the signal consists of the install itself and the notifies it sets off.
 */
#include "sim/SmmLock.h"

#include "uefi/SmmCommunication.h"

namespace sim {

EFI_HANDLE InstallDxeSmmReadyToLock(Simulator &sim) {
  return sim.InstallProtocol(nullptr, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
}

EFI_HANDLE InstallSmmReadyToLock(SmmModel &smm) {
  return smm.InstallProtocol(nullptr, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
}

EFI_HANDLE EndSmmBootTime(SmmModel &smm, SmmBootTimeEnd how) {
  const EFI_GUID &protocol =
      how == SmmBootTimeEnd::ExitBootServices ? SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID : SMM_LEGACY_BOOT_PROTOCOL_GUID;
  return smm.InstallProtocol(nullptr, protocol, nullptr);
}

}  // namespace sim
