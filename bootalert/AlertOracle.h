// What the boot-device alert must send and store, written out from the ASF
// PET layout and the "PetAlertCfg" layout rather than taken from the driver's
// own constants, so that a wrong template or offset in the driver shows.
// Test-only.
#pragma once

#include <cstring>
#include <string>

#include "sim/Simulator.h"

namespace alert_oracle {

using sim::Bytes;

// ASF push messages with PET fields, event "starting operating system boot":
// without retransmission and non-critical for the same hard disk, with
// retransmission and critical, carrying three kinds, otherwise.
inline Bytes Same() {
  return {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x02, 0x68, 0x08, 0xFF, 0xFF, 0x22, 0x00, 0x40, 0x13, 0x00, 0x00, 0x00};
}
inline Bytes Changed(UINT8 kind, UINT8 latest, UINT8 previous) {
  return {0x04, 0x10, 0x15, 0x10, 0x0F, 0x6F, 0x02, 0x68,   0x10,
          0xFF, 0xFF, 0x22, 0x00, 0xAA, 0x13, kind, latest, previous};
}
// A 67-byte record. A record read back whole keeps the bytes of its
// identity field, so a shorter identity lies over the longer one `under` it;
// `tail` fills the field's bytes after both.
inline Bytes Record(UINT8 latest, UINT8 previous, UINT8 earlier, const std::string &identity,
                    const std::string &under = "", UINT8 tail = 0) {
  Bytes r(67, tail);
  r[0] = latest;
  r[1] = previous;
  r[2] = earlier;
  std::memcpy(&r[3], under.c_str(), under.size() + 1);
  std::memcpy(&r[3], identity.c_str(), identity.size() + 1);
  return r;
}

}  // namespace alert_oracle
