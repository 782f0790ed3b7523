/*
 * Tries two routes in turn to name the drive behind a handle: an NVMe Identify command through the
 * pass-thru protocol, then the DiskInfo protocol when any step of the first fails. Both find their
 * protocol along the handle's device path, cut fixed-width fields out of the raw data, trim them
 * and join them last, so a failed route leaves no partial text. ATA text also has its byte pairs
 * swapped before trimming. The NVMe route works on the stack, while the ATA route uses pool
 * buffers and frees them on every exit.
 */
#include "bootalert/DriveIdentity.h"

#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "profile/Stamp.h"
#include "text/Memory.h"
#include "text/Strings.h"
#include "uefi/Guids.h"

namespace {

// Half a second, in the pass-thru protocol's units of 100 ns.
constexpr UINT64 NvmeIdentifyTimeout = 5000000;

// Copies Length bytes of a fixed-width field into Text (Length + 1 bytes) and
// terminates it; a zero byte inside the field ends the text early.
VOID TakeField(CHAR8 *Text, const UINT8 *Field, UINTN Length) {
  MemCopy(Text, Field, Length);
  Text[Length] = 0;
}

VOID JoinIdentity(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Model, const CHAR8 *Serial) {
  AsciiCopyBounded(Buffer, BufferSize, Model);
  AsciiAppendBounded(Buffer, BufferSize, "_");
  AsciiAppendBounded(Buffer, BufferSize, Serial);
}

EFI_STATUS DevicePathProtocolOf(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **Path) {
  return TheBootServices->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)Path);
}

// The protocol on the device nearest to Handle's device path that carries it.
EFI_STATUS LocateOnPath(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = DevicePathProtocolOf(Handle, &Path);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Device = nullptr;
  // LocateDevicePath moves Path on to the unmatched remainder, which is why it gets the local
  // pointer; only Device is used afterwards.
  Status = TheBootServices->LocateDevicePath(Protocol, &Path, &Device);
  if (EFI_ERROR(Status)) return Status;
  return TheBootServices->HandleProtocol(Device, Protocol, Interface);
}

}  // namespace

EFI_STATUS NvmeIdentify(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol, UINT32 Nsid, UINT32 Cns, VOID *Data) {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  MemZero(&Packet, sizeof(Packet));
  MemZero(&Command, sizeof(Command));
  MemZero(&Completion, sizeof(Completion));
  Command.Cdw0 = NVME_ADMIN_IDENTIFY_CMD;
  // Marks Cdw10 as filled in; the CNS value travels there and would otherwise not be declared
  // valid to the driver.
  Command.Flags = CDW10_VALID;
  Command.Nsid = Nsid;
  Command.Cdw10 = Cns;
  Packet.CommandTimeout = NvmeIdentifyTimeout;
  Packet.TransferBuffer = Data;
  Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  // The null event makes the call blocking, so the stack-based packet, command and completion stay
  // alive until the command ends.
  return PROFILE_CALL(ProfileNvmePassThru, Protocol->PassThru(Protocol, Nsid, &Packet, nullptr));
}

EFI_STATUS ReadNvmeIdentity(EFI_HANDLE Handle, CHAR8 *Buffer, UINTN BufferSize) {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = LocateOnPath(Handle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, (VOID **)&Protocol);
  if (EFI_ERROR(Status)) return Status;
  // The first namespace of the controller.
  UINT32 Nsid = 0xFFFFFFFF;
  // A controller without namespaces ends here with an error, before any Identify is sent.
  Status = PROFILE_CALL(ProfileNvmeGetNextNamespace, Protocol->GetNextNamespace(Protocol, &Nsid));
  if (EFI_ERROR(Status)) return Status;

  UINT8 Data[NVME_IDENTIFY_DATA_SIZE];
  MemZero(Data, sizeof(Data));
  Status = NvmeIdentify(Protocol, Nsid, NVME_IDENTIFY_CNS_CONTROLLER, Data);
  // Some controllers take Identify Controller only with namespace ID 0.
  if (EFI_ERROR(Status)) Status = NvmeIdentify(Protocol, 0, NVME_IDENTIFY_CNS_CONTROLLER, Data);
  if (EFI_ERROR(Status)) return Status;

  CHAR8 Serial[NVME_IDENTIFY_SERIAL_LENGTH + 1];
  CHAR8 Model[NVME_IDENTIFY_MODEL_LENGTH + 1];
  TakeField(Serial, Data + NVME_IDENTIFY_SERIAL_OFFSET, NVME_IDENTIFY_SERIAL_LENGTH);
  TakeField(Model, Data + NVME_IDENTIFY_MODEL_OFFSET, NVME_IDENTIFY_MODEL_LENGTH);
  TrimSpaces(Serial);
  TrimSpaces(Model);
  JoinIdentity(Buffer, BufferSize, Model, Serial);
  return Status;
}

