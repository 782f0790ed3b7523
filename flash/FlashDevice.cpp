#include "flash/FlashDevice.h"

#include "diag/PostCode.h"
#include "firmware/DriverState.h"
#include "flash/SpiRegionMap.h"
#include "services/ConfigDb.h"
#include "services/PointerConversion.h"
#include "services/RegisterAccess.h"
#include "text/Memory.h"

DRIVER_GLOBAL FlashDeviceRecord *CurrentFlashDevice;
DRIVER_GLOBAL FlashDeviceRecord TheFlashDeviceRecord;
DRIVER_GLOBAL ParallelFlashCommands TheParallelFlashCommands;
DRIVER_GLOBAL SpiFlashGeometry TheSpiFlashGeometry;
DRIVER_GLOBAL FlashDeviceDescription TheFlashDeviceDescription;

namespace {

constexpr UINT32 SfdpSignature = 0x50444653;  // "SFDP"
constexpr UINTN SfdpHeaderSize = 16;          // SFDP header and the first parameter header
constexpr UINT8 SfdpTableDwordsRead = 9;
constexpr UINT32 SfdpEraseBlockSize = 4096;
constexpr UINT8 PostCodeSpiProbe = 0x41;

// Copies a catalogue value into its raw buffer: at most the buffer's size,
// the rest of the buffer zero.
void CopyValue(UINT8 *Buffer, UINTN BufferSize, const VOID *Value, UINTN Size) {
  MemZero(Buffer, BufferSize);
  if (Value != nullptr) MemCopy(Buffer, Value, Size < BufferSize ? Size : BufferSize);
}

// The walk's next catalogue entry, passing over the two tokens that are not
// one (LastFlashDeviceToken, and the generic entry, which is tried last);
// Walk->Token 0 at the walk's end.
VOID NextCandidate(ConfigDbWalk *Walk) {
  while (ConfigDbWalkNext(Walk) && (Walk->Token == LastFlashDeviceToken || Walk->Token == SfdpDeviceToken)) {
  }
}

// Masking before the shift keeps stray high bits out of the neighbouring flags: a byte 0xFB with
// mask 7 and shift 4 gives 0x30.
UINT32 Flag(const UINT8 *Block, UINTN Offset, UINT32 Mask, UINT32 Shift) {
  return (UINT32)(Block[Offset] & Mask) << Shift;
}

// One byte store to memory-mapped flash, kept in program order.
void FlashStore(UINT64 Address, UINT8 Value) { MmioStore8(Address, Value); }

}  // namespace

// The variable's address is registered, not the record's, so one registration covers whatever
// SetCurrentFlashDevice stores later.
EFI_STATUS RegisterCurrentFlashDevicePointer(void) { return RegisterConvertedPointer((VOID **)&CurrentFlashDevice); }

EFI_STATUS UnregisterCurrentFlashDevicePointer(void) {
  return UnregisterConvertedPointer((VOID **)&CurrentFlashDevice);
}

UINT8 FlashSizeCode(UINT32 DeviceSize) {
  // Doubling from 128 KiB, exact matches only: 0x80000 is reached at code 3, while 0x30000 falls
  // between codes 1 and 2 and ends as 0xFF.
  UINT32 Size = 0x20000;
  for (UINT8 Code = 1; Code <= 10; Code++, Size <<= 1) {
    if (DeviceSize == Size) return Code;
  }
  return 0xFF;
}

