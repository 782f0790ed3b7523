// Whole devices as a platform's drivers would have produced them: controller,
// disk and partition handles with their device paths and protocols, plus the
// identify data and the policy HOB a boot story needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/DevicePathBuilder.h"
#include "sim/Devices.h"
#include "sim/Simulator.h"

namespace sim {

// NVMe Identify Controller data (4096 bytes): serial at bytes 4..23, model
// at 24..63, each space-padded (longer text is cut).
Bytes NvmeIdentifyData(const std::string &model, const std::string &serial);
// ATA IDENTIFY DEVICE data (512 bytes): serial in words 10..19, model in
// words 27..46, space-padded, two characters per word with the first in the
// high byte (as ATA stores them).
Bytes AtaIdentifyData(const std::string &model, const std::string &serial);

struct PartitionLayout {
  uint32_t number = 1;
  uint64_t start = 2048;
  uint64_t size = 0x100000;
  bool gpt = true;
  EFI_GUID guid = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  uint32_t mbrSignature = 0x12345678;
  bool fileSystem = true;  // SimpleFileSystem on the partition handle
};
Bytes HardDriveNode(const PartitionLayout &partition);

// What a disk helper built. The volume is the first partition with a file system.
struct Disk {
  EFI_HANDLE controller = nullptr;
  Bytes controllerPath;
  EFI_HANDLE disk = nullptr;  // the namespace, SATA device or USB device
  Bytes diskPath;
  std::vector<EFI_HANDLE> partitions;
  std::vector<Bytes> partitionPaths;
  EFI_HANDLE volume = nullptr;
  Bytes volumePath;
  NvmeController *nvme = nullptr;
  DiskInfoModel *diskInfo = nullptr;
};

struct NvmeDiskLayout {
  uint32_t rootUid = 0;
  uint8_t pciDevice = 0x04;
  uint8_t pciFunction = 0;
  std::vector<uint32_t> namespaceIds = {1};
  uint64_t eui64 = 0;
  std::string model = "SIM NVME DISK";
  std::string serial = "SIMNVME0001";
  std::optional<Bytes> identifyData;  // replaces model and serial
  bool refuseFirstNamespaceId = false;
  std::vector<PartitionLayout> partitions = {PartitionLayout{}};
};
// PciRoot/Pci: the controller with NVMe pass-thru; .../NVMe(first namespace)
// with BlockIo; .../NVMe/HD(...) per partition with BlockIo (and a file system).
Disk AddNvmeDisk(Simulator &sim, const NvmeDiskLayout &layout = {});

struct SataDiskLayout {
  uint32_t rootUid = 0;
  uint8_t pciDevice = 0x1F;
  uint8_t pciFunction = 2;
  uint16_t hbaPort = 0;
  uint16_t portMultiplierPort = 0xFFFF;
  std::string model = "SIM SATA DISK";
  std::string serial = "SIMSATA0001";
  std::optional<Bytes> identifyData;      // replaces model and serial
  size_t identifyTransferred = SIZE_MAX;  // DiskInfoModel::identifyTransferred
  bool diskInfo = true;
  EFI_STATUS identifyStatus = EFI_SUCCESS;
  std::vector<PartitionLayout> partitions = {PartitionLayout{}};
};
// PciRoot/Pci: the AHCI controller; .../Sata(...) with BlockIo and DiskInfo;
// .../Sata/HD(...) per partition.
Disk AddSataDisk(Simulator &sim, const SataDiskLayout &layout = {});

struct UsbStickLayout {
  uint32_t rootUid = 0;
  uint8_t pciDevice = 0x14;
  uint8_t pciFunction = 0;
  uint8_t port = 1;
  uint8_t interfaceNumber = 0;
  // A DiskInfo whose Identify fails, as for USB mass storage.
  bool diskInfo = false;
  std::vector<PartitionLayout> partitions = {PartitionLayout{1, 2048, 0x40000, false, {}, 0xCAFE0001, true}};
};
// PciRoot/Pci: the USB host controller; .../USB(port,interface) with a
// removable BlockIo; .../USB/HD(...) per partition.
Disk AddUsbStick(Simulator &sim, const UsbStickLayout &layout = {});

struct NetworkLayout {
  uint32_t rootUid = 0;
  uint8_t pciDevice = 0x03;
  uint8_t pciFunction = 0;
  Bytes mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  bool ipv4 = true;
  // A file system at the IPv4 path's .../FilePath(name) (a downloaded image
  // mounted as a volume), so a file-path option can resolve; empty: none.
  std::u16string fileSystemFile;
};
struct NetworkDevice {
  EFI_HANDLE nic = nullptr;
  Bytes nicPath;  // PciRoot/Pci/MAC
  EFI_HANDLE ipv4 = nullptr;
  Bytes ipv4Path;  // PciRoot/Pci/MAC/IPv4
  EFI_HANDLE volume = nullptr;
  Bytes volumePath;
};
NetworkDevice AddNetworkDevice(Simulator &sim, const NetworkLayout &layout = {});

// A HOB list with a few HOBs and, when firstByte is given, the policy HOB
// whose data starts with it. Returns the policy HOB's address or NULL.
const uint8_t *PublishPolicyHob(Simulator &sim, std::optional<uint8_t> firstByte);

}  // namespace sim