EFI_STATUS ReadDriveIdentity(EFI_HANDLE Handle, CHAR8 *Buffer, UINTN BufferSize) {
  // Cleared first, because the error returns below do not touch Buffer again.
  AsciiCopyBounded(Buffer, BufferSize, "");
  EFI_STATUS Status = ReadNvmeIdentity(Handle, Buffer, BufferSize);
  // The NVMe error is dropped here: from now on the caller sees only the status of the DiskInfo
  // route.
  if (!EFI_ERROR(Status)) return Status;

  EFI_DISK_INFO_PROTOCOL *DiskInfo = nullptr;
  Status = LocateOnPath(Handle, &EFI_DISK_INFO_PROTOCOL_GUID, (VOID **)&DiskInfo);
  if (EFI_ERROR(Status)) return Status;

  UINT8 *Identify = (UINT8 *)PoolAlloc(ATA_IDENTIFY_DATA_SIZE);
  if (Identify == nullptr) return EFI_OUT_OF_RESOURCES;
  MemFill(Identify, ATA_IDENTIFY_DATA_SIZE, 0);
  UINT32 Size = ATA_IDENTIFY_DATA_SIZE;
  Status = PROFILE_CALL(ProfileDiskInfoIdentify, DiskInfo->Identify(DiskInfo, Identify, &Size));
  if (EFI_ERROR(Status)) {
    PoolFree(Identify);
    return Status;
  }
  CHAR8 *Serial = (CHAR8 *)PoolAllocZero(ATA_IDENTIFY_SERIAL_LENGTH + 1);
  if (Serial == nullptr) {
    PoolFree(Identify);
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR8 *Model = (CHAR8 *)PoolAllocZero(ATA_IDENTIFY_MODEL_LENGTH + 1);
  if (Model == nullptr) {
    PoolFree(Serial);
    PoolFree(Identify);
    return EFI_OUT_OF_RESOURCES;
  }
  // ATA keeps two characters per word, the first in the high byte.
  MemCopy(Serial, Identify + ATA_IDENTIFY_SERIAL_OFFSET, ATA_IDENTIFY_SERIAL_LENGTH);
  // Swapping has to come before trimming: "S" padded with spaces is stored as " S" and more
  // spaces, so trimming first would drop that space and shift every later pair by one.
  SwapBytePairs((UINT8 *)Serial, ATA_IDENTIFY_SERIAL_LENGTH);
  Serial[ATA_IDENTIFY_SERIAL_LENGTH] = 0;
  TrimSpaces(Serial);
  MemCopy(Model, Identify + ATA_IDENTIFY_MODEL_OFFSET, ATA_IDENTIFY_MODEL_LENGTH);
  SwapBytePairs((UINT8 *)Model, ATA_IDENTIFY_MODEL_LENGTH);
  Model[ATA_IDENTIFY_MODEL_LENGTH] = 0;
  TrimSpaces(Model);
  JoinIdentity(Buffer, BufferSize, Model, Serial);
  PoolFree(Model);
  PoolFree(Serial);
  PoolFree(Identify);
  return EFI_SUCCESS;
}

VOID SwapBytePairs(UINT8 *Data, UINT16 Length) {
  // Written as Index + 1 < Length because Length - 1 would wrap for a zero length; an odd last
  // byte stays in place.
  for (UINTN Index = 0; Index + 1 < Length; Index += 2) {
    UINT8 First = Data[Index];
    Data[Index] = Data[Index + 1];
    Data[Index + 1] = First;
  }
}

VOID TrimSpaces(CHAR8 *Text) {
  if (Text[0] == ' ') {
    UINTN Leading = 0;
    while (Text[Leading] == ' ') Leading++;
    // For "  a b  " Leading is 2 and Rest is 5, giving "a b  " before the tail is cut. Text of
    // spaces alone gives Rest 0 and becomes empty.
    UINTN Rest = AsciiLength(Text) - Leading;
    MemCopy(Text, Text + Leading, Rest);
    Text[Rest] = 0;
  }
  // An empty text must leave here, since its length minus one would wrap around.
  if (Text[0] == 0) return;
  UINTN Last = AsciiLength(Text) - 1;
  while (Last > 0 && Text[Last] == ' ') Last--;
  Text[Last + 1] = 0;
}
