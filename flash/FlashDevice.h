// Flash part identification. The configuration database carries a catalogue
// of the flash parts the platform may be built with, one description per
// token number in four token spaces (services/ConfigDb.h). At start-up the
// catalogue is walked, a FlashDeviceRecord is built for each candidate and
// the hardware is asked whether that part is there: parallel parts by their
// JEDEC identify sequences, SPI parts by their JEDEC ID or, for the generic
// entry, by their SFDP parameters. The first part that answers becomes
// CurrentFlashDevice, and its token is remembered so that the next start
// tries it first.
//
// One record, one set of parallel commands, one SPI geometry and one set of
// raw buffers exist; each candidate overwrites the previous one. Catalogue
// values longer than their raw buffer are copied only up to the buffer's
// size, and a shorter one leaves the rest of the buffer zero.
#pragma once

#include "flash/SpiFlashAccess.h"
#include "uefi/Base.h"

// --- Stored layouts of a catalogue entry ------------------------------------

inline constexpr UINT8 FlashTypeJedecParallel = 0;    // three-address identify sequence
inline constexpr UINT8 FlashTypeIdentifyCommand = 1;  // single-address identify command
inline constexpr UINT8 FlashTypeNeverIdentified = 2;  // accepted, never identified
inline constexpr UINT8 FlashTypeSpi = 3;
// DeviceId of an SPI part whose geometry is read from its SFDP tables.
inline constexpr UINT32 SfdpDeviceId = 0x12345678;

// The entry's FlashDeviceConfig value (16 bytes, little-endian).
#pragma pack(push, 1)
struct FlashDeviceConfig {
  UINT8 Type;  // above 3: the entry is refused
  UINT8 Reserved[3];
  UINT32 DeviceId;
  UINT32 Attributes;
  UINT16 BlockSize;  // in units of 256 bytes
  UINT16 BlockCount;
};
#pragma pack(pop)
static_assert(sizeof(FlashDeviceConfig) == 16, "flash device config layout");
static_assert(offsetof(FlashDeviceConfig, DeviceId) == 4, "flash device config layout");
static_assert(offsetof(FlashDeviceConfig, Attributes) == 8, "flash device config layout");
static_assert(offsetof(FlashDeviceConfig, BlockSize) == 12, "flash device config layout");
static_assert(offsetof(FlashDeviceConfig, BlockCount) == 14, "flash device config layout");

// Byte offsets in the type-specific block of types 0 to 2 (bytes 4-27 used).
inline constexpr UINTN ParallelBlockIdAddress = 4;
inline constexpr UINTN ParallelBlockCommandAddress1 = 12;
inline constexpr UINTN ParallelBlockCommandAddress2 = 20;
inline constexpr UINTN ParallelBlockUsed = 28;
// Byte offsets in the type-specific block of type 3 (bytes 4-39 used).
inline constexpr UINTN SpiBlockHead = 4;  // 12 bytes, copied; the second is the 4 KiB erase opcode
inline constexpr UINTN SpiBlockFlag0 = 16;
inline constexpr UINTN SpiBlockFlag1 = 17;
inline constexpr UINTN SpiBlockFlag2 = 18;
inline constexpr UINTN SpiBlockWriteGranularity = 19;  // 1: program buffer of 64 bytes or more
inline constexpr UINTN SpiBlockIdLength = 20;          // JEDEC ID bytes to read, bits 2-0
inline constexpr UINTN SpiBlockFlag5 = 21;             // bits 2-0
inline constexpr UINTN SpiBlockStatusNonVolatile = 22;
inline constexpr UINTN SpiBlockCopied = 24;  // 4 bytes, copied
inline constexpr UINTN SpiBlockEraseBlockSize = 32;
inline constexpr UINTN SpiBlockTail = 36;  // 4 bytes, copied
inline constexpr UINTN SpiBlockUsed = 40;

// --- In memory ----------------------------------------------------------------

// The raw buffers one candidate is loaded into.
inline constexpr UINTN FlashConfigBufferSize = 16;
inline constexpr UINTN ParallelBlockBufferSize = 32;
inline constexpr UINTN SpiBlockBufferSize = 64;
inline constexpr UINTN FlashTextBufferSize = 32;
struct FlashDeviceDescription {
  UINT8 Config[FlashConfigBufferSize];  // a FlashDeviceConfig
  UINT8 ParallelBlock[ParallelBlockBufferSize];
  UINT8 SpiBlock[SpiBlockBufferSize];
  UINT8 Text1[FlashTextBufferSize];
  UINT8 Text2[FlashTextBufferSize];
};

struct ParallelFlashCommands {
  UINT64 IdAddress;  // the identification word is read here
  UINT64 CommandAddress1;
  UINT64 CommandAddress2;
};
static_assert(sizeof(ParallelFlashCommands) == 24, "parallel flash commands layout");

// SpiFlashGeometry Flags bits.
inline constexpr UINT32 SpiFlagWriteGranularity = 1U << 3;
inline constexpr UINT32 SpiFlagIdLengthShift = 4;  // bits 6-4
inline constexpr UINT32 SpiFlagFlag5Shift = 7;     // bits 9-7
inline constexpr UINT32 SpiFlagStatusNonVolatile = 1U << 10;
inline constexpr UINTN SpiEraseOpcodeIndex = 1;  // in Head

