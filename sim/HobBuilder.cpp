/*
 * Assembles a HOB list as one flat byte vector and hands a copy of it to the simulator. The
 * chained calls each append at the current end, and all but Raw note in offsets_ where their HOB
 * starts. End also remembers the place of the end marker, which PublishHobList turns into an
 * address once the bytes have been copied to their lasting location.
 */
#include "sim/HobBuilder.h"

#include <cstring>

#include "diag/DebugCode.h"

namespace sim {

namespace {
void PutU16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Header(Bytes &b, uint16_t type, uint16_t length) {
  size_t at = b.size();
  b.resize(at + sizeof(EFI_HOB_GENERIC_HEADER), 0);
  PutU16(b, at, type);
  PutU16(b, at + 2, length);
}

// Rounds up to a multiple of 8: 25 becomes 32, 24 stays 24.
size_t Padded(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
}  // namespace

HobListBuilder::HobListBuilder(bool withHandoff) : handoff_(withHandoff) {
  if (withHandoff) {
    Header(bytes_, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    // Grows the 8 header bytes to the whole table, zero-filled, so EfiEndOfHobList stays 0 until
    // publishing.
    bytes_.resize(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
    bytes_[8] = 9;  // Version
    firstOffset_ = bytes_.size();
  }
}

HobListBuilder &HobListBuilder::Guid(const EFI_GUID &name, const Bytes &data) {
  // The stored length includes the padding, so a walker that adds it to the HOB's start lands on
  // the next HOB.
  size_t length = Padded(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  offsets_.push_back(bytes_.size());
  size_t at = bytes_.size();
  Header(bytes_, EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(length));
  bytes_.resize(at + length, 0);
  std::memcpy(&bytes_[at + 8], &name, sizeof(EFI_GUID));
  // Without data the HOB may end right here, and indexing at this offset would then be out of
  // range.
  if (!data.empty()) std::memcpy(&bytes_[at + sizeof(EFI_HOB_GUID_TYPE)], data.data(), data.size());
  return *this;
}

HobListBuilder &HobListBuilder::Hob(uint16_t type, const Bytes &body) {
  size_t length = Padded(sizeof(EFI_HOB_GENERIC_HEADER) + body.size());
  offsets_.push_back(bytes_.size());
  size_t at = bytes_.size();
  Header(bytes_, type, static_cast<uint16_t>(length));
  bytes_.resize(at + length, 0);
  if (!body.empty()) std::memcpy(&bytes_[at + sizeof(EFI_HOB_GENERIC_HEADER)], body.data(), body.size());
  return *this;
}

// Neither pads nor compares length with the bytes given, so a following HOB can start unaligned.
HobListBuilder &HobListBuilder::RawHeader(uint16_t type, uint16_t length, const Bytes &following) {
  offsets_.push_back(bytes_.size());
  Header(bytes_, type, length);
  bytes_.insert(bytes_.end(), following.begin(), following.end());
  return *this;
}

HobListBuilder &HobListBuilder::Raw(const Bytes &bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

HobListBuilder &HobListBuilder::DebugCodeHob() { return Guid(DebugCodeHobGuid, {0}); }

HobListBuilder &HobListBuilder::End() {
  offsets_.push_back(bytes_.size());
  endOffset_ = static_cast<long>(bytes_.size());
  Header(bytes_, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  return *this;
}

void *PublishHobList(Simulator &sim, const HobListBuilder &list) {
  uint8_t *copy = static_cast<uint8_t *>(sim.Keep(list.bytes_));
  if (list.handoff_ && list.endOffset_ >= 0) {
    // Taken from the copy, because the builder's own vector is not what the table describes.
    uint64_t end = reinterpret_cast<uint64_t>(copy + list.endOffset_);
    std::memcpy(copy + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof(end));
  }
  sim.InstallConfigurationTable(EFI_HOB_LIST_GUID, copy);
  return copy;
}

}  // namespace sim
