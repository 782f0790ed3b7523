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

// Model at most 40, "_", serial at most 20, terminator.
constexpr UINTN JoinedCapacity = NVME_IDENTIFY_MODEL_LENGTH + 1 + NVME_IDENTIFY_SERIAL_LENGTH + 1;
static_assert(ATA_IDENTIFY_MODEL_LENGTH + 1 + ATA_IDENTIFY_SERIAL_LENGTH + 1 == JoinedCapacity);

// Bytes of a word that are 0 have their top bit set in the answer; the
// lowest bit set marks the first such byte.
constexpr UINT64 ZeroBytes(UINT64 Word) { return (Word - 0x0101010101010101ULL) & ~Word & 0x8080808080808080ULL; }

constexpr UINT64 EightSpaces = 0x2020202020202020ULL;

// The offset of the first zero byte of Field before End, or End: eight bytes
// at a time, the last few as the word that ends at End (its bytes already
// passed shifted out).
UINTN FirstZeroBefore(const UINT8 *Field, UINTN End) {
  UINTN Offset = 0;
  for (; Offset + 8 <= End; Offset += 8) {
    const UINT64 Zeros = ZeroBytes(LoadUint64(Field + Offset));
    if (Zeros != 0) return Offset + (UINTN)__builtin_ctzll(Zeros) / 8;
  }
  if (Offset == End) return End;
  if (End >= 8) {
    const UINT64 Zeros = ZeroBytes(LoadUint64(Field + End - 8)) >> (8 * (Offset - (End - 8)));
    return Zeros == 0 ? End : Offset + (UINTN)__builtin_ctzll(Zeros) / 8;
  }
  while (Offset < End && Field[Offset] != 0) Offset++;
  return Offset;
}

// Writes the text of a fixed-width field at Out, trimmed of leading and
// trailing spaces (only 0x20), and answers its length: the text ends at the
// field's end or at its first zero byte. The trailing padding is passed from
// the end eight bytes at a time (a zero byte is no space, so this stops at
// the text's end or after it), then the text's end is looked for before it,
// and the text is copied once.
UINTN PutTrimmedField(CHAR8 *Out, const UINT8 *Field, UINTN Length) {
  UINTN End = Length;
  while (End >= 8 && LoadUint64(Field + End - 8) == EightSpaces) End -= 8;
  if (End >= 8) {
    // Not all spaces: its last bytes that are, counted from the top.
    End -= (UINTN)__builtin_clzll(LoadUint64(Field + End - 8) ^ EightSpaces) / 8;
  } else {
    while (End > 0 && Field[End - 1] == ' ') End--;
  }
  const UINTN Zero = FirstZeroBefore(Field, End);
  if (Zero < End) {
    // The text ended before the padding: its own trailing spaces go.
    End = Zero;
    while (End > 0 && Field[End - 1] == ' ') End--;
  }
  UINTN Start = 0;
  while (Start < End && Field[Start] == ' ') Start++;
  MemCopy(Out, Field + Start, End - Start);
  return End - Start;
}

// Buffer receives "<model>_<serial>" of the two fields, each trimmed. With
// room for the longest text it is written in place; else when the whole text
// fits, it is copied in one piece; otherwise the model, "_"
// and the serial are each copied or appended only if they fit whole, as the
// bounded string operations do.
VOID JoinIdentity(CHAR8 *Buffer, UINTN BufferSize, const UINT8 *ModelField, UINTN ModelLength, const UINT8 *SerialField,
                  UINTN SerialLength) {
  const BOOLEAN Bounded = Buffer != nullptr && (AsciiStringLimit == 0 || BufferSize <= AsciiStringLimit);
  if (Bounded && BufferSize >= JoinedCapacity) {
    // Room for the longest text: written in place.
    const UINTN Model = PutTrimmedField(Buffer, ModelField, ModelLength);
    Buffer[Model] = '_';
    const UINTN Serial = PutTrimmedField(Buffer + Model + 1, SerialField, SerialLength);
    Buffer[Model + 1 + Serial] = 0;
    return;
  }
  CHAR8 Joined[JoinedCapacity];
  const UINTN Model = PutTrimmedField(Joined, ModelField, ModelLength);
  const UINTN Serial = PutTrimmedField(Joined + Model + 1, SerialField, SerialLength);
  const UINTN Size = Model + 1 + Serial + 1;
  Joined[Size - 1] = 0;
  if (Bounded && BufferSize >= Size) {
    Joined[Model] = '_';
    MemCopy(Buffer, Joined, Size);
    return;
  }
  Joined[Model] = 0;
  AsciiCopyBounded(Buffer, BufferSize, Joined);
  AsciiAppendBounded(Buffer, BufferSize, "_");
  AsciiAppendBounded(Buffer, BufferSize, Joined + Model + 1);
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
  // The packet, the command and the completion, cleared together.
  struct {
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
    EFI_NVM_EXPRESS_COMMAND Command;
    EFI_NVM_EXPRESS_COMPLETION Completion;
  } Parts;
  MemZero(&Parts, sizeof(Parts));
  Parts.Command.Cdw0 = NVME_ADMIN_IDENTIFY_CMD;
  Parts.Command.Flags = CDW10_VALID;
  Parts.Command.Nsid = Nsid;
  Parts.Command.Cdw10 = Cns;
  Parts.Packet.CommandTimeout = NvmeIdentifyTimeout;
  Parts.Packet.TransferBuffer = Data;
  Parts.Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Parts.Packet.QueueType = NVME_ADMIN_QUEUE;
  Parts.Packet.NvmeCmd = &Parts.Command;
  Parts.Packet.NvmeCompletion = &Parts.Completion;
  return PROFILE_CALL(ProfileNvmePassThru, Protocol->PassThru(Protocol, Nsid, &Parts.Packet, nullptr));
}

