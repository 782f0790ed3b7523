#include "sim/Devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/SimulatorImpl.h"
#include "uefi/Guids.h"

namespace sim {

namespace {

// Turns a function pointer into the untyped pointer that some protocol members are declared as.
// The compiler no longer checks the signature after this, so the function must match what callers
// cast the member back to.
template <class F>
VOID *Slot(F function) {
  return reinterpret_cast<VOID *>(function);
}

// Members a model leaves out (SIM_UNPROVIDED, sim/SimulatorImpl.h): a call
// shows in the log and as misuse.
SIM_UNPROVIDED(NvmePassThru_BuildDevicePath)
SIM_UNPROVIDED(NvmePassThru_GetNamespace)
SIM_UNPROVIDED(DiskInfo_Inquiry)
SIM_UNPROVIDED(DiskInfo_SenseData)
SIM_UNPROVIDED(DiskInfo_WhichIde)
SIM_UNPROVIDED(ManagementChannel_Member1)
SIM_UNPROVIDED(ManagementChannel_Member2)
SIM_UNPROVIDED(ManagementChannel_Member4)
SIM_UNPROVIDED(ManagementChannel_Member5)
SIM_UNPROVIDED(ManagementChannel_Member6)
SIM_UNPROVIDED(ManagementChannel_Member7)
#undef SIM_UNPROVIDED

// --- Block I/O and file system ------------------------------------------------

EFI_STATUS EFIAPI BlockIoReset(SimBlockIo *, BOOLEAN) {
  CurrentSimulator("BlockIo.Reset").Log("BlockIo.Reset");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockIoRead(SimBlockIo *, UINT32 MediaId, UINT64 Lba, UINTN Size, VOID *) {
  // Only the request is logged. The caller's buffer is left untouched, so nothing in it may be
  // taken as disk content.
  CurrentSimulator("BlockIo.ReadBlocks")
      .Log("BlockIo.ReadBlocks",
           "media=" + std::to_string(MediaId) + " lba=" + std::to_string(Lba) + " size=" + std::to_string(Size));
  return EFI_DEVICE_ERROR;  // the simulated disks hold no blocks
}

EFI_STATUS EFIAPI BlockIoWrite(SimBlockIo *, UINT32 MediaId, UINT64 Lba, UINTN Size, VOID *) {
  CurrentSimulator("BlockIo.WriteBlocks")
      .Log("BlockIo.WriteBlocks",
           "media=" + std::to_string(MediaId) + " lba=" + std::to_string(Lba) + " size=" + std::to_string(Size));
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI BlockIoFlush(SimBlockIo *) {
  CurrentSimulator("BlockIo.FlushBlocks").Log("BlockIo.FlushBlocks");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  CurrentSimulator("SimpleFileSystem.OpenVolume").Log("SimpleFileSystem.OpenVolume");
  // Clears the caller's pointer before failing, so code that ignores the status meets a null root
  // and not a stale one.
  if (Root != nullptr) *Root = nullptr;
  return EFI_UNSUPPORTED;
}

}  // namespace

SimBlockIo *NewBlockIo(Simulator &sim, bool removable, bool logicalPartition, uint64_t lastBlock) {
  // The media block is owned separately because the interface only points to it; both have to live
  // as long as the simulator.
  SimBlockIoMedia &media = sim.Own<SimBlockIoMedia>();
  // Values follow the member order of SimBlockIoMedia, so reordering that structure changes their
  // meaning. LastBlock is the last valid address, not a count: the default 0xFFFFF means 0x100000
  // blocks of 512 bytes, or 512 MiB.
  media = SimBlockIoMedia{
      1, removable ? TRUE : FALSE, TRUE, logicalPartition ? TRUE : FALSE, FALSE, FALSE, 512, 0, lastBlock};
  SimBlockIo &io = sim.Own<SimBlockIo>();
  io = SimBlockIo{0x00010000, &media, Slot(BlockIoReset), Slot(BlockIoRead), Slot(BlockIoWrite), Slot(BlockIoFlush)};
  return &io;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *NewFileSystem(Simulator &sim) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL &fs = sim.Own<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>();
  fs.Revision = 0x00010000;
  fs.OpenVolume = OpenVolume;
  return &fs;
}

// --- NVMe -----------------------------------------------------------------------

NvmeController &FromPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) {
  // The cast works only while protocol is the first member of Instance, so that both share one
  // address. This must be the pointer handed out by Protocol(); a copy of the protocol structure
  // has no model pointer behind it.
  return *reinterpret_cast<NvmeController::Instance *>(This)->model;
}

namespace {

EFI_STATUS EFIAPI NvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  Simulator &s = CurrentSimulator("NvmePassThru.PassThru");
  // A call refused here is logged but leaves no entry in commands, because the record is built
  // from the command itself.
  if (This == nullptr || Packet == nullptr || Packet->NvmeCmd == nullptr) {
    s.Log("NvmePassThru.PassThru", "invalid packet");
    return EFI_INVALID_PARAMETER;
  }
  NvmeController &c = FromPassThru(This);
  const EFI_NVM_EXPRESS_COMMAND &cmd = *Packet->NvmeCmd;
  NvmeCommandRecord r{};
  r.namespaceArgument = NamespaceId;
  r.opcode = static_cast<UINT8>(cmd.Cdw0 & 0xFF);
  r.fused = static_cast<UINT8>((cmd.Cdw0 >> 8) & 0x3);
  r.flags = cmd.Flags;
  r.nsid = cmd.Nsid;
  r.cdw2 = cmd.Cdw2;
  r.cdw3 = cmd.Cdw3;
  r.cdw10 = cmd.Cdw10;
  r.cdw11 = cmd.Cdw11;
  r.cdw12 = cmd.Cdw12;
  r.cdw13 = cmd.Cdw13;
  r.cdw14 = cmd.Cdw14;
  r.cdw15 = cmd.Cdw15;
  r.timeout = Packet->CommandTimeout;
  r.transferBuffer = Packet->TransferBuffer != nullptr;
  // Taken before the answer, since the branches below may overwrite the packet's TransferLength.
  // The record therefore keeps the length the driver asked for.
  r.transferLength = Packet->TransferLength;
  r.metadataBuffer = Packet->MetadataBuffer != nullptr;
  r.metadataLength = Packet->MetadataLength;
  r.queueType = Packet->QueueType;
  r.completion = Packet->NvmeCompletion != nullptr;
  r.event = Event != nullptr;
  s.Log("NvmePassThru.PassThru",
        "nsid=" + HexText(NamespaceId) + " opcode=" + HexText(r.opcode) + " cdw10=" + HexText(r.cdw10));

