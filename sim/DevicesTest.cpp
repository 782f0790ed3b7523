// The device models and platform helpers: NVMe pass-thru answers and records
// commands, DiskInfo hands out IDENTIFY data, the management channel records
// what is sent, and the helpers lay out handles the way firmware would.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/Platform.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

// Inside the tests, sim followed by a dot is the fixture's simulator, while sim:: still means the
// namespace, because name lookup before :: ignores objects.
class DevicesTest : public sim::SimulatorTest {
 protected:
  EFI_BOOT_SERVICES *bs() { return sim.BootServices(); }

  // An Identify Controller command as a driver would build it.
  EFI_STATUS Identify(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *p, UINT32 nsid, UINT8 *data, UINT32 length = 4096) {
    // These locals may go out of scope after the call: the model answers before returning and
    // records values and flags, not pointers into the packet.
    EFI_NVM_EXPRESS_COMMAND command{};
    EFI_NVM_EXPRESS_COMPLETION completion{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    command.Cdw0 = NVME_ADMIN_IDENTIFY_CMD;
    command.Flags = CDW10_VALID;
    command.Nsid = nsid;
    command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;
    packet.CommandTimeout = 5000000;
    packet.TransferBuffer = data;
    packet.TransferLength = length;
    packet.QueueType = NVME_ADMIN_QUEUE;
    packet.NvmeCmd = &command;
    packet.NvmeCompletion = &completion;
    // The same ID goes in as the PassThru argument and in the command, and the null event makes
    // the call blocking.
    return p->PassThru(p, nsid, &packet, nullptr);
  }
};

TEST_F(DevicesTest, NvmeRecordsEveryCommandAndAnswersIdentifyController) {
  sim::Disk disk = sim::AddNvmeDisk(sim, {});
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *p = disk.nvme->Protocol();
  // Filled with 0xEE so that the comparison below proves all 4096 bytes were written.
  std::vector<UINT8> data(4096, 0xEE);
  ASSERT_EQ(Identify(p, 1, data.data()), EFI_SUCCESS);
  EXPECT_EQ(data, disk.nvme->identifyController);
  // The model number starts at byte 24 of the Identify Controller data. The text has 13 characters
  // and so ends before byte 37, where the space padding begins.
  EXPECT_EQ(std::string(data.begin() + 24, data.begin() + 37), "SIM NVME DISK");
  EXPECT_EQ(data[37], ' ');
  EXPECT_EQ(Identify(p, 1, data.data(), 512), EFI_BAD_BUFFER_SIZE);

  // Has to stop the test on failure, since both entries are indexed below.
  ASSERT_EQ(disk.nvme->commands.size(), 2u);
  const sim::NvmeCommandRecord &r = disk.nvme->commands[0];
  EXPECT_EQ(r.namespaceArgument, 1u);
  EXPECT_EQ(r.opcode, NVME_ADMIN_IDENTIFY_CMD);
  EXPECT_EQ(r.fused, 0);
  EXPECT_EQ(r.flags, CDW10_VALID);
  EXPECT_EQ(r.nsid, 1u);
  EXPECT_EQ(r.cdw10, 1u);
  EXPECT_EQ(r.timeout, 5000000u);
  EXPECT_TRUE(r.transferBuffer);
  EXPECT_EQ(r.transferLength, 4096u);
  EXPECT_FALSE(r.metadataBuffer);
  EXPECT_EQ(r.queueType, NVME_ADMIN_QUEUE);
  EXPECT_FALSE(r.event);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  // The refused command is recorded after the answered one, with its requested 512 bytes and not
  // the 4096 written back into the packet.
  EXPECT_EQ(disk.nvme->commands[1].transferLength, 512u);
  EXPECT_EQ(disk.nvme->commands[1].status, EFI_BAD_BUFFER_SIZE);
}

TEST_F(DevicesTest, NvmeCanRefuseTheFirstNamespaceId) {
  sim::NvmeDiskLayout layout;
  // IDs that do not start at 1 show that the walk follows the list and does not count upwards.
  layout.namespaceIds = {5, 6};
  layout.refuseFirstNamespaceId = true;
  sim::Disk disk = sim::AddNvmeDisk(sim, layout);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *p = disk.nvme->Protocol();
  // 0xFFFFFFFF asks for the first namespace; each answer is then the input for the next call.
  UINT32 nsid = 0xFFFFFFFF;
  ASSERT_EQ(p->GetNextNamespace(p, &nsid), EFI_SUCCESS);
  EXPECT_EQ(nsid, 5u);
  ASSERT_EQ(p->GetNextNamespace(p, &nsid), EFI_SUCCESS);
  EXPECT_EQ(nsid, 6u);
  EXPECT_EQ(p->GetNextNamespace(p, &nsid), EFI_NOT_FOUND);
  // An ID outside the list is an invalid argument, unlike the last ID, which ends the walk with
  // EFI_NOT_FOUND.
  nsid = 9;
  EXPECT_EQ(p->GetNextNamespace(p, &nsid), EFI_INVALID_PARAMETER);

  std::vector<UINT8> data(4096);
  EXPECT_EQ(Identify(p, 5, data.data()), EFI_DEVICE_ERROR);
  // NSID 0 is not the first namespace's ID, so the same command now succeeds. This is the fallback
  // a driver needs on such a controller.
  EXPECT_EQ(Identify(p, 0, data.data()), EFI_SUCCESS);
  // NSID 0 has just been accepted, so the next failure can only come from identifyStatus.
  disk.nvme->identifyStatus = EFI_NO_RESPONSE;
  EXPECT_EQ(Identify(p, 0, data.data()), EFI_NO_RESPONSE);
}

TEST_F(DevicesTest, DiskInfoHandsOutAtaIdentifyDataOrFails) {
  sim::SataDiskLayout layout;
  layout.model = "MODEL-Y";
  // The leading spaces show that the serial is stored as given, without trimming.
  layout.serial = "  S9";
  sim::Disk disk = sim::AddSataDisk(sim, layout);
  EFI_DISK_INFO_PROTOCOL *info = disk.diskInfo->Protocol();
  EXPECT_TRUE(sim::SameGuid(info->Interface, sim::DiskInfoAhciInterface));
  UINT8 data[512];
  // Half the needed size; the failed call raises it to 512, which the second call then passes
  // back.
  UINT32 size = 256;
  EXPECT_EQ(info->Identify(info, data, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(info->Identify(info, data, &size), EFI_SUCCESS);
  // Words hold their first character in the high byte.
  EXPECT_EQ(std::string(data + 20, data + 26), std::string("  9S  "));
  // The model starts at word 27, which is byte 54. Swapping each pair turns MO, DE, L- and Y with
  // its padding space into OM, ED, -L and a space with Y.
  EXPECT_EQ(std::string(data + 54, data + 62), "OMED-L Y");
  disk.diskInfo->identifyStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(info->Identify(info, data, &size), EFI_DEVICE_ERROR);
  // The short-buffer call, the good one and the forced failure all count.
  EXPECT_EQ(disk.diskInfo->identifyCalls, 3u);
}

TEST_F(DevicesTest, ManagementChannelRecordsSendsAndReportsItsStatus) {
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  channel.statusWord = 0x180;
  MANAGEMENT_CHANNEL_PROTOCOL *p = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&ManagementChannelProtocolGuid, nullptr, reinterpret_cast<VOID **>(&p)), EFI_SUCCESS);
  // Starts as all ones so that reading 0x180 proves GetStatus wrote the word.
  UINT32 word = 0xFFFFFFFF;
  EXPECT_EQ(p->GetStatus(&word), EFI_SUCCESS);
  EXPECT_EQ(word, 0x180u);
  channel.fillStatusWord = false;
  channel.getStatusResult = EFI_DEVICE_ERROR;
  // With fillStatusWord off, the 7 must survive the call, whatever status is returned.
  word = 7;
  EXPECT_EQ(p->GetStatus(&word), EFI_DEVICE_ERROR);
  EXPECT_EQ(word, 7u);

  UINT8 message[18];
  // Gives 18 different bytes, 0 to 51, so a shifted or shortened copy would not compare equal.
  for (int i = 0; i < 18; i++) message[i] = static_cast<UINT8>(i * 3);
  EXPECT_EQ(p->Send(0, message, 18, 1, 2), EFI_SUCCESS);
  ASSERT_EQ(channel.sends.size(), 1u);
  EXPECT_EQ(channel.sends[0].channel, 0u);
  EXPECT_EQ(channel.sends[0].length, 18u);
  EXPECT_EQ(channel.sends[0].retries, 1);
  EXPECT_EQ(channel.sends[0].mode, 2);
  EXPECT_EQ(channel.sends[0].message, Bytes(message, message + 18));
  // The list must match exactly. Installing the channel from the test and the model's own search
  // for it add no entries; only the driver-side calls do.
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"LocateProtocol", "ManagementChannel.GetStatus",
                                                       "ManagementChannel.GetStatus", "ManagementChannel.Send"}));
}

