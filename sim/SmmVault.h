// SMM communication for the simulator: EFI_SMM_COMMUNICATION_PROTOCOL in the
// boot-services database, and behind the communicate GUID
// 2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0 the SmmVault, a store on the SMM side
// that keeps copies of memory under a GUID.
//
// Communicate records every buffer it is handed, byte for byte, before and
// after the handler ran. It refuses a NULL buffer or a size that does not
// hold the header and its MessageLength (EFI_INVALID_PARAMETER), and a size
// above maxBufferSize (EFI_BAD_BUFFER_SIZE, *CommSize set to the maximum);
// a header GUID without a handler answers EFI_NOT_FOUND. It is logged as
// "SmmCommunication.Communicate <header guid> size=N" and has a fault plan of
// that name (the message is then recorded but not delivered).
//
// The vault reads the message at its offsets (command at 0, DataLength at 4,
// ReturnStatus at 8, GUID at 16, then Buffer and Length, or Attributes, at
// 32 and 40) and writes the command's status into ReturnStatus:
// - 1 store: Buffer and Length must be non-zero; a GUID already held answers
//   EFI_ALREADY_STARTED; the bytes are copied and their address kept.
// - 3 restore: an unknown GUID answers EFI_NOT_FOUND. Buffer 0 restores in
//   place (to the address stored from), which needs attribute bit 0 set
//   (else EFI_ACCESS_DENIED). Otherwise Length is the room at Buffer: too
//   little answers EFI_BUFFER_TOO_SMALL with Length set to what is needed.
//   Length comes back as the bytes restored.
// - 4 set attributes: an unknown GUID answers EFI_NOT_FOUND, bits other than
//   bit 0 EFI_INVALID_PARAMETER.
// A DataLength other than the command's size (48, 48, 40) or beyond the
// message answers EFI_INVALID_PARAMETER, another command EFI_UNSUPPORTED.
// Memory the vault reads or writes must lie inside one live buffer of the
// simulator (pool, pages or SMRAM); else EFI_ACCESS_DENIED and nothing moves.
// Each command has a fault plan ("SmmVault.Store", "SmmVault.Restore",
// "SmmVault.SetAttributes") whose status is answered instead.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/SmmCommunication.h"

namespace sim {

inline constexpr EFI_GUID SmmVaultHandlerGuid = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};

// One Communicate call.
struct CommunicateRecord {
  Bytes sent;         // the buffer as handed in (the size the call gave)
  Bytes answered;     // the same bytes once the handler ran
  bool sizeGiven;     // CommSize was not NULL
  UINTN size;         // *CommSize on entry
  bool delivered;     // a handler saw it
  EFI_STATUS status;  // Communicate's answer
};

// A vault message read back from a record's bytes (after the communicate
// header, at the vault's offsets).
struct VaultMessage {
  EFI_GUID headerGuid;
  UINTN messageLength;
  uint32_t command;
  uint32_t dataLength;
  uint64_t returnStatus;
  EFI_GUID guid;
  uint64_t buffer;  // or, for command 4, Attributes
  uint64_t length;  // 0 for command 4
};
VaultMessage ReadVaultMessage(const Bytes &bytes);

struct VaultEntry {
  EFI_GUID guid;
  Bytes bytes;
  uint64_t storedFrom;
  uint64_t attributes;
};

class SmmCommunicationModel {
 public:
  explicit SmmCommunicationModel(Simulator &sim);
  SmmCommunicationModel(const SmmCommunicationModel &) = delete;
  SmmCommunicationModel &operator=(const SmmCommunicationModel &) = delete;

  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &instance_.protocol; }
  EFI_HANDLE handle = nullptr;

  std::vector<CommunicateRecord> calls;
  // The vault messages among them, read back as sent and as answered.
  std::vector<VaultMessage> SentMessages() const;
  std::vector<VaultMessage> AnsweredMessages() const;

  // false: the vault records each message and writes nothing back, so
  // ReturnStatus (and a restore's Length) stay as sent.
  bool vaultAnswers = true;
  UINTN maxBufferSize = 4096;

  // Entries in the order they were stored.
  std::vector<VaultEntry> entries;
  const VaultEntry *Entry(const EFI_GUID &guid) const;

  // For the EFIAPI member.
  Simulator &sim() { return sim_; }
  static SmmCommunicationModel &Of(const EFI_SMM_COMMUNICATION_PROTOCOL *protocol);
  void Vault(uint8_t *message, UINTN messageLength);

 private:
  bool Reachable(uint64_t address, uint64_t length) const;
  Simulator &sim_;
  struct Instance {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmCommunicationModel *model;
  } instance_;
};

// Installs the protocol on a new handle of the boot database.
SmmCommunicationModel &InstallSmmCommunication(Simulator &sim);

}  // namespace sim
