// A small reader of PE32+ images that checks what firmware needs of a boot
// service driver: x86-64 machine, PE32+ optional header, subsystem 11, an
// entry point in executable code, no imports of any kind, and a base
// relocation for every absolute address the image holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe {

struct Section {
  std::string name;
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawOffset;
  uint32_t rawSize;
  uint32_t characteristics;
};

struct Report {
  std::vector<std::string> problems;  // empty: the image passes
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint32_t entryPoint = 0;
  uint64_t imageBase = 0;
  uint32_t sizeOfImage = 0;
  std::vector<Section> sections;
  std::vector<uint32_t> relocated;          // RVAs of DIR64 relocations
  std::vector<uint32_t> absoluteAddresses;  // RVAs of 8-byte in-image addresses in data
};

// Offsets a test needs to corrupt an image on purpose.
struct Layout {
  size_t coffHeader = 0;      // Machine
  size_t optionalHeader = 0;  // Magic
  size_t dataDirectories = 0;
};
inline constexpr size_t OptionalEntryPoint = 16;
inline constexpr size_t OptionalSubsystem = 68;
inline constexpr int DirectoryImport = 1;
inline constexpr int DirectoryBaseRelocation = 5;
inline constexpr int DirectoryIat = 12;
inline constexpr int DirectoryDelayImport = 13;

Report Check(const std::vector<uint8_t> &image);
// Fails (returns false) when the headers cannot be located at all.
bool LocateHeaders(const std::vector<uint8_t> &image, Layout *layout);
std::vector<uint8_t> ReadFile(const std::string &path);

}  // namespace pe
