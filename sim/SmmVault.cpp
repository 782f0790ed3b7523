/*
 * Carries a message from a caller's buffer to a small store and back, and keeps a record of each
 * trip. Communicate finds its model from the protocol pointer, checks the sizes, copies the bytes,
 * then hands the part after the header to Vault, which answers by writing into that same buffer; a
 * second copy is taken afterwards. A command's failure therefore shows in the message's
 * ReturnStatus while Communicate still returns success. Entries stay in the model between calls,
 * so a restore or attribute change needs an earlier store under the same GUID.
 */
#include "sim/SmmVault.h"

#include <cstring>

#include "sim/SimulatorImpl.h"
#include "sim/Smm.h"
#include "uefi/Smm.h"

namespace sim {

// The header names this function only in a friend declaration, which ordinary name lookup does not
// see, so Reachable needs it declared here.
SmmModel &FromBase2(const EFI_SMM_BASE2_PROTOCOL *This);

namespace {

constexpr size_t HeaderSize = 24;  // EFI_SMM_COMMUNICATE_HEADER

// memcpy instead of a pointer cast, because a message field may sit at an address not aligned for
// its type.
uint32_t Read32(const uint8_t *at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}
uint64_t Read64(const uint8_t *at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}
void Write64(uint8_t *at, uint64_t value) { std::memcpy(at, &value, sizeof(value)); }

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  SmmCommunicationModel &m = SmmCommunicationModel::Of(This);
  Simulator &s = m.sim();
  const uint8_t *bytes = static_cast<const uint8_t *>(CommBuffer);
  std::string args = CommBuffer == nullptr ? "(null)" : GuidText(*static_cast<const EFI_GUID *>(CommBuffer));
  args += CommSize == nullptr ? " size=(null)" : " size=" + std::to_string(*CommSize);
  s.Log("SmmCommunication.Communicate", args);

