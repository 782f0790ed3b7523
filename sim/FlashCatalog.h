// The flash part catalogue in the simulator's configuration database: one
// entry per token number in the four catalogue token spaces (the entry's
// FlashDeviceConfig, its type-specific block and its two text fields), and
// LastFlashDeviceToken beside them. Builders give the stored bytes of each
// value; a test that wants a malformed value writes its bytes directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/ConfigDatabase.h"

namespace sim {

// The 16-byte FlashDeviceConfig.
Bytes FlashConfigBytes(uint8_t type, uint32_t deviceId, uint32_t attributes = 0, uint16_t blockSize = 0,
                       uint16_t blockCount = 0);
// The type-specific block of types 0 to 2 (28 bytes: 4 reserved, then the
// identification address and the two command addresses).
Bytes ParallelBlockBytes(uint64_t idAddress, uint64_t commandAddress1, uint64_t commandAddress2);

// The type-specific block of type 3.
struct SpiBlock {
  std::array<uint8_t, 12> head{};  // head[1]: the 4 KiB erase opcode
  uint8_t flag0 = 0, flag1 = 0, flag2 = 0;
  uint8_t writeGranularity = 0;
  uint8_t idLength = 3;  // JEDEC ID bytes to read
  uint8_t flag5 = 0;
  uint8_t statusNonVolatile = 0;
  std::array<uint8_t, 4> copied{};  // bytes 24-27
  uint32_t eraseBlockSize = 4096;
  std::array<uint8_t, 4> tail{};  // bytes 36-39
};
// 40 bytes (4 reserved, then the fields at their offsets).
Bytes SpiBlockBytes(const SpiBlock &block);

// One catalogue entry; a value left empty (std::nullopt) is not in the database.
struct FlashCatalogEntry {
  std::optional<Bytes> config;
  std::optional<Bytes> block;
  std::optional<Bytes> text1;
  std::optional<Bytes> text2;
};

Bytes TextBytes(const char *text);  // the characters, no terminator

// Puts the entry's values under token in the four spaces.
void PutFlashDevice(ConfigDatabase &db, UINTN token, const FlashCatalogEntry &entry);
// LastFlashDeviceToken as a 32-bit token.
void PutLastFlashDeviceToken(ConfigDatabase &db, UINT32 token);

}  // namespace sim
