// Building PI HOB lists for the simulator: the phase hand-off table, GUID
// extension HOBs with data, HOBs of other types, the end marker, and, for
// tests of the walkers, deliberately malformed HOBs.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Simulator.h"

namespace sim {

class HobListBuilder {
 public:
  // With a phase hand-off information table as the first HOB, as every real
  // list has; without, the list starts with whatever is added first.
  explicit HobListBuilder(bool withHandoff = true);

  // A GUID extension HOB (type 4): header, name, data, padded to 8 bytes.
  HobListBuilder &Guid(const EFI_GUID &name, const Bytes &data);
  // A HOB of any type: the generic header, then body, padded to 8 bytes.
  HobListBuilder &Hob(uint16_t type, const Bytes &body);
  // A generic header claiming HobLength = length, followed by exactly the
  // given bytes: for lengths that lie (0, 4, past the end, ...).
  HobListBuilder &RawHeader(uint16_t type, uint16_t length, const Bytes &following = {});
  HobListBuilder &Raw(const Bytes &bytes);
  // The debug-code HOB of the on-screen debug code (one data byte, not read).
  HobListBuilder &DebugCodeHob();
  // The end-of-list HOB (type 0xFFFF, length 8).
  HobListBuilder &End();

  const Bytes &bytes() const { return bytes_; }
  // Offset of the first HOB added after the hand-off table (0 without one).
  size_t FirstOffset() const { return firstOffset_; }
  // Offsets of the HOBs in the order they were added.
  const std::vector<size_t> &Offsets() const { return offsets_; }

 private:
  friend void *PublishHobList(Simulator &, const HobListBuilder &);
  Bytes bytes_;
  size_t firstOffset_ = 0;
  long endOffset_ = -1;
  bool handoff_;
  std::vector<size_t> offsets_;
};

// Copies the list into simulator-owned memory (8-byte aligned), points the
// hand-off table's EfiEndOfHobList at the end marker, and installs the copy
// as the HOB list configuration table. Returns the copy's address.
void *PublishHobList(Simulator &sim, const HobListBuilder &list);

}  // namespace sim
