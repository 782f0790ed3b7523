/*
 * Publishes and withdraws the simulator's two boot-library protocols. Each model hands out a
 * pointer to its own record or tag, so it must stay alive and in place while installed; the New
 * and Install helpers let the simulator own it. A null handle means not installed, which makes a
 * repeated Install or Uninstall do nothing.
 */
#include "sim/BootLib.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
// Takes the handle by pointer to clear it after success, so the model can be installed again. A
// refused removal aborts the run, since the protocol database would no longer match the model.
void Withdraw(Simulator &sim, EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  if (*handle == nullptr) return;
  if (EFI_ERROR(sim.UninstallProtocol(*handle, guid, interface))) {
    std::fprintf(stderr, "sim: UninstallProtocol %s failed\n", GuidText(guid).c_str());
    std::abort();
  }
  *handle = nullptr;
}
}  // namespace

void BootLibSettingsModel::Install(Simulator &sim) {
  if (handle == nullptr) handle = sim.InstallProtocol(nullptr, BootLibSettingsProtocolGuid, &record);
}

void BootLibSettingsModel::Uninstall(Simulator &sim) { Withdraw(sim, &handle, BootLibSettingsProtocolGuid, &record); }

void BootLibPeerModel::Install(Simulator &sim) {
  if (handle == nullptr) handle = sim.InstallProtocol(nullptr, BootLibPeerProtocolGuid, &tag);
}

void BootLibPeerModel::Uninstall(Simulator &sim) { Withdraw(sim, &handle, BootLibPeerProtocolGuid, &tag); }

BootLibSettingsModel &NewBootLibSettings(Simulator &sim, const BOOT_LIB_SETTINGS &values) {
  return sim.Own<BootLibSettingsModel>(values);
}

BootLibSettingsModel &InstallBootLibSettings(Simulator &sim, const BOOT_LIB_SETTINGS &values) {
  BootLibSettingsModel &m = NewBootLibSettings(sim, values);
  m.Install(sim);
  return m;
}

BootLibPeerModel &NewBootLibPeer(Simulator &sim) { return sim.Own<BootLibPeerModel>(); }

BootLibPeerModel &InstallBootLibPeer(Simulator &sim) {
  BootLibPeerModel &m = NewBootLibPeer(sim);
  m.Install(sim);
  return m;
}

std::optional<InstalledBootLibSettings> FindBootLibSettings(const Simulator &sim) {
  std::vector<EFI_HANDLE> handles = sim.HandlesWith(BootLibSettingsProtocolGuid);
  if (handles.empty()) return std::nullopt;
  // The record is whichever module's instance comes first, so callers compare its address or
  // values to tell whose it is.
  return InstalledBootLibSettings{
      handles[0], static_cast<const BOOT_LIB_SETTINGS *>(sim.ProtocolOn(handles[0], BootLibSettingsProtocolGuid)),
      handles.size()};
}

}  // namespace sim