  EFI_STATUS status = EFI_SUCCESS;
  // The first matching condition decides the status, so the order matters. For example, a command
  // with both another CNS value and a short buffer gets EFI_DEVICE_ERROR, and its TransferLength
  // stays as it was.
  if (!r.completion || r.queueType > 1) {
    status = EFI_INVALID_PARAMETER;
  } else if (r.queueType != NVME_ADMIN_QUEUE || r.opcode != NVME_ADMIN_IDENTIFY_CMD) {
    status = EFI_DEVICE_ERROR;  // only Identify is modelled
  } else if (EFI_ERROR(c.identifyStatus)) {
    status = c.identifyStatus;
  } else if (c.refuseFirstNamespaceId && !c.namespaces.empty() && r.nsid == c.namespaces.front()) {
    // The ID compared is the one inside the command, not PassThru's NamespaceId argument. The
    // check for an empty list has to come before front().
    status = EFI_DEVICE_ERROR;
  } else if ((r.cdw10 & 0xFF) != NVME_IDENTIFY_CNS_CONTROLLER) {
    status = EFI_DEVICE_ERROR;  // invalid field in command
  } else if (!r.transferBuffer || r.transferLength < NVME_IDENTIFY_DATA_SIZE) {
    // Tells the caller the length it needs; no data is copied and the completion structure stays
    // untouched.
    Packet->TransferLength = NVME_IDENTIFY_DATA_SIZE;
    status = EFI_BAD_BUFFER_SIZE;
  } else {
    // Copies a fixed length, so a test that replaces identifyController must keep at least
    // NVME_IDENTIFY_DATA_SIZE bytes in it.
    std::memcpy(Packet->TransferBuffer, c.identifyController.data(), NVME_IDENTIFY_DATA_SIZE);
    Packet->TransferLength = NVME_IDENTIFY_DATA_SIZE;
    // An all-zero completion entry is how NVMe reports success.
    std::memset(Packet->NvmeCompletion, 0, sizeof(EFI_NVM_EXPRESS_COMPLETION));
  }
  // Stored last so that the record carries the final answer. Commands refused by the checks above
  // are recorded too.
  r.status = status;
  c.commands.push_back(r);
  return status;
}

// Steps through the namespace list, using *NamespaceId as both position and result. With {5, 6},
// 0xFFFFFFFF gives 5, 5 gives 6, and 6 gives EFI_NOT_FOUND. A failing call leaves *NamespaceId
// unchanged.
EFI_STATUS EFIAPI NvmeGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  Simulator &s = CurrentSimulator("NvmePassThru.GetNextNamespace");
  s.Log("NvmePassThru.GetNextNamespace", NamespaceId == nullptr ? "(null)" : HexText(*NamespaceId));
  if (This == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  NvmeController &c = FromPassThru(This);
  c.getNextNamespaceCalls++;
  if (*NamespaceId == 0xFFFFFFFF) {
    if (c.namespaces.empty()) return EFI_NOT_FOUND;
    *NamespaceId = c.namespaces.front();
    return EFI_SUCCESS;
  }
  // The search stops at the first match, so the IDs must be unique: with {5, 5} the walk would
  // return 5 forever.
  for (size_t i = 0; i < c.namespaces.size(); i++) {
    if (c.namespaces[i] != *NamespaceId) continue;
    if (i + 1 == c.namespaces.size()) return EFI_NOT_FOUND;
    *NamespaceId = c.namespaces[i + 1];
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace

NvmeController::NvmeController() : identifyController(NVME_IDENTIFY_DATA_SIZE, 0) {
  mode_ = EFI_NVM_EXPRESS_PASS_THRU_MODE{0x3, 4, 0x00010400};  // physical and logical, NVMe 1.4
  // The protocol points into this object and model points back to it, so the controller must stay
  // at the address where it was constructed.
  instance_.protocol.Mode = &mode_;
  instance_.protocol.PassThru = NvmePassThru;
  instance_.protocol.GetNextNamespace = NvmeGetNextNamespace;
  instance_.protocol.BuildDevicePath = Slot(UnprovidedNvmePassThru_BuildDevicePath);
  instance_.protocol.GetNamespace = Slot(UnprovidedNvmePassThru_GetNamespace);
  instance_.model = this;
}

NvmeController &AddNvmeController(Simulator &sim, const Bytes &path) {
  NvmeController &c = sim.Own<NvmeController>();
  // The handle carries the address of the protocol inside the owned model, which is how later
  // calls lead back to c.
  c.handle = sim.AddDevice(path, {{&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, c.Protocol()}});
  return c;
}

// --- Disk information -----------------------------------------------------------

DiskInfoModel &FromDiskInfo(EFI_DISK_INFO_PROTOCOL *This) {
  // Relies on protocol being the first member of Instance, as FromPassThru does.
  return *reinterpret_cast<DiskInfoModel::Instance *>(This)->model;
}

namespace {

EFI_STATUS EFIAPI DiskInfoIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize) {
  Simulator &s = CurrentSimulator("DiskInfo.Identify");
  s.Log("DiskInfo.Identify", IdentifyDataSize == nullptr ? "(null)" : "size=" + std::to_string(*IdentifyDataSize));
  if (This == nullptr || IdentifyDataSize == nullptr) return EFI_INVALID_PARAMETER;
  DiskInfoModel &d = FromDiskInfo(This);
  d.identifyCalls++;
  d.lastSizeGiven = *IdentifyDataSize;
  if (EFI_ERROR(d.identifyStatus)) return d.identifyStatus;
  if (*IdentifyDataSize < d.identify.size()) {
    *IdentifyDataSize = static_cast<UINT32>(d.identify.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (IdentifyData == nullptr) return EFI_INVALID_PARAMETER;
  const size_t transferred = std::min(d.identify.size(), d.identifyTransferred);
  std::memcpy(IdentifyData, d.identify.data(), transferred);
  *IdentifyDataSize = static_cast<UINT32>(transferred);
  return EFI_SUCCESS;
}

}  // namespace

DiskInfoModel::DiskInfoModel(const EFI_GUID &interfaceGuid) : identify(ATA_IDENTIFY_DATA_SIZE, 0) {
  // The interface GUID tells a driver how to interpret the data. It does not change what Identify
  // returns, which starts as 512 zero bytes until a test or helper fills it.
  instance_.protocol.Interface = interfaceGuid;
  instance_.protocol.Inquiry = Slot(UnprovidedDiskInfo_Inquiry);
  instance_.protocol.Identify = DiskInfoIdentify;
  instance_.protocol.SenseData = Slot(UnprovidedDiskInfo_SenseData);
  instance_.protocol.WhichIde = Slot(UnprovidedDiskInfo_WhichIde);
  instance_.model = this;
}

DiskInfoModel &NewDiskInfo(Simulator &sim, const EFI_GUID &interfaceGuid) {
  // Only creates the model. The caller still has to put its Protocol() on a handle before a driver
  // can find it.
  return sim.Own<DiskInfoModel>(interfaceGuid);
}

// --- Management channel ---------------------------------------------------------

ManagementChannelModel *CurrentManagementChannel(const char *member) {
  Simulator &s = CurrentSimulator(member);
  // Looked up afresh on each call, so uninstalling the protocol takes effect at once. An interface
  // installed under this GUID must come from a ManagementChannelModel, because the cast reads the
  // model pointer stored behind the protocol.
  for (EFI_HANDLE h : s.HandlesWith(ManagementChannelProtocolGuid)) {
    void *interface = s.ProtocolOn(h, ManagementChannelProtocolGuid);
    if (interface != nullptr) return reinterpret_cast<ManagementChannelModel::Instance *>(interface)->model;
  }
  return nullptr;
}

namespace {

EFI_STATUS EFIAPI ChannelSend(UINTN Channel, UINT8 *Message, UINT32 Length, UINT8 Retries, UINT8 Mode) {
  Simulator &s = CurrentSimulator("ManagementChannel.Send");
  s.Log("ManagementChannel.Send", "channel=" + std::to_string(Channel) + " length=" + std::to_string(Length) +
                                      " retries=" + std::to_string(Retries) + " mode=" + std::to_string(Mode));
  ManagementChannelModel *m = CurrentManagementChannel("ManagementChannel.Send");
  if (m == nullptr) {
    // Reaching this point means the driver kept the interface pointer after the protocol was
    // removed, so the call is noted as misuse and nothing is recorded.
    s.NoteMisuse("ManagementChannel.Send with the channel uninstalled");
    return EFI_NOT_READY;
  }
  ManagementSend sent{Channel, {}, Length, Retries, Mode};
  // Copies the bytes, so the driver may reuse its buffer afterwards. A null Message gives an empty
  // message while length still shows what was claimed.
  if (Message != nullptr) sent.message.assign(Message, Message + Length);
  m->sends.push_back(std::move(sent));
  // The send is already recorded, so a configured failure still leaves an entry in sends.
  return m->sendResult;
}

EFI_STATUS EFIAPI ChannelGetStatus(UINT32 *Status) {
  Simulator &s = CurrentSimulator("ManagementChannel.GetStatus");
  s.Log("ManagementChannel.GetStatus");
  ManagementChannelModel *m = CurrentManagementChannel("ManagementChannel.GetStatus");
  if (m == nullptr) {
    s.NoteMisuse("ManagementChannel.GetStatus with the channel uninstalled");
    return EFI_NOT_READY;
  }
  m->getStatusCalls++;
  // The word and the returned status are set independently, so a test can have GetStatus fail and
  // still write the word, or succeed and leave it alone.
  if (Status != nullptr && m->fillStatusWord) *Status = m->statusWord;
  return m->getStatusResult;
}

}  // namespace

ManagementChannelModel::ManagementChannelModel() {
  MANAGEMENT_CHANNEL_PROTOCOL &p = instance_.protocol;
  p.Member1 = Slot(UnprovidedManagementChannel_Member1);
  p.Member2 = Slot(UnprovidedManagementChannel_Member2);
  p.Send = ChannelSend;
  p.Member4 = Slot(UnprovidedManagementChannel_Member4);
  p.Member5 = Slot(UnprovidedManagementChannel_Member5);
  p.Member6 = Slot(UnprovidedManagementChannel_Member6);
  p.Member7 = Slot(UnprovidedManagementChannel_Member7);
  p.GetStatus = ChannelGetStatus;
  // CurrentManagementChannel follows this pointer, so the model must not be moved or copied once
  // installed.
  instance_.model = this;
}

ManagementChannelModel &InstallManagementChannel(Simulator &sim) {
  ManagementChannelModel &m = sim.Own<ManagementChannelModel>();
  m.handle = sim.InstallProtocol(nullptr, ManagementChannelProtocolGuid, m.Protocol());
  return m;
}

}  // namespace sim
