// The flash device map: a checksummed, hashed table in the platform's flash
// that names every region of the flash part by a region-type GUID, with its
// offset from FlashBase and its size. Other layers never hard-code flash
// addresses: they ask for the n-th region of a type (instance 1 is the first
// in map order), or for a board record, and get an address and a size.
//
// The map is read in place at the address that configuration database token
// FlashMapHeaderToken holds, and never written. Nothing is cached: every call
// reads the token, checks the header and hashes the region it found again.
// Every operation answers EFI_UNSUPPORTED (NULL, 0) once BootServicesEnded.
//
// A map whose EntrySize is below FlashMapEntryMinimumSize (0 included) or
// whose EntriesEnd lies before EntriesStart is refused: every lookup answers
// EFI_NOT_FOUND (NULL, 0). Of any other map only the whole entries between
// EntriesStart and EntriesEnd are read.
#pragma once

#include "uefi/Base.h"
#include "uefi/Hash.h"

// --- Stored layouts (little-endian, no padding) ------------------------------

#pragma pack(push, 1)

typedef struct {
  UINT8 Signature[4];   // "QFDM"
  UINT32 EntriesEnd;    // from the header's first byte to the byte after the last entry
  UINT32 EntriesStart;  // from the header's first byte to the first entry
  UINT32 EntrySize;     // entries lie back to back
  UINT8 HashKind;       // 0: SHA-256; nothing else is supported
  UINT8 Reserved[3];
  UINT64 FlashBase;  // memory address of offset 0 of the flash part
} FlashMapHeader;
static_assert(sizeof(FlashMapHeader) == 28, "flash map header layout");
static_assert(offsetof(FlashMapHeader, EntriesEnd) == 4, "flash map header layout");
static_assert(offsetof(FlashMapHeader, EntriesStart) == 8, "flash map header layout");
static_assert(offsetof(FlashMapHeader, EntrySize) == 12, "flash map header layout");
static_assert(offsetof(FlashMapHeader, HashKind) == 16, "flash map header layout");
static_assert(offsetof(FlashMapHeader, Reserved) == 17, "flash map header layout");
static_assert(offsetof(FlashMapHeader, FlashBase) == 20, "flash map header layout");

// The fixed part of an entry and its SHA-256 digest; an entry may be longer
// (EntrySize), the bytes after the digest are not interpreted.
typedef struct {
  EFI_GUID RegionType;
  UINT8 RegionId[16];  // handed out unchanged; a BoardRecordId for board records
  UINT64 Offset;       // from FlashBase
  UINT64 Size;
  UINT32 Attributes;  // FlashMapNoHashCheck; the other bits are handed out unchanged
  UINT8 Hash[32];     // SHA-256 of the Size bytes at FlashBase + Offset
} FlashMapEntry;
static_assert(sizeof(FlashMapEntry) == 84, "flash map entry layout");
static_assert(offsetof(FlashMapEntry, RegionId) == 16, "flash map entry layout");
static_assert(offsetof(FlashMapEntry, Offset) == 32, "flash map entry layout");
static_assert(offsetof(FlashMapEntry, Size) == 40, "flash map entry layout");
static_assert(offsetof(FlashMapEntry, Attributes) == 48, "flash map entry layout");
static_assert(offsetof(FlashMapEntry, Hash) == 52, "flash map entry layout");

// The RegionId of a board record.
typedef struct {
  UINT16 BoardId;  // 0: a generic record for any board
  UINT16 RecordId;
  UINT16 Flags;  // BoardRecordIgnored
  UINT8 Reserved[10];
} BoardRecordId;
static_assert(sizeof(BoardRecordId) == 16, "board record identity layout");
static_assert(offsetof(BoardRecordId, RecordId) == 2, "board record identity layout");
static_assert(offsetof(BoardRecordId, Flags) == 4, "board record identity layout");

#pragma pack(pop)

inline constexpr UINT8 FlashMapSignature[4] = {'Q', 'F', 'D', 'M'};
inline constexpr UINT32 FlashMapEntryMinimumSize = sizeof(FlashMapEntry);
// Attributes bit 0: the region's hash is not verified.
inline constexpr UINT32 FlashMapNoHashCheck = 0x1;
// BoardRecordId Flags bit 15: the record is ignored.
inline constexpr UINT16 BoardRecordIgnored = 0x8000;