TEST_F(DevicesTest, NvmeDiskHandlesNestTheWayLocateDevicePathExpects) {
  sim::Disk disk = sim::AddNvmeDisk(sim, {});
  // Guards the partitions[0] access that follows.
  ASSERT_EQ(disk.partitions.size(), 1u);
  EXPECT_EQ(disk.volume, disk.partitions[0]);
  EXPECT_EQ(disk.volumePath, sim::Extend(disk.controllerPath, {path::Nvme(1), sim::HardDriveNode({})}));
  // BlockIo on the namespace and on the partition.
  EXPECT_EQ(sim.HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID), (std::vector<EFI_HANDLE>{disk.disk, disk.volume}));

  // A copy of the path, because the cursor needs a modifiable pointer and its distance is measured
  // from this buffer.
  Bytes query = disk.volumePath;
  EFI_DEVICE_PATH_PROTOCOL *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs()->LocateDevicePath(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, disk.controller);
  // LocateDevicePath moves the cursor past the matched part. The controller's path ends in a
  // 4-byte end node that the longer path does not have there, so the remainder starts at its size
  // minus 4.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor) - query.data(), static_cast<long>(disk.controllerPath.size() - 4));
  // Back to the start, since the previous search moved the cursor. This time the volume's own
  // handle matches.
  cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
  ASSERT_EQ(bs()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, disk.volume);
}

TEST_F(DevicesTest, UsbStickAndNetworkDevice) {
  sim::Disk stick = sim::AddUsbStick(sim, {});
  EXPECT_EQ(stick.volumePath, sim::Path({path::PciRoot(0), path::Pci(0x14, 0), path::Usb(1, 0),
                                         path::HardDriveMbr(1, 2048, 0x40000, 0xCAFE0001)}));
  auto *io = static_cast<sim::SimBlockIo *>(sim.ProtocolOn(stick.disk, EFI_BLOCK_IO_PROTOCOL_GUID));
  // Stops the test before the pointer is dereferenced.
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(io->Media->RemovableMedia);

  sim::NetworkLayout layout;
  // Naming a file makes the helper add a volume; the last two checks show that the file system
  // sits on that handle and not on the network card's.
  layout.fileSystemFile = u"\\boot.img";
  sim::NetworkDevice net = sim::AddNetworkDevice(sim, layout);
  EXPECT_EQ(net.ipv4Path, sim::Path({path::PciRoot(0), path::Pci(3, 0), path::Mac(layout.mac), path::Ipv4()}));
  EXPECT_NE(sim.ProtocolOn(net.volume, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(sim.ProtocolOn(net.nic, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr);
}

}  // namespace
