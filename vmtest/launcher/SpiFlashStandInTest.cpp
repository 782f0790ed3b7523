// The stories' SPI flash stand-in and its story lines, on the host: the keys
// parsed, the stand-in answering through the driver's own view of the
// protocol, and what it records as the result line shows it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flash/FlashDevice.h"
#include "flash/SpiFlashAccess.h"
#include "sim/SpiFlash.h"
#include "sim/Testing.h"
#include "vmtest/launcher/SpiFlashStandIn.h"
#include "vmtest/launcher/StoryConfig.h"

namespace {

StoryConfig Parse(const std::string &text) {
  StoryConfig config;
  StoryConfigDefaults(&config);
  StoryConfigParse(&config, text.data(), text.size());
  return config;
}

std::string Line(const ResultText &result) { return std::string(result.Data, result.Length); }

TEST(SpiFlashStandInStory, Keys) {
  StoryConfig config = Parse("debugcodehob=on\nspiflash=EF4018\nsfdp=53464450\n");
  EXPECT_EQ(config.UnknownKeys, 0u);
  EXPECT_TRUE(config.DebugCodeHob);
  EXPECT_TRUE(config.SpiFlash);
  ASSERT_EQ(config.JedecIdSize, 3u);
  EXPECT_EQ(std::memcmp(config.JedecId, "\xEF\x40\x18", 3), 0);
  ASSERT_EQ(config.SfdpSize, 4u);
  EXPECT_EQ(std::memcmp(config.Sfdp, "SFDP", 4), 0);

  StoryConfig defaults = Parse("");
  EXPECT_FALSE(defaults.DebugCodeHob);
  EXPECT_FALSE(defaults.SpiFlash);
  // An odd digit count, a JEDEC ID of nine bytes, an SFDP space of 257 bytes,
  // a switch that is neither on nor off: each a key not understood.
  StoryConfig bad = Parse("spiflash=EF401\nspiflash=" + std::string(18, 'A') + "\nsfdp=" + std::string(514, '0') +
                          "\ndebugcodehob=yes\n");
  EXPECT_EQ(bad.UnknownKeys, 4u);
  EXPECT_FALSE(bad.SpiFlash);
  EXPECT_FALSE(bad.DebugCodeHob);
}

class SpiFlashStandInTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
};

// The driver reads the stand-in as the platform's protocol: its geometry
// from the story's SFDP space, and the JEDEC ID bytes it holds.
TEST_F(SpiFlashStandInTest, AnswersThroughTheDriversViewOfTheProtocol) {
  sim::SfdpLayout layout;
  layout.table = sim::BasicFlashTable(0xE5, 0x20, 0x07FFFFFF);
  sim::Bytes sfdp = sim::BuildSfdp(layout);
  StoryConfig config = Parse("");
  config.SpiFlash = TRUE;
  config.JedecIdSize = 3;
  std::memcpy(config.JedecId, "\xEF\x40\x18", 3);
  config.SfdpSize = sfdp.size();
  std::memcpy(config.Sfdp, sfdp.data(), sfdp.size());
  auto *spi = static_cast<SPI_FLASH_ACCESS_PROTOCOL *>(SpiFlashStandInInterface(&config));

  SpiFlashGeometry geometry = {};
  EXPECT_EQ(ReadSfdpGeometry(spi, &geometry), EFI_SUCCESS);
  EXPECT_EQ(geometry.DeviceSize, 0x1000000u);
  EXPECT_EQ(geometry.EraseBlockSize, 4096u);
  UINT64 id = 0;
  EXPECT_EQ(spi->ReadJedecId(spi, 0, 5, reinterpret_cast<UINT8 *>(&id)), EFI_SUCCESS);
  EXPECT_EQ(id, 0xFFFF1840EFu) << "bytes past the story's ID read 0xFF";
  EXPECT_EQ(spi->ReadJedecId(spi, 1, 3, nullptr), EFI_INVALID_PARAMETER);

  ResultText result = {};
  ResultPutSpiStandIn(&result, &TheSpiStandInRecord);
  EXPECT_EQ(Line(result), "spicalls=S000000:16,S000030:36,J5,J3;spimore=0;spicomp=1");
}

TEST_F(SpiFlashStandInTest, RecordKeepsItsCapacityAndCountsTheRest) {
  StoryConfig config = Parse("");
  auto *spi = static_cast<SPI_FLASH_ACCESS_PROTOCOL *>(SpiFlashStandInInterface(&config));
  UINT8 byte = 0;
  for (UINT32 i = 0; i < SpiStandInCallCapacity + 3; i++) spi->ReadSfdp(spi, 0, i, 1, &byte);
  EXPECT_EQ(byte, 0xFF) << "an empty space reads 0xFF";
  EXPECT_EQ(TheSpiStandInRecord.CallCount, SpiStandInCallCapacity + 3);
  ResultText result = {};
  ResultPutSpiStandIn(&result, &TheSpiStandInRecord);
  EXPECT_NE(Line(result).find(",S00000F:1;spimore=3;spicomp=0"), std::string::npos) << Line(result);

  SpiFlashStandInInterface(&config);  // a fresh record
  result = {};
  ResultPutSpiStandIn(&result, &TheSpiStandInRecord);
  EXPECT_EQ(Line(result), "spicalls=none;spimore=0;spicomp=0");
}

}  // namespace