struct SpiFlashGeometry {
  UINT8 Head[12];  // from bytes 4-15 of the block; Head[1] = 4 KiB erase opcode
  UINT32 Flags;
  UINT8 Copied[4];  // from bytes 24-27
  UINT32 DeviceSize;
  UINT32 EraseBlockSize;
  UINT8 Tail[4];  // from bytes 36-39
};
static_assert(sizeof(SpiFlashGeometry) == 32, "SPI flash geometry layout");
static_assert(offsetof(SpiFlashGeometry, Flags) == 12, "SPI flash geometry layout");
static_assert(offsetof(SpiFlashGeometry, Copied) == 16, "SPI flash geometry layout");
static_assert(offsetof(SpiFlashGeometry, DeviceSize) == 20, "SPI flash geometry layout");
static_assert(offsetof(SpiFlashGeometry, EraseBlockSize) == 24, "SPI flash geometry layout");
static_assert(offsetof(SpiFlashGeometry, Tail) == 28, "SPI flash geometry layout");

inline constexpr UINT16 FlashRecordMarker = 0xFFFF;  // the field after BlockCount

#pragma pack(push, 1)
struct FlashDeviceRecord {
  UINT32 Type;
  UINT32 DeviceId;
  UINT32 Attributes;
  UINT8 SizeCode;
  UINT8 Text1[32];  // zero-padded
  UINT8 Text2[32];
  UINT16 BlockSize;  // in 256-byte units
  UINT16 BlockCount;
  UINT16 Marker;    // FlashRecordMarker
  UINT8 NotSet[5];  // not written here
  VOID *Block;      // the ParallelFlashCommands (types 0-2) or the SpiFlashGeometry (type 3)
};
#pragma pack(pop)
static_assert(offsetof(FlashDeviceRecord, SizeCode) == 12, "flash device record layout");
static_assert(offsetof(FlashDeviceRecord, Text1) == 13, "flash device record layout");
static_assert(offsetof(FlashDeviceRecord, Text2) == 45, "flash device record layout");
static_assert(offsetof(FlashDeviceRecord, BlockSize) == 77, "flash device record layout");
static_assert(offsetof(FlashDeviceRecord, BlockCount) == 79, "flash device record layout");
static_assert(offsetof(FlashDeviceRecord, Marker) == 81, "flash device record layout");
static_assert(offsetof(FlashDeviceRecord, Block) == 88, "flash device record layout");
static_assert(sizeof(FlashDeviceRecord) == 96, "flash device record layout");

// The record of the last candidate tried: the identified part, or when none
// answered the last description loaded; NULL if none ever was.
extern FlashDeviceRecord *CurrentFlashDevice;
extern FlashDeviceRecord TheFlashDeviceRecord;
extern ParallelFlashCommands TheParallelFlashCommands;
extern SpiFlashGeometry TheSpiFlashGeometry;
extern FlashDeviceDescription TheFlashDeviceDescription;

// Start-up step 10 and shut-down step 5: CurrentFlashDevice's address
// registered for pointer conversion, and withdrawn.
EFI_STATUS RegisterCurrentFlashDevicePointer(void);
EFI_STATUS UnregisterCurrentFlashDevicePointer(void);

// Start-up step 14: SelectFlashDevice, whatever it finds; EFI_SUCCESS.
EFI_STATUS FlashDeviceStartup(void);
// Walks the catalogue from LastFlashDeviceToken when the database holds the
// token it names (else from the first token), passing over
// LastFlashDeviceToken and the generic entry, for ConfigDbWalkLimit steps
// at most and not past an answer that repeats; then falls back to the
// generic entry; writes the selected token back (when the database holds
// LastFlashDeviceToken). Answers the description of the identified part, or
// NULL.
FlashDeviceDescription *SelectFlashDevice(void);
// Loads, builds and probes the entry *Token; NULL when it is missing (the
// database does not hold its FlashDeviceConfig or its type-specific block),
// refused or does not answer; a text the database does not hold stays
// zero. A FlashDeviceConfig shorter than 16 bytes, or a type-specific block
// shorter than the bytes its type uses (28 for types 0 to 2, 40 for type 3),
// is loaded and recorded but not probed: NULL.
FlashDeviceDescription *LoadFlashDevice(UINTN *Token);
// EFI_INVALID_PARAMETER for a NULL argument, EFI_DEVICE_ERROR for a type
// above 3, else EFI_SUCCESS.
EFI_STATUS BuildFlashDeviceRecord(const FlashDeviceDescription *Description, FlashDeviceRecord *Record);
EFI_STATUS SetCurrentFlashDevice(FlashDeviceRecord *Record);
// EFI_SUCCESS when the part of CurrentFlashDevice answers; EFI_UNSUPPORTED
// when it does not or its type has no probe; EFI_NOT_READY for an SPI part
// without the SPI flash access protocol; the status of a failed SFDP read.
EFI_STATUS ProbeCurrentFlashDevice(void);
EFI_STATUS ProbeJedecParallelFlash(const FlashDeviceRecord *Record);
EFI_STATUS ProbeIdentifyCommandFlash(const FlashDeviceRecord *Record);
EFI_STATUS ProbeSpiFlash(FlashDeviceRecord *Record);
// Geometry from the part's SFDP tables (JEDEC JESD216). Data without the
// "SFDP" signature, or a first table shorter than two double words, leaves
// the geometry as configured and answers EFI_SUCCESS.
EFI_STATUS ReadSfdpGeometry(SPI_FLASH_ACCESS_PROTOCOL *Spi, SpiFlashGeometry *Geometry);
// Device size in bytes -> size code (0x20000 -> 1 ... 0x4000000 -> 10), 0xFF otherwise.
UINT8 FlashSizeCode(UINT32 DeviceSize);
