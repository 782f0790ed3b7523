// The platform's PointerConversionProtocol for the simulator: a recorder of
// every registration and withdrawal, holding the set of registered pointer
// variables, and the switch to virtual addressing that converts them.
//
// Its members receive no interface pointer: they act on the first instance
// installed in the current simulator. Both log as
// "PointerConversion.RegisterPointer" / ".UnregisterPointer" with the address
// and check the fault plan of that name. Registering an address twice
// answers EFI_ALREADY_STARTED, withdrawing one that is not registered
// EFI_NOT_FOUND, a NULL address EFI_INVALID_PARAMETER; none of these changes
// the set. Members 1 and 2 are not provided. When the driver image is
// unloaded (Simulator::ImageUnloaded), every registration still pointing
// into it is misuse.
#pragma once

#include <vector>

#include "services/PointerConversion.h"
#include "sim/Simulator.h"

namespace sim {

struct PointerConversionCall {
  bool registration;  // false: withdrawal
  VOID **address;
  EFI_STATUS status;
};

class PointerConversionModel {
 public:
  PointerConversionModel();
  POINTER_CONVERSION_PROTOCOL *Protocol() { return &instance_.protocol; }

  EFI_HANDLE handle = nullptr;  // set once installed
  std::vector<PointerConversionCall> calls;
  std::vector<VOID **> registered;  // in registration order

  bool IsRegistered(const void *address) const;
  // The switch to virtual addressing: every registered pointer that is not
  // NULL moves by offset.
  void ConvertAll(UINT64 offset);

 private:
  struct Instance {
    POINTER_CONVERSION_PROTOCOL protocol;
    PointerConversionModel *model;
  } instance_;
  friend PointerConversionModel *CurrentPointerConversion(const char *);
};

// A new protocol instance, not installed yet (install it later with
// sim.InstallProtocol(nullptr, PointerConversionProtocolGuid, m.Protocol())).
PointerConversionModel &NewPointerConversion(Simulator &sim);
// A new instance installed on a new handle.
PointerConversionModel &InstallPointerConversion(Simulator &sim);

}  // namespace sim