EFI_STATUS ReadNvmeIdentity(EFI_HANDLE Handle, CHAR8 *Buffer, UINTN BufferSize) {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = LocateOnPath(Handle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, (VOID **)&Protocol);
  if (EFI_ERROR(Status)) return Status;
  // The first namespace of the controller.
  UINT32 Nsid = 0xFFFFFFFF;
  Status = PROFILE_CALL(ProfileNvmeGetNextNamespace, Protocol->GetNextNamespace(Protocol, &Nsid));
  if (EFI_ERROR(Status)) return Status;

  // Only the first 64 bytes, which hold all that is read below, are cleared:
  // a controller that transfers fewer bytes leaves them zero, and nothing
  // else of the buffer is ever read.
  UINT8 Data[NVME_IDENTIFY_DATA_SIZE];
  constexpr UINTN ReadEnd = NVME_IDENTIFY_MODEL_OFFSET + NVME_IDENTIFY_MODEL_LENGTH;
  static_assert(NVME_IDENTIFY_SERIAL_OFFSET + NVME_IDENTIFY_SERIAL_LENGTH <= ReadEnd && ReadEnd == 64);
  MemZero(Data, ReadEnd);
  Status = NvmeIdentify(Protocol, Nsid, NVME_IDENTIFY_CNS_CONTROLLER, Data);
  // Some controllers take Identify Controller only with namespace ID 0.
  if (EFI_ERROR(Status)) Status = NvmeIdentify(Protocol, 0, NVME_IDENTIFY_CNS_CONTROLLER, Data);
  if (EFI_ERROR(Status)) return Status;

  JoinIdentity(Buffer, BufferSize, Data + NVME_IDENTIFY_MODEL_OFFSET, NVME_IDENTIFY_MODEL_LENGTH,
               Data + NVME_IDENTIFY_SERIAL_OFFSET, NVME_IDENTIFY_SERIAL_LENGTH);
  return Status;
}

EFI_STATUS ReadDriveIdentity(EFI_HANDLE Handle, CHAR8 *Buffer, UINTN BufferSize) {
  // The empty text, as a bounded copy of "" makes it.
  if (Buffer != nullptr && BufferSize != 0 && (AsciiStringLimit == 0 || BufferSize <= AsciiStringLimit)) Buffer[0] = 0;
  EFI_STATUS Status = ReadNvmeIdentity(Handle, Buffer, BufferSize);
  if (!EFI_ERROR(Status)) return Status;

  EFI_DISK_INFO_PROTOCOL *DiskInfo = nullptr;
  Status = LocateOnPath(Handle, &EFI_DISK_INFO_PROTOCOL_GUID, (VOID **)&DiskInfo);
  if (EFI_ERROR(Status)) return Status;

  UINT8 *Identify = (UINT8 *)PoolAlloc(ATA_IDENTIFY_DATA_SIZE);
  if (Identify == nullptr) return EFI_OUT_OF_RESOURCES;
  // Only the bytes read below are cleared (serial to model): a device that
  // transfers fewer bytes leaves them zero.
  static_assert(ATA_IDENTIFY_SERIAL_OFFSET < ATA_IDENTIFY_MODEL_OFFSET);
  constexpr UINTN ReadEnd = ATA_IDENTIFY_MODEL_OFFSET + ATA_IDENTIFY_MODEL_LENGTH;
  MemZero(Identify + ATA_IDENTIFY_SERIAL_OFFSET, ReadEnd - ATA_IDENTIFY_SERIAL_OFFSET);
  UINT32 Size = ATA_IDENTIFY_DATA_SIZE;
  Status = PROFILE_CALL(ProfileDiskInfoIdentify, DiskInfo->Identify(DiskInfo, Identify, &Size));
  if (EFI_ERROR(Status)) {
    PoolFree(Identify);
    return Status;
  }
  // ATA keeps two characters per word, the first in the high byte.
  SwapBytePairs(Identify + ATA_IDENTIFY_SERIAL_OFFSET, ATA_IDENTIFY_SERIAL_LENGTH);
  SwapBytePairs(Identify + ATA_IDENTIFY_MODEL_OFFSET, ATA_IDENTIFY_MODEL_LENGTH);
  JoinIdentity(Buffer, BufferSize, Identify + ATA_IDENTIFY_MODEL_OFFSET, ATA_IDENTIFY_MODEL_LENGTH,
               Identify + ATA_IDENTIFY_SERIAL_OFFSET, ATA_IDENTIFY_SERIAL_LENGTH);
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
