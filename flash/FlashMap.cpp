#include "flash/FlashMap.h"

#include "firmware/Pool.h"
#include "services/ConfigDb.h"
#include "services/MemorySpace.h"
#include "services/SmmAwareness.h"
#include "text/Memory.h"

namespace {

// The header the configuration database points at, when its bytes can be
// memory and its signature matches; NULL otherwise (an address that cannot
// be memory counts as none).
const FlashMapHeader *MapAddress(VOID) {
  UINT64 Address = ConfigDbGet64(&FlashMapTokenSpace, FlashMapHeaderToken);
  // 0, what a database without the token answers, is refused here without
  // asking the memory space map.
  if (Address == 0 || !RangeIsMemory(Address, sizeof(FlashMapHeader))) return nullptr;
  const FlashMapHeader *Map = (const FlashMapHeader *)(UINTN)Address;
  if (MemCompare(Map->Signature, FlashMapSignature, sizeof(FlashMapSignature)) != 0) return nullptr;
  return Map;
}

// The map, its header checked: signature, checksum, and a geometry the walk
// can follow (whole entries that hold at least the fixed part and a SHA-256
// digest, an end that does not lie before the start, entries that can be
// memory up to that end).
EFI_STATUS OpenMap(const FlashMapHeader **Found) {
  const FlashMapHeader *Map = MapAddress();
  if (Map == nullptr) return EFI_NOT_FOUND;
  const UINT8 *Bytes = (const UINT8 *)Map;
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < sizeof(FlashMapHeader); Index++) Sum = (UINT8)(Sum + Bytes[Index]);
  if (Sum != 0) return EFI_SECURITY_VIOLATION;
  if (Map->EntrySize < FlashMapEntryMinimumSize || Map->EntriesEnd < Map->EntriesStart) return EFI_NOT_FOUND;
  if (!RangeIsMemory((UINT64)(UINTN)Map, Map->EntriesEnd)) return EFI_NOT_FOUND;
  *Found = Map;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FlashMapEntryCount(UINT8 *Count) {
  if (BootServicesEnded) return EFI_UNSUPPORTED;
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  const FlashMapHeader *Map = nullptr;
  EFI_STATUS Status = OpenMap(&Map);
  if (EFI_ERROR(Status)) return Status;
  *Count = (UINT8)((Map->EntriesEnd - Map->EntriesStart) / Map->EntrySize);
  return EFI_SUCCESS;
}

EFI_STATUS FlashMapVerifyHash(EFI_HASH_PROTOCOL *Hash, UINT8 HashKind, const UINT8 *Expected, UINT64 Address,
                              UINT64 Length) {
  if (BootServicesEnded) return EFI_UNSUPPORTED;
  if (Hash == nullptr || Expected == nullptr || Address == 0) return EFI_INVALID_PARAMETER;
  if (HashKind != 0) return EFI_UNSUPPORTED;
  UINTN HashSize = 0;
  EFI_STATUS Status = Hash->GetHashSize(Hash, &EFI_HASH_ALGORITHM_SHA256_GUID, &HashSize);
  if (EFI_ERROR(Status)) return Status;
  // The map holds 32-byte digests: a protocol that reports another size
  // would have the comparison read past the entry's digest, or (size 0)
  // accept any region unchecked.
  if (HashSize != EFI_SHA256_HASH_SIZE) return EFI_UNSUPPORTED;
  UINT8 *Digest = (UINT8 *)PoolAlloc(HashSize);
  if (Digest == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HASH_OUTPUT Output;
  Output.Digest = Digest;
  Status = Hash->Hash(Hash, &EFI_HASH_ALGORITHM_SHA256_GUID, FALSE, (const UINT8 *)(UINTN)Address, Length, &Output);
  if (!EFI_ERROR(Status)) {
    Status = MemCompare(Digest, Expected, HashSize) == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  }
  PoolFree(Digest);
  return Status;
}

namespace {

// FlashMapFindEntry, also answering the FlashBase of the map the entry came
// from: the base whose bytes the hash check read. A second read of the map's
// address could fail, or find another map, and give an address that names
// nothing.
EFI_STATUS FindEntry(const EFI_GUID *RegionType, UINT8 Instance, UINT8 *RegionId, UINT64 *Offset, UINT64 *Size,
                     UINT32 *Attributes, UINT64 *FlashBase) {
  if (BootServicesEnded) return EFI_UNSUPPORTED;
  if (RegionType == nullptr) return EFI_INVALID_PARAMETER;
  const FlashMapHeader *Map = nullptr;
  EFI_STATUS Status = OpenMap(&Map);
  if (EFI_ERROR(Status)) return Status;
  // Required for every lookup, also when the entry turns out to need no check.
  EFI_HASH_PROTOCOL *Hash = nullptr;
  if (EFI_ERROR(LocateProtocolInPhase(&EFI_HASH_PROTOCOL_GUID, (VOID **)&Hash))) return EFI_NOT_READY;
  if (Instance == 0) return EFI_INVALID_PARAMETER;

  // Only whole entries before EntriesEnd: a partial entry at the end is not
  // part of the map.
  const UINT8 *Bytes = (const UINT8 *)Map;
  const FlashMapEntry *Found = nullptr;
  UINT8 Matches = 0;
  for (UINT32 At = Map->EntriesStart; Map->EntriesEnd - At >= Map->EntrySize; At += Map->EntrySize) {
    const FlashMapEntry *Entry = (const FlashMapEntry *)(Bytes + At);
    if (MemCompare(&Entry->RegionType, RegionType, sizeof(EFI_GUID)) != 0) continue;
    Matches = (UINT8)(Matches + 1);
    if (Matches == Instance) {
      Found = Entry;
      break;
    }
  }
  if (Found == nullptr) return EFI_NOT_FOUND;

  if ((Found->Attributes & FlashMapNoHashCheck) == 0) {
    if (EFI_ERROR(FlashMapVerifyHash(Hash, Map->HashKind, Found->Hash, Map->FlashBase + Found->Offset, Found->Size))) {
      return EFI_SECURITY_VIOLATION;
    }
  }
  if (RegionId != nullptr) MemCopy(RegionId, Found->RegionId, sizeof(Found->RegionId));
  if (Offset != nullptr) *Offset = Found->Offset;
  if (Size != nullptr) *Size = Found->Size;
  if (Attributes != nullptr) *Attributes = Found->Attributes;
  if (FlashBase != nullptr) *FlashBase = Map->FlashBase;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FlashMapFindEntry(const EFI_GUID *RegionType, UINT8 Instance, UINT8 *RegionId, UINT64 *Offset, UINT64 *Size,
                             UINT32 *Attributes) {
  return FindEntry(RegionType, Instance, RegionId, Offset, Size, Attributes, nullptr);
}

UINT64 FlashMapBase(VOID) {
  if (BootServicesEnded) return 0;
  const FlashMapHeader *Map = MapAddress();
  return Map == nullptr ? 0 : Map->FlashBase;
}

EFI_STATUS FlashMapGetRegion(const EFI_GUID *RegionType, UINT8 Instance, UINT64 *Address, UINT64 *Size) {
  if (BootServicesEnded) return EFI_UNSUPPORTED;
  UINT64 Offset = 0, Length = 0, Base = 0;
  if (EFI_ERROR(FindEntry(RegionType, Instance, nullptr, &Offset, &Length, nullptr, &Base))) return EFI_NOT_FOUND;
  if (Address != nullptr) *Address = Base + Offset;
  if (Size != nullptr) *Size = Length;
  return EFI_SUCCESS;
}

VOID *FlashMapRegionAddress(const EFI_GUID *RegionType, UINT8 Instance) {
  UINT64 Address = 0;
  if (EFI_ERROR(FlashMapGetRegion(RegionType, Instance, &Address, nullptr))) return nullptr;
  return (VOID *)(UINTN)Address;
}

UINT64 FlashMapRegionSize(const EFI_GUID *RegionType, UINT8 Instance) {
  UINT64 Size = 0;
  if (EFI_ERROR(FlashMapGetRegion(RegionType, Instance, nullptr, &Size))) return 0;
  return Size;
}

EFI_STATUS FlashMapGetBoardRecord(UINT16 RecordId, UINT8 Instance, UINT64 *Address, UINT64 *Size) {
  if (BootServicesEnded) return EFI_UNSUPPORTED;
  UINT8 Count = 0;
  if (EFI_ERROR(FlashMapEntryCount(&Count))) return EFI_NOT_FOUND;
  // No record is the 0th: instances count from 1.
  if (Instance == 0) return EFI_NOT_FOUND;

  UINT16 Board = 0;
  BOARD_ID_PROTOCOL *BoardId = nullptr;
  if (!EFI_ERROR(LocateProtocolInPhase(&BoardIdProtocolGuid, (VOID **)&BoardId))) Board = BoardId->GetBoardId();

  // One pass for the platform's board, then, when it found too few, one for
  // the generic records.
  for (;;) {
    UINT8 Matches = 0;
    for (UINTN Candidate = 1; Candidate <= Count; Candidate++) {
      BoardRecordId Record;
      UINT64 Offset = 0, Length = 0, Base = 0;
      if (EFI_ERROR(FindEntry(&BoardRecordRegionType, (UINT8)Candidate, (UINT8 *)&Record, &Offset, &Length, nullptr,
                              &Base))) {
        break;
      }
      if ((Record.Flags & BoardRecordIgnored) != 0 || Record.BoardId != Board || Record.RecordId != RecordId) {
        continue;
      }
      Matches = (UINT8)(Matches + 1);
      if (Matches == Instance) {
        if (Address != nullptr) *Address = Base + Offset;
        if (Size != nullptr) *Size = Length;
        return EFI_SUCCESS;
      }
    }
    if (Board == 0) return EFI_NOT_FOUND;
    Board = 0;
  }
}

VOID *FlashMapBoardRecordAddress(UINT16 RecordId, UINT8 Instance) {
  UINT64 Address = 0;
  if (EFI_ERROR(FlashMapGetBoardRecord(RecordId, Instance, &Address, nullptr))) return nullptr;
  return (VOID *)(UINTN)Address;
}
