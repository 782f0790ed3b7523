// CRC-32 against its standard check value and known answers.
#include <gtest/gtest.h>

#include <string>

#include "diag/Crc32.h"

namespace {

TEST(Crc32Test, KnownAnswers) {
  struct Case {
    const char *name;
    std::string bytes;
    UINT32 crc;
  };
  // The count constructor keeps the zero byte at index 0 as data, so size() stays 256; a C string
  // would end there.
  std::string every(256, '\0');
  for (int i = 0; i < 256; i++) every[i] = static_cast<char>(i);
  const Case cases[] = {
      {"check value", "123456789", 0xCBF43926},
      {"empty", "", 0x00000000},
      {"one byte", "a", 0xE8B7BE43},
      {"32 zero bytes", std::string(32, '\0'), 0x190A55AD},
      {"every byte value", every, 0x29058C73},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Crc32Checksum(c.bytes.data(), c.bytes.size()), c.crc) << c.name;
  }
}

TEST(Crc32Test, FeedingInPiecesEqualsFeedingAtOnce) {
  const char text[] = "123456789";
  // Both ends of the range are included: split 0 feeds an empty first piece and split 9 an empty
  // second one, which must leave the register unchanged. The 9 excludes the terminating zero of
  // text.
  for (size_t split = 0; split <= 9; split++) {
    UINT32 crc = Crc32Update(Crc32Start, text, split);
    crc = Crc32Update(crc, text + split, 9 - split);
    EXPECT_EQ(~crc, 0xCBF43926u) << "split at " << split;
  }
}

}  // namespace
