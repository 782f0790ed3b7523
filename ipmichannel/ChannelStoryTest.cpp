// The alert driver and this channel driver in one simulated platform with a
// BMC behind KCS: boots from the alert's decision to the BMC's event log.
#include <gtest/gtest.h>

#include "bootalert/Alert.h"
#include "ipmichannel/Channel.h"
#include "sim/KcsBmc.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"

namespace {

TEST(ChannelStory, NvmeBootLogsOneBootProgressEvent) {
  sim::Simulator sim;
  sim::KcsBmcModel bmc;
  sim::PublishPolicyHob(sim, 1);
  sim::AddNvmeDisk(sim, {});
  sim::SetBootOption(sim, 1, sim::LoadOption(u"NVMe disk", sim::Path({sim::HardDriveNode({})})));
  sim::SetBootCurrent(sim, 1);
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  ASSERT_EQ(IpmiChannelEntry(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  sim.SignalReadyToBoot();

  ASSERT_EQ(bmc.sel.size(), 1u) << bmc.LogText() << sim.CallLogText();
  const uint8_t expected[16] = {0x01, 0x00, 0x02, bmc.sel[0].bytes[3], bmc.sel[0].bytes[4], bmc.sel[0].bytes[5],
                                bmc.sel[0].bytes[6], 0x01, 0x00, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF};
  EXPECT_EQ(0, memcmp(bmc.sel[0].bytes, expected, 16));
  EXPECT_EQ(IpmiChannelStatusWord(), ChannelReady);
  EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

}  // namespace
