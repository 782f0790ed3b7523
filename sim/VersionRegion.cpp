/*
 * Builds a version region by writing each field at its fixed offset into a zeroed buffer. Fields
 * go in by ascending offset, so where a long text runs into the next field, the later write wins.
 */
#include "sim/VersionRegion.h"

#include <algorithm>

namespace sim {

namespace {

void Put(Bytes &region, size_t at, const std::string &bytes) {
  // With a size of 100, a 10-byte chain at 347 grows the region to 357 bytes.
  if (region.size() < at + bytes.size()) region.resize(at + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), region.begin() + at);
}

}  // namespace

Bytes VersionRegion(const VersionRegionLayout &layout) {
  Bytes region(layout.size, 0);
  Put(region, 6, std::string(layout.buildDate.begin(), layout.buildDate.end()));
  Put(region, 10, std::string(layout.buildTime.begin(), layout.buildTime.end()));
  Put(region, 14, layout.biosVersion + '\0');
  Put(region, 39, layout.boardId + '\0');
  Put(region, 65, layout.coreVersion + '\0');
  Put(region, 347, layout.chain);
  return region;
}

std::string Tagged(const std::string &marker, const std::string &text) { return marker + text + '\0'; }

std::string ReleaseDate(const std::array<uint8_t, 3> &date) { return "$RDATE" + std::string(date.begin(), date.end()); }

}  // namespace sim
