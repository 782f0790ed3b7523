// Flash part identification with the POST codes built by the quiet profile
// (diag/quiet-profile: option bit 3 clear): the SPI probes run as in the
// default build, with no POST code before them.
#include <gtest/gtest.h>

#include "diag/PostCode.h"
#include "flash/FlashDevice.h"
#include "flash/FlashTesting.h"
#include "flash/SpiRegionMap.h"
#include "sim/FlashCatalog.h"
#include "sim/SpiFlash.h"

namespace {

using flashtest::SpiEntry;

class FlashDeviceQuietTest : public flashtest::FlashTest {
 protected:
  sim::PostCodePortModel quietPort{0x84};
};

TEST_F(FlashDeviceQuietTest, SpiProbesWithoutPostCodes) {
  ASSERT_FALSE(PostCodeOptionEnabled()) << "linked with the quiet POST codes";
  sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(sim);
  spi.jedecId = {0xEF, 0x40, 0x18};
  sim::SfdpLayout layout;
  layout.table = sim::BasicFlashTable(0xE5, 0x20, 0x07FFFFFF, 9);
  spi.sfdp = sim::BuildSfdp(layout);
  PrepareSpiRuntimeAccess();
  sim::PutFlashDevice(db, 0x100, SpiEntry(0xAAAAAAAA));
  sim::PutFlashDevice(db, 0x300, SpiEntry(0xBBBBBBBB));
  sim::PutFlashDevice(db, SfdpDeviceToken, SpiEntry(SfdpDeviceId));
  sim::PutLastFlashDeviceToken(db, 0);

  EXPECT_NE(SelectFlashDevice(), nullptr);
  EXPECT_EQ(spi.Count("ReadJedecId"), 2u) << "both SPI entries probed";
  EXPECT_GT(spi.Count("ReadSfdp"), 0u) << "the generic entry read the SFDP";
  EXPECT_TRUE(port.writes.empty());
  EXPECT_TRUE(quietPort.writes.empty());
  EXPECT_TRUE(cmos.writes.empty());
}

}  // namespace
