#include "sim/Platform.h"

#include <algorithm>

#include "driver/Policy.h"
#include "sim/HobBuilder.h"
#include "uefi/Guids.h"

namespace sim {

namespace {

// Fills the field to its full length with no terminator: shorter text is padded with spaces,
// longer text is cut. The data must already reach offset + length.
void PutField(Bytes &data, size_t offset, size_t length, const std::string &text) {
  for (size_t i = 0; i < length; i++) data[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Needs disk.diskPath to be set, since every partition path is that path plus one hard drive node.
void AddPartitions(Simulator &sim, Disk &disk, const std::vector<PartitionLayout> &partitions, bool removable) {
  for (const PartitionLayout &p : partitions) {
    Bytes path = Extend(disk.diskPath, {HardDriveNode(p)});
    // The `true` sets partitions apart from whole disks, which pass false; a size of 2048 gives
    // 2047 as the last argument.
    std::vector<std::pair<const EFI_GUID *, void *>> protocols = {
        {&EFI_BLOCK_IO_PROTOCOL_GUID, NewBlockIo(sim, removable, true, p.size - 1)}};
    if (p.fileSystem) protocols.push_back({&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, NewFileSystem(sim)});
    EFI_HANDLE handle = sim.AddDevice(path, protocols);
    disk.partitions.push_back(handle);
    disk.partitionPaths.push_back(path);
    // The first partition with a file system becomes the disk's volume; later ones are added but
    // do not replace it.
    if (p.fileSystem && disk.volume == nullptr) {
      disk.volume = handle;
      disk.volumePath = path;
    }
  }
}

}  // namespace

Bytes NvmeIdentifyData(const std::string &model, const std::string &serial) {
  Bytes data(NVME_IDENTIFY_DATA_SIZE, 0);
  PutField(data, NVME_IDENTIFY_SERIAL_OFFSET, NVME_IDENTIFY_SERIAL_LENGTH, serial);
  PutField(data, NVME_IDENTIFY_MODEL_OFFSET, NVME_IDENTIFY_MODEL_LENGTH, model);
  data[0] = 0x86;  // PCI vendor ID, so the structure is not blank elsewhere
  data[1] = 0x80;
  return data;
}

Bytes AtaIdentifyData(const std::string &model, const std::string &serial) {
  Bytes data(ATA_IDENTIFY_DATA_SIZE, 0);
  PutField(data, ATA_IDENTIFY_SERIAL_OFFSET, ATA_IDENTIFY_SERIAL_LENGTH, serial);
  PutField(data, ATA_IDENTIFY_MODEL_OFFSET, ATA_IDENTIFY_MODEL_LENGTH, model);
  // First character of each word in the high byte.
  for (size_t at : {size_t{ATA_IDENTIFY_SERIAL_OFFSET}, size_t{ATA_IDENTIFY_MODEL_OFFSET}}) {
    size_t length = at == ATA_IDENTIFY_SERIAL_OFFSET ? ATA_IDENTIFY_SERIAL_LENGTH : ATA_IDENTIFY_MODEL_LENGTH;
    // Swaps the bytes of each word after padding, so an odd-length text pairs its last character
    // with a space: "ABC" is stored as "BA C".
    for (size_t i = 0; i < length; i += 2) std::swap(data[at + i], data[at + i + 1]);
  }
  data[0] = 0x40;  // word 0: fixed, ATA device
  return data;
}

Bytes HardDriveNode(const PartitionLayout &p) {
  return p.gpt ? path::HardDriveGpt(p.number, p.start, p.size, p.guid)
               : path::HardDriveMbr(p.number, p.start, p.size, p.mbrSignature);
}

Disk AddNvmeDisk(Simulator &sim, const NvmeDiskLayout &layout) {
  Disk disk;
  disk.controllerPath = Path({path::PciRoot(layout.rootUid), path::Pci(layout.pciDevice, layout.pciFunction)});
  // A reference to the controller's model, so the settings below take effect although the device
  // has already been added.
  NvmeController &c = AddNvmeController(sim, disk.controllerPath);
  c.namespaces = layout.namespaceIds;
  // Explicit Identify data replaces the block built from model and serial; the resize then pads it
  // with zeros or cuts it to the full structure size.
  c.identifyController = layout.identifyData.value_or(NvmeIdentifyData(layout.model, layout.serial));
  c.identifyController.resize(NVME_IDENTIFY_DATA_SIZE, 0);
  c.refuseFirstNamespaceId = layout.refuseFirstNamespaceId;
  disk.controller = c.handle;
  disk.nvme = &c;
  // Only the first listed namespace gets a disk. With an empty list the path uses 1, while the
  // controller itself still lists none.
  uint32_t first = layout.namespaceIds.empty() ? 1 : layout.namespaceIds.front();
  disk.diskPath = Extend(disk.controllerPath, {path::Nvme(first, layout.eui64)});
  disk.disk = sim.AddDevice(disk.diskPath, {{&EFI_BLOCK_IO_PROTOCOL_GUID, NewBlockIo(sim, false, false)}});
  AddPartitions(sim, disk, layout.partitions, false);
  return disk;
}

Disk AddSataDisk(Simulator &sim, const SataDiskLayout &layout) {
  Disk disk;
  disk.controllerPath = Path({path::PciRoot(layout.rootUid), path::Pci(layout.pciDevice, layout.pciFunction)});
  disk.controller = sim.AddDevice(disk.controllerPath);
  disk.diskPath = Extend(disk.controllerPath, {path::Sata(layout.hbaPort, layout.portMultiplierPort, 0)});
  std::vector<std::pair<const EFI_GUID *, void *>> protocols = {
      {&EFI_BLOCK_IO_PROTOCOL_GUID, NewBlockIo(sim, false, false)}};
  if (layout.diskInfo) {
    DiskInfoModel &info = NewDiskInfo(sim, DiskInfoAhciInterface);
    info.identify = layout.identifyData.value_or(AtaIdentifyData(layout.model, layout.serial));
    info.identify.resize(ATA_IDENTIFY_DATA_SIZE, 0);
    info.identifyStatus = layout.identifyStatus;
    info.identifyTransferred = layout.identifyTransferred;
    disk.diskInfo = &info;
    protocols.push_back({&EFI_DISK_INFO_PROTOCOL_GUID, info.Protocol()});
  }
  disk.disk = sim.AddDevice(disk.diskPath, protocols);
  AddPartitions(sim, disk, layout.partitions, false);
  return disk;
}

Disk AddUsbStick(Simulator &sim, const UsbStickLayout &layout) {
  Disk disk;
  disk.controllerPath = Path({path::PciRoot(layout.rootUid), path::Pci(layout.pciDevice, layout.pciFunction)});
  disk.controller = sim.AddDevice(disk.controllerPath);
  disk.diskPath = Extend(disk.controllerPath, {path::Usb(layout.port, layout.interfaceNumber)});
  std::vector<std::pair<const EFI_GUID *, void *>> protocols = {
      {&EFI_BLOCK_IO_PROTOCOL_GUID, NewBlockIo(sim, true, false)}};
  if (layout.diskInfo) {
    DiskInfoModel &info = NewDiskInfo(sim, DiskInfoUsbInterface);
    // The protocol is present but gives no Identify data, so a caller must cope with the refusal.
    info.identifyStatus = EFI_UNSUPPORTED;
    disk.diskInfo = &info;
    protocols.push_back({&EFI_DISK_INFO_PROTOCOL_GUID, info.Protocol()});
  }
  disk.disk = sim.AddDevice(disk.diskPath, protocols);
  AddPartitions(sim, disk, layout.partitions, true);
  return disk;
}

NetworkDevice AddNetworkDevice(Simulator &sim, const NetworkLayout &layout) {
  NetworkDevice net;
  net.nicPath =
      Path({path::PciRoot(layout.rootUid), path::Pci(layout.pciDevice, layout.pciFunction), path::Mac(layout.mac, 1)});
  net.nic = sim.AddDevice(net.nicPath);
  // Each level depends on the one before: without IPv4 a file system file is ignored, and the
  // members for levels not built keep their defaults.
  if (layout.ipv4) {
    net.ipv4Path = Extend(net.nicPath, {path::Ipv4()});
    net.ipv4 = sim.AddDevice(net.ipv4Path);
    if (!layout.fileSystemFile.empty()) {
      net.volumePath = Extend(net.ipv4Path, {path::FilePath(layout.fileSystemFile)});
      net.volume = sim.AddDevice(net.volumePath, {{&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, NewFileSystem(sim)}});
    }
  }
  return net;
}

// Returns the address of the policy HOB within the published copy, or null when no first byte is
// given and the list holds only the neighbour.
const uint8_t *PublishPolicyHob(Simulator &sim, std::optional<uint8_t> firstByte) {
  HobListBuilder list;
  list.Hob(3, {0, 0, 0, 0, 0, 0, 0, 0});  // a resource-descriptor-like neighbour
  if (firstByte.has_value()) list.Guid(PolicyHobGuid, {*firstByte});
  list.End();
  const uint8_t *base = static_cast<const uint8_t *>(PublishHobList(sim, list));
  // Index 1 because the hand-off table is not in Offsets() and the neighbour is index 0. The
  // result points at the HOB's header; the policy byte follows the header and the GUID, 24 bytes
  // further on.
  return firstByte.has_value() ? base + list.Offsets()[1] : nullptr;
}

}  // namespace sim