  CommunicateRecord record{};
  record.sizeGiven = CommSize != nullptr;
  record.size = CommSize != nullptr ? *CommSize : 0;
  // Every return below goes through finish, so refused calls are recorded too.
  auto finish = [&](EFI_STATUS status) {
    record.status = status;
    m.calls.push_back(record);
    return status;
  };
  if (CommBuffer == nullptr) return finish(EFI_INVALID_PARAMETER);
  if (CommSize != nullptr && *CommSize < HeaderSize) {
    // A short buffer is copied just up to its stated size; the MessageLength field at offset 16
    // may already lie beyond it.
    record.sent.assign(bytes, bytes + *CommSize);
    record.answered = record.sent;
    return finish(EFI_INVALID_PARAMETER);
  }
  UINTN messageLength = 0;
  std::memcpy(&messageLength, bytes + 16, sizeof(messageLength));
  // Without a size the header's MessageLength decides.
  UINTN size = CommSize != nullptr ? *CommSize : HeaderSize + messageLength;
  // The second test matters when the size comes from the header: a huge messageLength could wrap
  // the sum with HeaderSize to a small size, which the first test would accept.
  if (size > m.maxBufferSize || messageLength > m.maxBufferSize) {
    // The claimed size may exceed the real buffer, so just the header is copied.
    record.sent.assign(bytes, bytes + HeaderSize);
    record.answered = record.sent;
    if (CommSize != nullptr) *CommSize = m.maxBufferSize;
    return finish(EFI_BAD_BUFFER_SIZE);
  }
  record.sent.assign(bytes, bytes + size);
  // size is at least HeaderSize here, so the subtraction does not wrap. A size of 71 leaves 47
  // bytes, too few for a 48-byte message.
  if (messageLength > size - HeaderSize) {
    record.answered = record.sent;
    return finish(EFI_INVALID_PARAMETER);
  }
  EFI_STATUS fault = s.Fault("SmmCommunication.Communicate");
  if (EFI_ERROR(fault)) {
    record.answered = record.sent;
    return finish(fault);
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  if (SameGuid(*static_cast<const EFI_GUID *>(CommBuffer), SmmVaultHandlerGuid)) {
    m.Vault(static_cast<uint8_t *>(CommBuffer) + HeaderSize, messageLength);
    record.delivered = true;
    status = EFI_SUCCESS;
  }
  record.answered.assign(bytes, bytes + size);
  return finish(status);
}

}  // namespace

VaultMessage ReadVaultMessage(const Bytes &bytes) {
  VaultMessage m{};
  Bytes padded = bytes;
  // Short recordings are zero-filled to 72 bytes and longer ones cut, so the reads below stay in
  // bounds and missing fields come out as 0.
  padded.resize(HeaderSize + 48, 0);
  const uint8_t *b = padded.data();
  std::memcpy(&m.headerGuid, b, sizeof(EFI_GUID));
  m.messageLength = static_cast<UINTN>(Read64(b + 16));
  const uint8_t *p = b + HeaderSize;
  m.command = Read32(p);
  m.dataLength = Read32(p + 4);
  m.returnStatus = Read64(p + 8);
  std::memcpy(&m.guid, p + 16, sizeof(EFI_GUID));
  m.buffer = Read64(p + 32);
  m.length = m.command == 4 ? 0 : Read64(p + 40);
  return m;
}

SmmCommunicationModel::SmmCommunicationModel(Simulator &sim) : sim_(sim) {
  instance_.protocol.Communicate = Communicate;
  instance_.model = this;
}

SmmCommunicationModel &SmmCommunicationModel::Of(const EFI_SMM_COMMUNICATION_PROTOCOL *protocol) {
  // The cast holds because protocol is the first member of Instance; the pointer must be one
  // handed out by Protocol().
  return *reinterpret_cast<const Instance *>(protocol)->model;
}

std::vector<VaultMessage> SmmCommunicationModel::SentMessages() const {
  std::vector<VaultMessage> found;
  for (const CommunicateRecord &r : calls) {
    if (r.delivered) found.push_back(ReadVaultMessage(r.sent));
  }
  return found;
}

std::vector<VaultMessage> SmmCommunicationModel::AnsweredMessages() const {
  std::vector<VaultMessage> found;
  for (const CommunicateRecord &r : calls) {
    if (r.delivered) found.push_back(ReadVaultMessage(r.answered));
  }
  return found;
}

const VaultEntry *SmmCommunicationModel::Entry(const EFI_GUID &guid) const {
  for (const VaultEntry &e : entries) {
    if (SameGuid(e.guid, guid)) return &e;
  }
  return nullptr;
}

bool SmmCommunicationModel::Reachable(uint64_t address, uint64_t length) const {
  auto inside = [&](const void *start, size_t size) {
    uint64_t begin = reinterpret_cast<uint64_t>(start);
    // Written without address + length, which could wrap. In a 32-byte buffer, offset 16 with
    // length 16 passes (16 <= 16) and length 17 fails (16 <= 15). length <= size is tested first
    // so that size - length cannot wrap.
    return address >= begin && length <= size && address - begin <= size - length;
  };
  for (const Allocation &a : sim_.LiveAllocations()) {
    if (inside(a.address, a.size)) return true;
  }
  for (EFI_HANDLE h : sim_.HandlesWith(EFI_SMM_BASE2_PROTOCOL_GUID)) {
    auto *base = static_cast<EFI_SMM_BASE2_PROTOCOL *>(sim_.ProtocolOn(h, EFI_SMM_BASE2_PROTOCOL_GUID));
    for (const SmramAllocation &a : FromBase2(base).LiveAllocations()) {
      if (inside(a.address, a.size)) return true;
    }
  }
  return false;
}

void SmmCommunicationModel::Vault(uint8_t *message, UINTN messageLength) {
  if (!vaultAnswers || messageLength < 16) return;  // nowhere to answer
  const uint32_t command = Read32(message);
  const uint32_t dataLength = Read32(message + 4);
  uint8_t *returnStatus = message + 8;
  const char *plan = command == 1 ? "SmmVault.Store" : command == 3 ? "SmmVault.Restore" : "SmmVault.SetAttributes";
  // 0 marks an unknown command, which returns before plan is used.
  uint32_t expected = command == 1 || command == 3 ? 48 : command == 4 ? 40 : 0;
  if (expected == 0) {
    Write64(returnStatus, EFI_UNSUPPORTED);
    return;
  }
  // Once this passes, the message holds the full command, so the fixed-offset reads below stay
  // inside it.
  if (dataLength != expected || dataLength > messageLength) {
    Write64(returnStatus, EFI_INVALID_PARAMETER);
    return;
  }
  EFI_STATUS fault = sim_.Fault(plan);
  if (EFI_ERROR(fault)) {
    Write64(returnStatus, fault);
    return;
  }
  EFI_GUID guid;
  std::memcpy(&guid, message + 16, sizeof(guid));
  const uint64_t first = Read64(message + 32);
  VaultEntry *entry = nullptr;
  for (VaultEntry &e : entries) {
    if (SameGuid(e.guid, guid)) entry = &e;
  }
  EFI_STATUS status = EFI_SUCCESS;
  switch (command) {
    case 1: {
      const uint64_t length = Read64(message + 40);
      if (first == 0 || length == 0) {
        status = EFI_INVALID_PARAMETER;
      } else if (entry != nullptr) {
        status = EFI_ALREADY_STARTED;
      } else if (!Reachable(first, length)) {
        status = EFI_ACCESS_DENIED;
      } else {
        const uint8_t *from = reinterpret_cast<const uint8_t *>(first);
        // push_back may move the entries, so a pointer from Entry() must not be kept across a
        // store.
        entries.push_back(VaultEntry{guid, Bytes(from, from + length), first, 0});
      }
      break;
    }
    case 3: {
      const uint64_t room = Read64(message + 40);
      if (entry == nullptr) {
        status = EFI_NOT_FOUND;
        break;
      }
      const uint64_t size = entry->bytes.size();
      uint64_t to = first;
      if (first == 0) {
        if ((entry->attributes & 1) == 0) {
          status = EFI_ACCESS_DENIED;
          break;
        }
        to = entry->storedFrom;
      } else if (room < size) {
        Write64(message + 40, size);
        status = EFI_BUFFER_TOO_SMALL;
        break;
      }
      // Checked at restore time for both destinations: the memory an entry came from may have been
      // freed since the store.
      if (!Reachable(to, size)) {
        status = EFI_ACCESS_DENIED;
        break;
      }
      std::memcpy(reinterpret_cast<void *>(to), entry->bytes.data(), size);
      Write64(message + 40, size);
      break;
    }
    case 4:
      if (entry == nullptr) {
        status = EFI_NOT_FOUND;
      } else if ((first & ~uint64_t{1}) != 0) {
        status = EFI_INVALID_PARAMETER;
      } else {
        entry->attributes = first;
      }
      break;
  }
  Write64(returnStatus, status);
}

SmmCommunicationModel &InstallSmmCommunication(Simulator &sim) {
  SmmCommunicationModel &m = sim.Own<SmmCommunicationModel>(sim);
  m.handle = sim.InstallProtocol(nullptr, EFI_SMM_COMMUNICATION_PROTOCOL_GUID, m.Protocol());
  return m;
}

}  // namespace sim
