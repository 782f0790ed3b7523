/*
 * Writes the version region first, then a map whose entry holds that region's digest, and installs
 * the hash protocol last. All of it works on TheVersionFlash, which keeps the two buffers, the
 * latest status and the counts that the protocol's functions raise on each call. The region's
 * bytes must be final before they are hashed, since a later change would make an intended good
 * digest fail.
 */
#include "vmtest/launcher/VersionFlash.h"

#include "text/Memory.h"
#include "uefi/Hash.h"
#include "vmtest/launcher/Sha256.h"

VersionFlash TheVersionFlash;

namespace {

// From their registry forms.
constexpr EFI_GUID VersionRegionType = {0x32415DFC, 0xD106, 0x48C7, {0x9E, 0xB5, 0x80, 0x6C, 0x11, 0x4D, 0xD1, 0x07}};
constexpr EFI_GUID HashProtocolGuid = {0xC5184932, 0xDBA5, 0x46DB, {0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35}};
constexpr EFI_GUID Sha256Guid = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};

// Puts the low byte first and needs no alignment: the map size 112 becomes 70 00 00 00.
void Store32(UINT8 *At, UINT32 Value) {
  for (unsigned I = 0; I < 4; I++) At[I] = (UINT8)(Value >> (8 * I));
}
void Store64(UINT8 *At, UINT64 Value) {
  for (unsigned I = 0; I < 8; I++) At[I] = (UINT8)(Value >> (8 * I));
}

void PutText(UINT8 *Region, UINTN Offset, const CHAR8 *Text) {
  UINTN Index = 0;
  // The bound keeps one byte for the terminator: at offset 65 at most 446 characters fit, and the
  // 0 then lands on byte 511.
  for (; Text[Index] != 0 && Offset + Index + 1 < VersionRegionSize; Index++)
    Region[Offset + Index] = (UINT8)Text[Index];
  Region[Offset + Index] = 0;
}

EFI_STATUS EFIAPI GetHashSize(const EFI_HASH_PROTOCOL *This, const EFI_GUID *Algorithm, UINTN *HashSize) {
  TheVersionFlash.SizeCalls++;
  EFI_STATUS Status = EFI_SUCCESS;
  if (This == nullptr || Algorithm == nullptr || HashSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!GuidEqual(Algorithm, &Sha256Guid)) {
    Status = EFI_UNSUPPORTED;
  } else {
    *HashSize = Sha256DigestSize;
  }
  if (EFI_ERROR(Status)) TheVersionFlash.Refused++;
  return Status;
}

EFI_STATUS EFIAPI Hash(const EFI_HASH_PROTOCOL *This, const EFI_GUID *Algorithm, BOOLEAN Extend, const UINT8 *Message,
                       UINT64 MessageSize, EFI_HASH_OUTPUT *Output) {
  TheVersionFlash.HashCalls++;
  EFI_STATUS Status = EFI_SUCCESS;
  // A null Message is accepted with size 0, so the empty message can be hashed.
  if (This == nullptr || Algorithm == nullptr || Output == nullptr || Output->Digest == nullptr ||
      (Message == nullptr && MessageSize != 0)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!GuidEqual(Algorithm, &Sha256Guid) || Extend) {
    // Extend is refused because each call computes a whole digest and keeps no state to continue
    // from.
    Status = EFI_UNSUPPORTED;
  } else {
    Sha256(Message, MessageSize, Output->Digest);
  }
  if (EFI_ERROR(Status)) TheVersionFlash.Refused++;
  return Status;
}

EFI_HASH_PROTOCOL HashProtocol = {GetHashSize, Hash};

}  // namespace

EFI_STATUS VersionFlashPublish(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config) {
  VersionFlash &Flash = TheVersionFlash;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Counted before the installation below, or the launcher's own handle would be included. On
  // failure the count keeps its value and nothing is freed.
  if (!EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &HashProtocolGuid, nullptr, &Count, &Handles))) {
    Bs->FreePool(Handles);
    Flash.HashProtocolsBefore = Count;
  }
  Flash.Status = Bs->AllocatePool(EfiBootServicesData, VersionRegionSize, (VOID **)&Flash.Region);
  if (!EFI_ERROR(Flash.Status))
    Flash.Status = Bs->AllocatePool(EfiBootServicesData, VersionMapSize, (VOID **)&Flash.Map);
  if (EFI_ERROR(Flash.Status)) return Flash.Status;

  UINT8 *Region = Flash.Region;
  MemZero(Region, VersionRegionSize);
  const UINT8 BuildDate[3] = {0x24, 0x06, 0x15}, BuildTime[3] = {0x10, 0x20, 0x30};
  MemCopy(Region + 6, BuildDate, 3);
  MemCopy(Region + 10, BuildTime, 3);
  PutText(Region, 14, Config->VersionTexts[0]);
  PutText(Region, 39, Config->VersionTexts[1]);
  PutText(Region, 65, Config->VersionTexts[2]);

  // The header: signature, EntriesEnd, EntriesStart, EntrySize, HashKind
  // (SHA-256), three reserved bytes, FlashBase; its 28 bytes add up to 0,
  // through the last reserved byte.
  UINT8 *Map = Flash.Map;
  // Pool memory arrives with arbitrary contents, and HashKind at 16, the reserved bytes and the
  // region identity rely on this zeroing.
  MemZero(Map, VersionMapSize);
  MemCopy(Map, "QFDM", 4);
  Store32(Map + 4, VersionMapSize);
  Store32(Map + 8, 28);
  Store32(Map + 12, 84);
  Store64(Map + 20, (UINT64)Region);
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < 28; Index++) Sum = (UINT8)(Sum + Map[Index]);
  // Byte 19 was still 0 while summed, so a sum of 0xF0 stores 0x10 here. Header fields must not
  // change after this.
  Map[19] = (UINT8)(0 - Sum);
  // The entry: region type, a zero region identity, offset, size,
  // attributes, the region's digest.
  UINT8 *Entry = Map + 28;
  MemCopy(Entry, &VersionRegionType, sizeof(EFI_GUID));
  Store64(Entry + 32, 0);
  Store64(Entry + 40, VersionRegionSize);
  Store32(Entry + 48, 0);
  Sha256(Region, VersionRegionSize, Entry + 52);
  // Only the entry changes, so the header's checksum still holds and the mismatch shows in the
  // digest alone.
  if (Config->VersionHashBroken) Entry[52] = (UINT8)~Entry[52];

  EFI_HANDLE Handle = nullptr;
  Flash.Status = Bs->InstallProtocolInterface(&Handle, &HashProtocolGuid, EFI_NATIVE_INTERFACE, &HashProtocol);
  return Flash.Status;
}
