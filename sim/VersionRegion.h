// The bytes of a firmware version region: the build date and time in BCD at
// offsets 6 and 10, the three texts at 14, 39 and 65 (each with its 0 byte),
// and whatever chain of tagged items the test writes at 347. Bytes not
// written are 0.
#pragma once

#include <array>
#include <string>

#include "sim/Simulator.h"

namespace sim {

struct VersionRegionLayout {
  std::array<uint8_t, 3> buildDate{0x24, 0x02, 0x29};  // 02/29/2024
  std::array<uint8_t, 3> buildTime{0x13, 0x45, 0x30};  // 13:45:30
  std::string biosVersion = "BIOS 1.02";
  std::string boardId = "BOARD-7";
  std::string coreVersion = "CORE 5.27";
  std::string chain;  // the bytes from 347 on, e.g. Tagged("$VEREX", "x") + ReleaseDate({0x24, 0x06, 0x30})
  size_t size = 512;  // at least what the chain needs
};

Bytes VersionRegion(const VersionRegionLayout &layout);
// A tagged item: its marker, its text and one 0 byte.
std::string Tagged(const std::string &marker, const std::string &text);
// "$RDATE" and three BCD bytes.
std::string ReleaseDate(const std::array<uint8_t, 3> &date);

}  // namespace sim
