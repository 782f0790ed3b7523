// Fuzzes the whole boot-device alert: the driver is loaded through its image
// entry into a simulated platform built from the input, and ReadyToBoot is
// signalled. "BootCurrent", Boot0001 and "PetAlertCfg" hold outside bytes;
// the handles carry outside device paths (each node's Length matches its
// bytes and an End Entire node closes the path, as firmware produces them,
// while types, subtypes and payloads are outside bytes), outside protocols
// and outside identify data. Variables reach the driver in pool buffers of
// exactly their size, so AddressSanitizer reports any read past them.
//
// Input, read front to back (missing bytes read as 0):
//   flags: bit 0 channel installed, bit 1 its GetStatus leaves the word
//     unfilled, bit 2 "PetAlertCfg" present, bit 3 "BootCurrent" given raw,
//     bit 4 "PetAlertCfg" stored with attributes 7 instead of 3, bit 5 the
//     pool fails once;
//   status word: a byte below 5 picks 0, 0x80, 0x100, 0x180 or 0x200, any
//     other byte is followed by the 4 bytes of the word;
//   with bit 5: the number (1-256) of the allocation that fails;
//   with bit 3: a count (% 4) and that many "BootCurrent" bytes (else 0x0001);
//   with bit 2: a count (% 81) and that many "PetAlertCfg" bytes;
//   handle count (% 7), then per handle: protocols (bit 0 BlockIo, 1 simple
//     file system, 2 NVMe pass-thru, 3 DiskInfo, 4 DiskInfo Identify fails,
//     5 NVMe refuses its first namespace ID, 6 NVMe Identify fails, 7 NVMe
//     without namespaces), node count (% 7) and per node type, subtype,
//     payload length (% 49) and payload; with bit 2 or 3, a count (% 81) and
//     that many bytes of the identify data's serial and model area;
//   option form (% 5): 0 the rest is Boot0001 as it is; 1 the path of handle
//     (next byte), 2 that handle's first hard-drive node alone, 3 the first
//     (next byte % 8) nodes of its path, 4 a BBS node of device type (next
//     two bytes); forms 1-4 build a load option whose optional data is the
//     rest.
//
// Invariants: the image loads; nothing is left allocated and the firmware
// sees no misuse; GetStatus is asked at most once, and a message goes out
// exactly when it was asked and its word has no bits but 7 and 8 set; at
// most one message is sent, with the arguments 0, 18, 1 and 2 and one of
// the two message templates; "PetAlertCfg" is written at most once, only
// after the channel was asked (when there is one), and only whole (67
// bytes, attributes 3), after a deletion when the record it read had
// other attributes (which is then always replaced); it is either as it was
// or such a record; a
// "changed" message carries a BootDeviceKind and always leads to a write,
// and a record written then holds the three kinds the message carries; a
// record written after the plain message holds the kinds 2, 2, 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootalert/Alert.h"
#include "driver/Entry.h"
#include "services/Timing.h"
#include "sim/FuzzHarness.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using fuzz::Check;

