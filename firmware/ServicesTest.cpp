// The service table references and DevicePathOfHandle.
#include <gtest/gtest.h>

#include "firmware/Services.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

class ServicesTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::ResetDriverState(); }
};

TEST_F(ServicesTest, EachStartupStepKeepsItsOwnTables) {
  EFI_HANDLE image = sim.ImageHandle();
  EXPECT_EQ(SaveServiceTables(image, sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(TheImageHandle, image);
  EXPECT_EQ(TheSystemTable, sim.SystemTable());
  EXPECT_EQ(TheBootServices, sim.BootServices());
  // The first step leaves the runtime table alone, so runtime services are not available between
  // the two steps.
  EXPECT_EQ(TheRuntimeServices, nullptr);
  EXPECT_EQ(SaveRuntimeServices(image, sim.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(TheRuntimeServices, sim.RuntimeServices());
  // Both steps just copy pointers and must not call the firmware.
  EXPECT_TRUE(sim.Calls().empty());
}

TEST_F(ServicesTest, DevicePathOfHandleIsTheHandlesOwnPath) {
  sim::AttachServiceTables(sim);
  // A 6-byte PCI node with function 0 and device 0x1F, lengths stored low byte first, then the
  // 4-byte end node.
  const sim::Bytes path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x1F, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  EFI_HANDLE device = sim.AddDevice(path);
  int interface = 0;
  // A valid handle carrying another protocol, to cover a missing device path as well as a null
  // handle.
  EFI_HANDLE pathless = sim.InstallProtocol(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &interface);

  EFI_DEVICE_PATH_PROTOCOL *found = DevicePathOfHandle(device);
  EXPECT_EQ(found, sim.ProtocolOn(device, EFI_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_EQ(DevicePathOfHandle(pathless), nullptr);
  EXPECT_EQ(DevicePathOfHandle(nullptr), nullptr);
  // A lookup, not a copy.
  EXPECT_EQ(sim.CountCalls("AllocatePool"), 0u);
  // Three lookups show that the null handle, too, is passed on to the firmware.
  EXPECT_EQ(sim.CountCalls("HandleProtocol", sim::GuidText(EFI_DEVICE_PATH_PROTOCOL_GUID)), 3u);
}

}  // namespace