// The region type of board records.
inline constexpr EFI_GUID BoardRecordRegionType = {
    0x773C5374, 0x81D1, 0x4D43, {0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B}};

// --- The platform's BoardIdProtocol --------------------------------------------

inline constexpr EFI_GUID BoardIdProtocolGuid = {
    0x5BE40F57, 0xFA68, 0x4610, {0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65}};
// No arguments, no interface pointer: the platform's board identifier.
typedef UINT16(EFIAPI *BOARD_ID_GET)(VOID);
struct BOARD_ID_PROTOCOL {
  VOID *Member1;  // members counted from 1
  VOID *Member2;
  BOARD_ID_GET GetBoardId;  // member 3
};
static_assert(offsetof(BOARD_ID_PROTOCOL, GetBoardId) == 16, "GetBoardId is member 3");

// --- Lookups -------------------------------------------------------------------
// EFI_HASH_PROTOCOL and BoardIdProtocol are found with LocateProtocolInPhase,
// so in SMM they come from the SMM protocol database.

// (EntriesEnd - EntriesStart) / EntrySize, truncated to 8 bits.
// EFI_NOT_FOUND: no map address, a wrong signature, or a refused map;
// EFI_SECURITY_VIOLATION: the header's bytes do not add up to 0.
EFI_STATUS FlashMapEntryCount(UINT8 *Count);

// The Instance-th entry (from 1) of RegionType, its hash verified unless
// FlashMapNoHashCheck is set. Outputs that are NULL are not written.
// EFI_NOT_FOUND, EFI_SECURITY_VIOLATION as above; EFI_NOT_READY without
// EFI_HASH_PROTOCOL (whether or not the entry needs it); EFI_INVALID_PARAMETER
// for Instance 0; EFI_NOT_FOUND without such an entry; EFI_SECURITY_VIOLATION
// when the hash check fails for any reason.
EFI_STATUS FlashMapFindEntry(const EFI_GUID *RegionType, UINT8 Instance, UINT8 *RegionId, UINT64 *Offset, UINT64 *Size,
                             UINT32 *Attributes);

// Address = FlashBase + Offset of that entry, FlashBase from the header the
// entry was found in. Every failure of FlashMapFindEntry reads EFI_NOT_FOUND
// here.
EFI_STATUS FlashMapGetRegion(const EFI_GUID *RegionType, UINT8 Instance, UINT64 *Address, UINT64 *Size);
VOID *FlashMapRegionAddress(const EFI_GUID *RegionType, UINT8 Instance);  // NULL on any failure
UINT64 FlashMapRegionSize(const EFI_GUID *RegionType, UINT8 Instance);    // 0 on any failure

// The Instance-th usable board record numbered RecordId: first among the
// records of the board that BoardIdProtocol reports, then, when those run
// short, among the generic records (board 0). Records with BoardRecordIgnored
// never count. EFI_SUCCESS or EFI_NOT_FOUND (Instance 0 included).
EFI_STATUS FlashMapGetBoardRecord(UINT16 RecordId, UINT8 Instance, UINT64 *Address, UINT64 *Size);
VOID *FlashMapBoardRecordAddress(UINT16 RecordId, UINT8 Instance);  // NULL on any failure

// Checks the Length bytes at Address against the 32-byte SHA-256 digest
// Expected. EFI_INVALID_PARAMETER: no protocol, no Expected, Address 0;
// EFI_UNSUPPORTED: HashKind not 0, or the protocol's SHA-256 digest is not
// 32 bytes; the protocol's own failures as they came; EFI_OUT_OF_RESOURCES
// without pool for the digest; EFI_SECURITY_VIOLATION on a mismatch.
EFI_STATUS FlashMapVerifyHash(EFI_HASH_PROTOCOL *Hash, UINT8 HashKind, const UINT8 *Expected, UINT64 Address,
                              UINT64 Length);

// FlashBase from the header; 0 without a map address or with a wrong
// signature.
UINT64 FlashMapBase(VOID);
