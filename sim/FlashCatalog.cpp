/*
 * Turns flash part descriptions into the byte layouts stored in the configuration database, and
 * files them there under a token number. The builders start from zeroed buffers and write fields
 * at fixed offsets, so reserved bytes stay zero.
 */
#include "sim/FlashCatalog.h"

#include <cstring>

#include "services/ConfigDb.h"

namespace sim {

namespace {
// Copies in host byte order and works at unaligned offsets; the caller must leave sizeof(T) bytes
// at that position.
template <class T>
void Store(Bytes &bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}
}  // namespace

Bytes FlashConfigBytes(uint8_t type, uint32_t deviceId, uint32_t attributes, uint16_t blockSize, uint16_t blockCount) {
  Bytes bytes(16, 0);
  bytes[0] = type;
  Store(bytes, 4, deviceId);
  Store(bytes, 8, attributes);
  Store(bytes, 12, blockSize);
  Store(bytes, 14, blockCount);
  return bytes;
}

// The 8-byte addresses follow the 4 reserved bytes directly, so they are unaligned: 4 + 3 * 8 =
// 28.
Bytes ParallelBlockBytes(uint64_t idAddress, uint64_t commandAddress1, uint64_t commandAddress2) {
  Bytes bytes(28, 0);
  Store(bytes, 4, idAddress);
  Store(bytes, 12, commandAddress1);
  Store(bytes, 20, commandAddress2);
  return bytes;
}

// Bytes 0-3, 23 and 28-31 are never written and stay zero.
Bytes SpiBlockBytes(const SpiBlock &block) {
  Bytes bytes(40, 0);
  std::memcpy(bytes.data() + 4, block.head.data(), 12);
  bytes[16] = block.flag0;
  bytes[17] = block.flag1;
  bytes[18] = block.flag2;
  bytes[19] = block.writeGranularity;
  bytes[20] = block.idLength;
  bytes[21] = block.flag5;
  bytes[22] = block.statusNonVolatile;
  std::memcpy(bytes.data() + 24, block.copied.data(), 4);
  Store(bytes, 32, block.eraseBlockSize);
  std::memcpy(bytes.data() + 36, block.tail.data(), 4);
  return bytes;
}

Bytes TextBytes(const char *text) { return Bytes(text, text + std::strlen(text)); }

// An empty value is skipped, not removed, so this call does not clear one stored earlier under the
// same token.
void PutFlashDevice(ConfigDatabase &db, UINTN token, const FlashCatalogEntry &entry) {
  if (entry.config) db.PutPointer(FlashDeviceTokenSpace, token, *entry.config);
  if (entry.block) db.PutPointer(FlashDeviceTypeBlockTokenSpace, token, *entry.block);
  if (entry.text1) db.PutPointer(FlashDeviceFirstTextTokenSpace, token, *entry.text1);
  if (entry.text2) db.PutPointer(FlashDeviceSecondTextTokenSpace, token, *entry.text2);
}

void PutLastFlashDeviceToken(ConfigDatabase &db, UINT32 token) {
  db.Put32(FlashDeviceTokenSpace, LastFlashDeviceToken, token);
}

}  // namespace sim
