// Device models of the simulator: inert block I/O and file system interfaces,
// an NVMe controller with pass-thru, disk information with ATA IDENTIFY data,
// and the platform's management channel. Each model belongs to the simulator
// it was added to and records how the driver used it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootalert/ManagementChannel.h"
#include "sim/Simulator.h"

namespace sim {

// Disk information interface GUIDs (what kind of bus answers Identify).
inline constexpr EFI_GUID DiskInfoIdeInterface = {
    0x5E948FE3, 0x26D3, 0x42B5, {0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC}};
inline constexpr EFI_GUID DiskInfoAhciInterface = {
    0x9E498932, 0x4ABC, 0x45AF, {0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC0}};
inline constexpr EFI_GUID DiskInfoNvmeInterface = {
    0x3AB14680, 0x5D3F, 0x4A4D, {0xBC, 0xDC, 0xCC, 0x38, 0x00, 0x18, 0xC7, 0xF7}};
inline constexpr EFI_GUID DiskInfoUsbInterface = {
    0xCB871572, 0xC11A, 0x47B5, {0xB4, 0x92, 0x67, 0x5E, 0xAF, 0xA7, 0x77, 0x27}};

// --- Block I/O and simple file system (inert) ---------------------------------

// The block I/O interface as UEFI lays it out; the simulator's disks hold no
// blocks, so reads and writes fail. Only its presence on a handle matters.
struct SimBlockIoMedia {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  UINT64 LastBlock;
};
static_assert(offsetof(SimBlockIoMedia, BlockSize) == 12, "block I/O media layout");
static_assert(offsetof(SimBlockIoMedia, LastBlock) == 24, "block I/O media layout");

struct SimBlockIo {
  UINT64 Revision;
  SimBlockIoMedia *Media;
  VOID *Reset;
  VOID *ReadBlocks;
  VOID *WriteBlocks;
  VOID *FlushBlocks;
};
static_assert(offsetof(SimBlockIo, Media) == 8, "block I/O layout");
static_assert(offsetof(SimBlockIo, ReadBlocks) == 24, "block I/O layout");

// A new block I/O interface, kept by the simulator.
SimBlockIo *NewBlockIo(Simulator &sim, bool removable, bool logicalPartition, uint64_t lastBlock = 0xFFFFF);
// A simple file system whose OpenVolume fails, kept by the simulator.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *NewFileSystem(Simulator &sim);

// --- NVMe pass-thru -------------------------------------------------------------

// One PassThru call as the controller saw it.
struct NvmeCommandRecord {
  UINT32 namespaceArgument;  // PassThru's NamespaceId
  UINT8 opcode;              // Cdw0 bits 0..7
  UINT8 fused;               // Cdw0 bits 8..9
  UINT8 flags;
  UINT32 nsid;  // the command's Nsid
  UINT32 cdw2, cdw3, cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
  UINT64 timeout;
  bool transferBuffer;  // non-NULL
  UINT32 transferLength;
  bool metadataBuffer;
  UINT32 metadataLength;
  UINT8 queueType;
  bool completion;  // a completion structure was supplied
  bool event;       // non-blocking call
  EFI_STATUS status;
};

class NvmeController {
 public:
  NvmeController();
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol() { return &instance_.protocol; }

  EFI_HANDLE handle = nullptr;
  std::vector<UINT32> namespaces = {1};
  Bytes identifyController;  // 4096 bytes answered to Identify Controller (CNS 1)
  // Identify with the first namespace's ID fails with EFI_DEVICE_ERROR (some
  // controllers take Identify Controller only with NSID 0).
  bool refuseFirstNamespaceId = false;
  // A failure status here fails every Identify.
  EFI_STATUS identifyStatus = EFI_SUCCESS;
  std::vector<NvmeCommandRecord> commands;
  unsigned getNextNamespaceCalls = 0;

 private:
  struct Instance {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol;
    NvmeController *model;
  } instance_;
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode_;
  friend NvmeController &FromPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *);
};

// A controller handle at path carrying the pass-thru protocol.
NvmeController &AddNvmeController(Simulator &sim, const Bytes &path);

// --- Disk information ----------------------------------------------------------

class DiskInfoModel {
 public:
  explicit DiskInfoModel(const EFI_GUID &interfaceGuid);
  EFI_DISK_INFO_PROTOCOL *Protocol() { return &instance_.protocol; }

  Bytes identify;  // 512 bytes of ATA IDENTIFY DEVICE data
  // A device that transfers only its first bytes: Identify writes this many
  // of them and reports that size (all of them when larger).
  size_t identifyTransferred = SIZE_MAX;
  // A failure status here makes Identify fail without writing anything.
  EFI_STATUS identifyStatus = EFI_SUCCESS;
  unsigned identifyCalls = 0;
  UINT32 lastSizeGiven = 0;  // *IdentifyDataSize at the latest call

 private:
  struct Instance {
    EFI_DISK_INFO_PROTOCOL protocol;
    DiskInfoModel *model;
  } instance_;
  friend DiskInfoModel &FromDiskInfo(EFI_DISK_INFO_PROTOCOL *);
};

DiskInfoModel &NewDiskInfo(Simulator &sim, const EFI_GUID &interfaceGuid = DiskInfoAhciInterface);

// --- Management channel --------------------------------------------------------

struct ManagementSend {
  UINTN channel;
  Bytes message;  // the Length bytes at Message
  UINT32 length;
  UINT8 retries;
  UINT8 mode;
};

class ManagementChannelModel {
 public:
  ManagementChannelModel();
  MANAGEMENT_CHANNEL_PROTOCOL *Protocol() { return &instance_.protocol; }

  EFI_HANDLE handle = nullptr;
  UINT32 statusWord = 0;
  EFI_STATUS getStatusResult = EFI_SUCCESS;
  bool fillStatusWord = true;  // false: GetStatus leaves the word as it was
  EFI_STATUS sendResult = EFI_SUCCESS;
  unsigned getStatusCalls = 0;
  std::vector<ManagementSend> sends;

 private:
  struct Instance {
    MANAGEMENT_CHANNEL_PROTOCOL protocol;
    ManagementChannelModel *model;
  } instance_;
  friend ManagementChannelModel *CurrentManagementChannel(const char *);
};

// Installs the channel on a new handle. Its members receive no interface
// pointer, so they act on the first channel installed in the current simulator.
ManagementChannelModel &InstallManagementChannel(Simulator &sim);

}  // namespace sim
