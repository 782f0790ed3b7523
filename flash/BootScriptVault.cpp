/*
 * Every operation takes the same path: check the arguments, look up the SMM communication
 * protocol, fill a message on the stack, send it and return the answer left in that same buffer.
 * BeginMessage clears the whole buffer, so a command's own fields must be written after it and
 * before Send. No state is kept between calls: the protocol is looked up each time, so a call made
 * before it is installed does not spoil a later one.
 */
#include "flash/BootScriptVault.h"

#include "firmware/Services.h"
#include "text/Memory.h"

namespace {

// The buffer handed to Communicate: the communicate header, then one message.
struct VaultCommunication {
  EFI_SMM_COMMUNICATE_HEADER Header;
  // Both message types begin with SmmVaultMessageHeader, so Common reaches Command, DataLength and
  // ReturnStatus whichever command is being sent.
  union {
    SmmVaultMessageHeader Common;
    SmmVaultDataMessage Data;
    SmmVaultAttributesMessage Attributes;
  } Message;
};
static_assert(offsetof(VaultCommunication, Message) == 24, "vault communication buffer layout");
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) + sizeof(SmmVaultDataMessage) == 72, "store and restore buffer");
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) + sizeof(SmmVaultAttributesMessage) == 64, "attributes buffer");

EFI_SMM_COMMUNICATION_PROTOCOL *LocateCommunication(void) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  if (EFI_ERROR(
          TheBootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr, (VOID **)&Communication))) {
    return nullptr;
  }
  return Communication;
}

// Fills the communicate header and the message header for a message of
// MessageSize bytes (the message header included).
void BeginMessage(VaultCommunication *Buffer, UINT32 Command, UINT32 MessageSize, const EFI_GUID *Guid) {
  // Clears stack leftovers, also in the 8 bytes of the union that the shorter attributes message
  // does not use.
  MemZero(Buffer, sizeof(*Buffer));
  MemCopy(&Buffer->Header.HeaderGuid, &SmmVaultCommunicateGuid, sizeof(EFI_GUID));
  Buffer->Header.MessageLength = MessageSize;
  Buffer->Message.Common.Command = Command;
  Buffer->Message.Common.DataLength = MessageSize;
  Buffer->Message.Common.ReturnStatus = SmmVaultNoAnswer;
  // The GUID sits at offset 16 of every message.
  MemCopy(&Buffer->Message.Data.Guid, Guid, sizeof(EFI_GUID));
}

// Communicate's own status says only whether the message got through; the
// answer is what the SMM side wrote into ReturnStatus.
EFI_STATUS Send(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, VaultCommunication *Buffer) {
  // DataLength leaves out the communicate header, so its 24 bytes are added: 24 + 48 = 72 for
  // store and restore, 24 + 40 = 64 for attributes.
  UINTN Size = sizeof(EFI_SMM_COMMUNICATE_HEADER) + Buffer->Message.Common.DataLength;
  Communication->Communicate(Communication, Buffer, &Size);
  return (EFI_STATUS)Buffer->Message.Common.ReturnStatus;
}

}  // namespace

EFI_STATUS StoreInSmmVault(const EFI_GUID *Guid, const VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;
  VaultCommunication Message;
  BeginMessage(&Message, SmmVaultStoreCommand, sizeof(SmmVaultDataMessage), Guid);
  // The message carries only the address and the count, not the bytes themselves.
  Message.Message.Data.Buffer = (UINT64)(UINTN)Buffer;
  Message.Message.Data.Length = Length;
  return Send(Communication, &Message);
}

EFI_STATUS RestoreFromSmmVault(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length) {
  // The two NULL tests differ exactly when one pointer is given without the other.
  if (Guid == nullptr || (Buffer == nullptr) != (Length == nullptr)) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;
  VaultCommunication Message;
  BeginMessage(&Message, SmmVaultRestoreCommand, sizeof(SmmVaultDataMessage), Guid);
  Message.Message.Data.Buffer = (UINT64)(UINTN)Buffer;
  Message.Message.Data.Length = Length != nullptr ? *Length : 0;
  EFI_STATUS Status = Send(Communication, &Message);
  // Copied back whatever Status is, so a caller whose buffer was too small can learn the size from
  // *Length.
  if (Length != nullptr) *Length = (UINTN)Message.Message.Data.Length;
  return Status;
}

EFI_STATUS SetSmmVaultEntryAttributes(const EFI_GUID *Guid, UINT64 Attributes) {
  // With a mask of 1, the values 0 and 1 pass, while 2 leaves a bit set and is refused.
  if (Guid == nullptr || (Attributes & ~SmmVaultAttributeMask) != 0) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;
  VaultCommunication Message;
  BeginMessage(&Message, SmmVaultSetAttributesCommand, sizeof(SmmVaultAttributesMessage), Guid);
  Message.Message.Attributes.Attributes = Attributes;
  return Send(Communication, &Message);
}