using sim::Bytes;

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes Take(size_t n) {
    n = std::min(n, size_ - at_);
    Bytes b(data_ + at_, data_ + at_ + n);
    at_ += n;
    return b;
  }
  Bytes Rest() { return Take(size_ - at_); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

struct Handle {
  std::vector<Bytes> nodes;
};

Bytes Join(const std::vector<Bytes> &nodes, size_t count) {
  Bytes path;
  for (size_t i = 0; i < count && i < nodes.size(); i++) path.insert(path.end(), nodes[i].begin(), nodes[i].end());
  Bytes end = sim::path::EndEntire();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

bool IsKind(UINT8 kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 127; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  sim::Simulator sim;
  sim::PublishPolicyHob(sim, 1);
  // A platform that already published the TSC frequency: start-up then takes
  // no timer calibration, which would cost a simulated millisecond of timer
  // reads per input and is no part of what this target explores.
  static UINT64 tscFrequency = 2000000000;
  sim.InstallConfigurationTable(TscFrequencyTableGuid, &tscFrequency);

  const uint8_t flags = in.Byte();
  UINT32 word = 0;
  const uint8_t selector = in.Byte();
  if (selector < 5) {
    word = selector == 4 ? 0x200 : selector * 0x80u;
  } else {
    for (int i = 0; i < 4; i++) word |= static_cast<UINT32>(in.Byte()) << (8 * i);
  }
  if (flags & 32) sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(in.Byte() + 1u));
  sim::ManagementChannelModel *channel = nullptr;
  if (flags & 1) {
    channel = &sim::InstallManagementChannel(sim);
    channel->statusWord = word;
    channel->fillStatusWord = (flags & 2) == 0;
  }
  if (flags & 8) {
    sim.Variables().Set(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID, sim::BootCurrentAttributes, in.Take(in.Byte() % 4));
  } else {
    sim::SetBootCurrent(sim, 1);
  }
  if (flags & 4) {
    Bytes stored = in.Take(in.Byte() % 81);
    if (!stored.empty()) {
      sim.Variables().Set(PetAlertCfgName, PetAlertCfgGuid, (flags & 16) ? 7 : PetAlertCfgAttributes, stored);
    }
  }

  std::vector<Handle> handles(in.Byte() % 7);
  for (Handle &h : handles) {
    const uint8_t protocols = in.Byte();
    const size_t nodes = in.Byte() % 7;
    for (size_t n = 0; n < nodes; n++) {
      uint8_t type = in.Byte(), subType = in.Byte();
      // An End Entire node inside a path would end it early: make it End Instance.
      if (type == END_DEVICE_PATH_TYPE && subType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        subType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      }
      h.nodes.push_back(sim::path::Node(type, subType, in.Take(in.Byte() % 49)));
    }
    std::vector<std::pair<const EFI_GUID *, void *>> interfaces;
    if (protocols & 1) interfaces.push_back({&EFI_BLOCK_IO_PROTOCOL_GUID, sim::NewBlockIo(sim, false, true)});
    if (protocols & 2) interfaces.push_back({&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sim::NewFileSystem(sim)});
    Bytes fields;
    if (protocols & 12) fields = in.Take(in.Byte() % 81);
    fields.resize(80, 0);
    if (protocols & 4) {
      sim::NvmeController &nvme = sim.Own<sim::NvmeController>();
      std::memcpy(&nvme.identifyController[NVME_IDENTIFY_SERIAL_OFFSET], fields.data(), fields.size());
      nvme.refuseFirstNamespaceId = (protocols & 32) != 0;
      if (protocols & 64) nvme.identifyStatus = EFI_DEVICE_ERROR;
      if (protocols & 128) nvme.namespaces.clear();
      interfaces.push_back({&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, nvme.Protocol()});
    }
    if (protocols & 8) {
      sim::DiskInfoModel &info = sim::NewDiskInfo(sim);
      std::memcpy(&info.identify[ATA_IDENTIFY_SERIAL_OFFSET], fields.data(), fields.size());
      if (protocols & 16) info.identifyStatus = EFI_DEVICE_ERROR;
      interfaces.push_back({&EFI_DISK_INFO_PROTOCOL_GUID, info.Protocol()});
    }
    sim.AddDevice(Join(h.nodes, h.nodes.size()), interfaces);
  }

  const uint8_t form = in.Byte() % 5;
  if (form == 0) {
    sim::SetBootOption(sim, 1, in.Rest());
  } else {
    const Handle empty;
    const Handle &h = handles.empty() ? empty : handles[in.Byte() % handles.size()];
    Bytes path;
    if (form == 1) {
      path = Join(h.nodes, h.nodes.size());
    } else if (form == 2) {
      std::vector<Bytes> hardDrive;
      for (const Bytes &node : h.nodes) {
        if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_HARDDRIVE_DP) {
          hardDrive.push_back(node);
          break;
        }
      }
      path = Join(hardDrive, 1);
    } else if (form == 3) {
      path = Join(h.nodes, in.Byte() % 8);
    } else {
      uint16_t type = in.Byte();
      type |= static_cast<uint16_t>(in.Byte()) << 8;
      path = sim::Path({sim::path::Bbs(type, 0, "BBS")});
    }
    sim::SetBootOption(sim, 1, sim::LoadOption(u"Fuzz", path, in.Rest()));
  }

  const sim::Variable *storedBefore = sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid);
  const bool hadRecord = storedBefore != nullptr;
  const sim::Variable before = hadRecord ? *storedBefore : sim::Variable{};

  // As sim::LoadDriverImage does; calling the entry from here links the
  // coverage-instrumented copy of the driver.
  sim.MakeCurrent();
  sim::ResetDriverState();
  Check(ImageEntryPoint(sim.ImageHandle(), sim.SystemTable()) == EFI_SUCCESS, "the image loads");
  sim.SignalReadyToBoot();

  Check(sim.DriverLeaks().empty(), "nothing left allocated");
  Check(sim.Misuse().empty(), "no firmware misuse");

  const sim::ManagementSend *sent = nullptr;
  if (channel != nullptr) {
    Check(channel->getStatusCalls <= 1, "the channel is asked at most once");
    Check(channel->sends.size() <= channel->getStatusCalls, "a message only after asking");
    if (channel->getStatusCalls == 1) {
      const bool open = channel->fillStatusWord && (word & 0xFFFFFE7F) == 0;
      Check(channel->sends.size() == (open ? 1u : 0u), "sent exactly when the status word allows");
    }
    if (!channel->sends.empty()) sent = &channel->sends[0];
  }
  bool changedMessage = false;
  if (sent != nullptr) {
    Check(sent->channel == 0 && sent->length == 18 && sent->retries == 1 && sent->mode == 2, "send arguments");
    Check(sent->message.size() == PetMessageSize, "message length");
    const bool same = std::memcmp(sent->message.data(), PetMessageSame, PetMessageSize) == 0;
    changedMessage = std::memcmp(sent->message.data(), PetMessageChanged, PetEventData3) == 0;
    Check(same || changedMessage, "one of the two messages");
    if (changedMessage) Check(IsKind(sent->message[PetEventData3]), "the message carries a kind");
  }

  // A record of other attributes than 3 was not the driver's: it is deleted
  // (attributes 0, size 0) right before the driver's own is written.
  const bool foreign = hadRecord && before.attributes != PetAlertCfgAttributes;
  size_t writes = 0, deletes = 0;
  bool recordRead = false;
  for (const sim::Call &call : sim.Calls()) {
    if (call.service == "GetVariable" && call.args.rfind("PetAlertCfg ", 0) == 0) recordRead = true;
    if (call.service != "SetVariable" || call.args.rfind("PetAlertCfg ", 0) != 0) continue;
    if (call.args == "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x0 size=0") {
      Check(foreign && writes == 0 && deletes == 0, "only a foreign record is deleted, once, before the write");
      deletes++;
      continue;
    }
    writes++;
    Check(call.args == "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67", "written whole");
  }
  Check(writes <= 1, "written at most once");
  Check(deletes == 0 || writes == 1, "a deletion is followed by the write");
  if (foreign && recordRead) Check(deletes == 1 && writes == 1, "a foreign record read is replaced");
  if (channel != nullptr) Check(writes <= channel->getStatusCalls, "written only after the channel was asked");
  if (changedMessage) Check(writes == 1, "a change is written");
  const sim::Variable *after = sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid);
  const bool untouched =
      hadRecord ? (after != nullptr && after->data == before.data && after->attributes == before.attributes)
                : after == nullptr;
  if (!untouched) {
    Check(writes == 1 && after != nullptr, "changed only by the driver's write");
    Check(after->data.size() == sizeof(PetAlertRecord) && after->attributes == PetAlertCfgAttributes, "a whole record");
    Check(IsKind(after->data[0]), "the latest kind is a kind");
    if (sent != nullptr) {
      const UINT8 *kinds = changedMessage ? &sent->message[PetEventData3] : nullptr;
      const UINT8 firstBoot[3] = {2, 2, 2};
      if (kinds == nullptr) kinds = firstBoot;
      Check(std::memcmp(after->data.data(), kinds, 3) == 0, "the record holds the kinds of the message");
    }
  }
  return 0;
}