// The common fields are written before the type is judged, so a type above 3 leaves them changed,
// with Block untouched, although EFI_DEVICE_ERROR is returned.
EFI_STATUS BuildFlashDeviceRecord(const FlashDeviceDescription *Description, FlashDeviceRecord *Record) {
  if (Description == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8 *Config = Description->Config;
  UINT8 Type = Config[0];
  Record->Type = Type;
  Record->DeviceId = LoadUint32(Config + offsetof(FlashDeviceConfig, DeviceId));
  Record->Attributes = LoadUint32(Config + offsetof(FlashDeviceConfig, Attributes));
  Record->BlockSize = LoadUint16(Config + offsetof(FlashDeviceConfig, BlockSize));
  Record->BlockCount = LoadUint16(Config + offsetof(FlashDeviceConfig, BlockCount));
  Record->Marker = FlashRecordMarker;
  MemCopy(Record->Text1, Description->Text1, sizeof(Record->Text1));
  MemCopy(Record->Text2, Description->Text2, sizeof(Record->Text2));
  // BlockSize counts 256-byte units: 0x100 x 8 x 256 = 0x80000, size code 3. The cast keeps the
  // product of two 16-bit values out of signed int.
  UINT32 Size = (UINT32)Record->BlockSize * Record->BlockCount * 256;
  Record->SizeCode = FlashSizeCode(Size);

  if (Type <= FlashTypeNeverIdentified) {
    const UINT8 *Block = Description->ParallelBlock;
    TheParallelFlashCommands.IdAddress = LoadUint64(Block + ParallelBlockIdAddress);
    TheParallelFlashCommands.CommandAddress1 = LoadUint64(Block + ParallelBlockCommandAddress1);
    TheParallelFlashCommands.CommandAddress2 = LoadUint64(Block + ParallelBlockCommandAddress2);
    Record->Block = &TheParallelFlashCommands;
    return EFI_SUCCESS;
  }
  if (Type == FlashTypeSpi) {
    const UINT8 *Block = Description->SpiBlock;
    SpiFlashGeometry *Geometry = &TheSpiFlashGeometry;
    MemCopy(Geometry->Head, Block + SpiBlockHead, sizeof(Geometry->Head));
    Geometry->Flags = Flag(Block, SpiBlockFlag0, 1, 0) | Flag(Block, SpiBlockFlag1, 1, 1) |
                      Flag(Block, SpiBlockFlag2, 1, 2) | Flag(Block, SpiBlockWriteGranularity, 1, 3) |
                      Flag(Block, SpiBlockIdLength, 7, SpiFlagIdLengthShift) |
                      Flag(Block, SpiBlockFlag5, 7, SpiFlagFlag5Shift) | Flag(Block, SpiBlockStatusNonVolatile, 1, 10);
    MemCopy(Geometry->Copied, Block + SpiBlockCopied, sizeof(Geometry->Copied));
    Geometry->DeviceSize = Size;
    Geometry->EraseBlockSize = LoadUint32(Block + SpiBlockEraseBlockSize);
    MemCopy(Geometry->Tail, Block + SpiBlockTail, sizeof(Geometry->Tail));
    Record->Block = Geometry;
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS SetCurrentFlashDevice(FlashDeviceRecord *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  CurrentFlashDevice = Record;
  return EFI_SUCCESS;
}

EFI_STATUS ProbeJedecParallelFlash(const FlashDeviceRecord *Record) {
  const ParallelFlashCommands *Commands = (const ParallelFlashCommands *)Record->Block;
  // The order is fixed: 0xAA and 0x55 unlock the command, 0x90 makes the part return its ID, and
  // 0xF0 puts it back to reading its array. The reset comes before the comparison so that a
  // mismatch cannot skip it.
  FlashStore(Commands->CommandAddress1, 0xAA);
  FlashStore(Commands->CommandAddress2, 0x55);
  FlashStore(Commands->CommandAddress1, 0x90);
  UINT16 Id = MmioLoad16(Commands->IdAddress);
  FlashStore(Commands->CommandAddress1, 0xF0);
  return Id == (UINT16)Record->DeviceId ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS ProbeIdentifyCommandFlash(const FlashDeviceRecord *Record) {
  const ParallelFlashCommands *Commands = (const ParallelFlashCommands *)Record->Block;
  FlashStore(Commands->IdAddress, 0x90);
  UINT16 Id = MmioLoad16(Commands->IdAddress);
  // Back to array reads before returning; otherwise later reads of the flash would return
  // identification data.
  FlashStore(Commands->IdAddress, 0xFF);
  return Id == (UINT16)Record->DeviceId ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS ReadSfdpGeometry(SPI_FLASH_ACCESS_PROTOCOL *Spi, SpiFlashGeometry *Geometry) {
  UINT8 Header[SfdpHeaderSize];
  EFI_STATUS Status = Spi->ReadSfdp(Spi, 0, 0, SfdpHeaderSize, Header);
  if (EFI_ERROR(Status)) return Status;
  if (LoadUint32(Header) != SfdpSignature) return EFI_SUCCESS;
  UINT8 Length = Header[11];  // first parameter table, in double words
  // The density read below sits in the table's bytes 4 to 7, so two double words are the least
  // that will do.
  if (Length < 2) return EFI_SUCCESS;

  UINT8 Table[SfdpTableDwordsRead * 4];
  UINT32 Pointer = (UINT32)Header[12] | (UINT32)Header[13] << 8 | (UINT32)Header[14] << 16;
  // Capped to the 36 bytes of Table: a length of 16 reads 36 bytes, a length of 2 reads 8.
  UINT32 Count = (Length < SfdpTableDwordsRead ? Length : SfdpTableDwordsRead) * 4U;
  Status = Spi->ReadSfdp(Spi, 0, Pointer, Count, Table);
  if (EFI_ERROR(Status)) return Status;

  // Done before the checks, so a refused part has lost these two bits as well.
  Geometry->Flags &= ~0x3U;
  if ((Table[0] & 0x3) != 0x1) return EFI_UNSUPPORTED;  // no uniform 4 KiB erase
  if (Table[1] == 0xFF) return EFI_UNSUPPORTED;
  Geometry->EraseBlockSize = SfdpEraseBlockSize;
  Geometry->Head[SpiEraseOpcodeIndex] = Table[1];
  // The table overrides the configured bits, with opposite senses: 0xE5 has bit 2 set and bit 3
  // clear, so both flags end up set.
  Geometry->Flags &= ~(SpiFlagWriteGranularity | SpiFlagStatusNonVolatile);
  if (Table[0] & 0x4) Geometry->Flags |= SpiFlagWriteGranularity;
  if (!(Table[0] & 0x8)) Geometry->Flags |= SpiFlagStatusNonVolatile;

  UINT32 Density = LoadUint32(Table + 4);
  if (Density & 0x80000000U) {
    // 2^N bits. Byte counts beyond 32 bits (N above 34) and below one byte
    // (N below 3) have no DeviceSize.
    UINT32 N = Density & 0x7FFFFFFFU;
    if (N < 3 || N > 34) return EFI_UNSUPPORTED;
    Geometry->DeviceSize = (UINT32)(1ULL << (N - 3));
  } else {
    // The field holds the number of bits minus one: 0x00FFFFFF + 1 = 0x1000000 bits, or 0x200000
    // bytes. Bit 31 is clear here, so the addition cannot wrap.
    Geometry->DeviceSize = (Density + 1) / 8;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProbeSpiFlash(FlashDeviceRecord *Record) {
  if (PostCodeOptionEnabled()) PostCodeWrite(PostCodeSpiProbe);
  SPI_FLASH_ACCESS_PROTOCOL *Spi = SpiRegionMap.SpiFlashAccess;
  if (Spi == nullptr) return EFI_NOT_READY;
  SpiFlashGeometry *Geometry = (SpiFlashGeometry *)Record->Block;

  if (Record->DeviceId != SfdpDeviceId) {
    // Up to seven ID bytes may be asked for; only the first four are compared.
    UINT64 Id = 0;
    // The 3-bit mask keeps the count at seven or less, within the eight bytes of Id. Bytes not
    // read stay 0, so EF 40 18 compares as 0x001840EF.
    Spi->ReadJedecId(Spi, 0, (Geometry->Flags >> SpiFlagIdLengthShift) & 0x7, (UINT8 *)&Id);
    return (UINT32)Id == Record->DeviceId ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }

  EFI_STATUS Status = ReadSfdpGeometry(Spi, Geometry);
  if (EFI_ERROR(Status)) return Status;
  // Guards the division below. ReadSfdpGeometry also succeeds when it keeps the configured
  // geometry, whose erase size may be 0.
  if (Geometry->EraseBlockSize == 0) return EFI_UNSUPPORTED;
  Record->SizeCode = FlashSizeCode(Geometry->DeviceSize);
  Record->BlockSize = (UINT16)(Geometry->EraseBlockSize / 256);
  Record->BlockCount = (UINT16)(Geometry->DeviceSize / Geometry->EraseBlockSize);
  return EFI_SUCCESS;
}

EFI_STATUS ProbeCurrentFlashDevice(void) {
  FlashDeviceRecord *Record = CurrentFlashDevice;
  if (Record == nullptr) return EFI_UNSUPPORTED;
  switch (Record->Type) {
    case FlashTypeJedecParallel:
      return ProbeJedecParallelFlash(Record);
    case FlashTypeIdentifyCommand:
      return ProbeIdentifyCommandFlash(Record);
    case FlashTypeSpi:
      return ProbeSpiFlash(Record);
    // FlashTypeNeverIdentified ends here, without any bus access.
    default:
      return EFI_UNSUPPORTED;
  }
}

FlashDeviceDescription *LoadFlashDevice(UINTN *Token) {
  FlashDeviceDescription *Description = &TheFlashDeviceDescription;
  UINTN Number = *Token;

  UINTN Size = ConfigDbGetSize(&FlashDeviceTokenSpace, Number);
  const VOID *Value = ConfigDbGetPointer(&FlashDeviceTokenSpace, Number);
  // Returning here leaves the previous candidate's record current, since the new one is built
  // further down.
  if (Value == nullptr) return nullptr;
  CopyValue(Description->Config, sizeof(Description->Config), Value, Size);
  // A value shorter than its stored layout (a size the database could not
  // tell reads as 0) describes no part: the zeros in place of its missing
  // bytes would make the probe store to and read from address 0 and its
  // neighbours. It is copied and recorded like any other, and not probed.
  BOOLEAN Whole = Size >= sizeof(FlashDeviceConfig);
  UINT8 Type = Description->Config[0];
  // Must precede the buffer choice below, which treats types other than FlashTypeSpi as parallel.
  if (Type > FlashTypeSpi) return nullptr;

  UINT8 *Block = Type == FlashTypeSpi ? Description->SpiBlock : Description->ParallelBlock;
  UINTN BlockSize = Type == FlashTypeSpi ? sizeof(Description->SpiBlock) : sizeof(Description->ParallelBlock);
  Size = ConfigDbGetSize(&FlashDeviceTypeBlockTokenSpace, Number);
  Value = ConfigDbGetPointer(&FlashDeviceTypeBlockTokenSpace, Number);
  if (Value == nullptr) return nullptr;
  CopyValue(Block, BlockSize, Value, Size);
  Whole = Whole && Size >= (Type == FlashTypeSpi ? SpiBlockUsed : ParallelBlockUsed);

  Size = ConfigDbGetSize(&FlashDeviceFirstTextTokenSpace, Number);
  CopyValue(Description->Text1, sizeof(Description->Text1), ConfigDbGetPointer(&FlashDeviceFirstTextTokenSpace, Number),
            Size);
  Size = ConfigDbGetSize(&FlashDeviceSecondTextTokenSpace, Number);
  CopyValue(Description->Text2, sizeof(Description->Text2),
            ConfigDbGetPointer(&FlashDeviceSecondTextTokenSpace, Number), Size);

  // Neither result needs checking: the arguments are not null and the type is at most 3.
  BuildFlashDeviceRecord(Description, &TheFlashDeviceRecord);
  SetCurrentFlashDevice(&TheFlashDeviceRecord);
  // Whole is tested first so that a short entry causes no hardware access.
  if (!Whole || ProbeCurrentFlashDevice() != EFI_SUCCESS) return nullptr;
  return Description;
}

FlashDeviceDescription *SelectFlashDevice(void) {
  // The remembered entry first, and the walk goes on from there; a
  // remembered token the database does not hold (or none) starts the walk at
  // the first token. The walk ends after ConfigDbWalkLimit steps at most.
  UINTN Remembered = ConfigDbGet32(&FlashDeviceTokenSpace, LastFlashDeviceToken);
  ConfigDbWalk Walk;
  Walk.Space = &FlashDeviceTokenSpace;
  Walk.Token = ConfigDbHolds(&FlashDeviceTokenSpace, Remembered) ? Remembered : 0;
  Walk.Steps = 0;
  if (Walk.Token == 0) NextCandidate(&Walk);
  FlashDeviceDescription *Description = nullptr;
  while (Walk.Token != 0) {
    Description = LoadFlashDevice(&Walk.Token);
    if (Description != nullptr) break;
    NextCandidate(&Walk);
  }
  UINTN Token = Walk.Token;
  if (Description == nullptr) {
    Token = SfdpDeviceToken;
    Description = LoadFlashDevice(&Token);
  }
  ConfigDbSet32(&FlashDeviceTokenSpace, LastFlashDeviceToken, (UINT32)Token);
  return Description;
}

EFI_STATUS FlashDeviceStartup(void) {
  SelectFlashDevice();
  return EFI_SUCCESS;
}
