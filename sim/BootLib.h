// The platform's two boot-library protocols for the simulator: the
// BootLibSettingsProtocol as another module publishes it (a 24-byte record of
// its own values), and the BootLibPeerProtocol that the driver's start-up
// watches for. A test installs either before the driver loads or at any
// time after; installing signals the registered arrival watches as the
// InstallProtocolInterface service does. Neither interface has members: the
// driver only looks them up (its calls show in the simulator's log as
// LocateProtocol with the GUID, and take that service's fault plans).
#pragma once

#include <optional>

#include "services/BootLib.h"
#include "sim/Simulator.h"

namespace sim {

// Settings another module publishes. Its values differ from the driver's
// defaults in every field, so a record the driver overwrote shows.
inline constexpr BOOT_LIB_SETTINGS OtherModuleSettings = {
    {0x5A, 0x01, 0x00, 0x02, 0x7F}, {0xC3, 0xC3, 0xC3}, {0x1122334455667788ULL, 0x8877665544332211ULL}};

class BootLibSettingsModel {
 public:
  explicit BootLibSettingsModel(const BOOT_LIB_SETTINGS &values) : record(values) {}
  BOOT_LIB_SETTINGS record;      // the interface
  EFI_HANDLE handle = nullptr;   // set while installed
  void Install(Simulator &sim);  // on a new handle
  void Uninstall(Simulator &sim);
};

// The peer's interface: a tag and nothing to call.
class BootLibPeerModel {
 public:
  UINT64 tag = 0x5245455042494C42ULL;  // "BLIBPEER"
  EFI_HANDLE handle = nullptr;         // set while installed
  void Install(Simulator &sim);        // on a new handle
  void Uninstall(Simulator &sim);
};

// New models owned by sim, not installed yet, or installed at once.
BootLibSettingsModel &NewBootLibSettings(Simulator &sim, const BOOT_LIB_SETTINGS &values = OtherModuleSettings);
BootLibSettingsModel &InstallBootLibSettings(Simulator &sim, const BOOT_LIB_SETTINGS &values = OtherModuleSettings);
BootLibPeerModel &NewBootLibPeer(Simulator &sim);
BootLibPeerModel &InstallBootLibPeer(Simulator &sim);

// What the protocol database holds under the settings GUID: the first
// instance in handle order and how many handles carry one.
struct InstalledBootLibSettings {
  EFI_HANDLE handle;
  const BOOT_LIB_SETTINGS *record;
  size_t instances;
};
std::optional<InstalledBootLibSettings> FindBootLibSettings(const Simulator &sim);

}  // namespace sim
