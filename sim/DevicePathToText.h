// The firmware's EFI_DEVICE_PATH_TO_TEXT_PROTOCOL as a simulator model: each
// call is recorded with the path or node bytes it was given and its two
// flags, and answers a fresh pool copy of the model's text, which belongs to
// the caller. The copy comes from the simulator's pool, so the allocation
// fault plan makes a call answer NULL as firmware out of memory does.
#pragma once

#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/DevicePathToText.h"

namespace sim {

struct DevicePathToTextCall {
  std::string member;    // "ConvertDevicePathToText" or "ConvertDeviceNodeToText"
  const void *argument;  // the pointer given
  Bytes bytes;           // the path up to and including End Entire, or the one node
  bool displayOnly;
  bool allowShortcuts;
  const CHAR16 *result;  // what the call answered (NULL on failure)
};

class DevicePathToTextModel {
 public:
  DevicePathToTextModel();
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Protocol() { return &instance_.protocol; }

  EFI_HANDLE handle = nullptr;
  // The texts answered (the model does not render paths itself).
  std::u16string pathText = u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)";
  std::u16string nodeText = u"Pci(0x1F,0x2)";
  std::vector<DevicePathToTextCall> calls;

 private:
  struct Instance {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL protocol;
    DevicePathToTextModel *model;
  } instance_;
  friend DevicePathToTextModel *CurrentDevicePathToText(const char *);
};

// Installs the protocol on a new handle. Its members receive no interface
// pointer, so they act on the first instance installed in the current
// simulator.
DevicePathToTextModel &InstallDevicePathToText(Simulator &sim);

}  // namespace sim
