// Access to the platform configuration database (the firmware's
// EFI_PCD_PROTOCOL): values the platform decides at boot time, addressed by a
// token space GUID and a token number. One cached protocol lookup and one thin
// accessor per kind of access; every read of a value asks the database again.
//
// A database answers a read of a token it does not hold with whatever it
// answers: firmware has been seen answering garbage for a space it does not
// know, and never returning for another. So no value is read or written
// before ConfigDbHolds says the database holds the token, and a token it does
// not hold reads as 0, NULL and size 0 and is never written.
//
// Without a database (none published, or not yet): reads answer 0, NULL and
// size 0, writes do nothing, ConfigDbNextToken answers 0.
#pragma once

#include "uefi/Base.h"
#include "uefi/Pcd.h"

// The interface, looked up once it exists; NULL while the platform has none.
EFI_PCD_PROTOCOL *ConfigDbLocate(void);

// TRUE when the database's own enumeration says it holds the token: a walk
// of GetNextToken from the space's first token reaches it. A space whose
// first GetNextToken fails is one the database does not know, and holds
// nothing. Each answer is kept (one record for an unknown space, one per
// token of a known one), so a token costs its walk once per load; the held
// tokens of a database do not change while it runs. The records are a table
// of ConfigDbHeldRecordCapacity; when it is full the oldest makes room, and
// a token whose record was lost walks again. Token 0 is never held (it asks
// for the first token). No allocation.
BOOLEAN ConfigDbHolds(const EFI_GUID *TokenSpace, UINTN TokenNumber);

// Reads of a token the database does not hold answer 0, NULL and size 0.
UINT32 ConfigDbGet32(const EFI_GUID *TokenSpace, UINTN TokenNumber);
UINT64 ConfigDbGet64(const EFI_GUID *TokenSpace, UINTN TokenNumber);
// Points into the database's own storage: copy what you keep, never write.
VOID *ConfigDbGetPointer(const EFI_GUID *TokenSpace, UINTN TokenNumber);
UINTN ConfigDbGetSize(const EFI_GUID *TokenSpace, UINTN TokenNumber);
// Answers Value whatever the database made of the write; a token the
// database does not hold is not written.
UINT32 ConfigDbSet32(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT32 Value);
// EFI_NOT_FOUND, nothing written, for a token the database does not hold.
EFI_STATUS ConfigDbSet64(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT64 Value);
// The token after TokenNumber in the space (0 asks for the first); 0 when
// there is none or the database refuses to enumerate. One GetNextToken call,
// unchecked: a walk over a space goes through ConfigDbWalkNext.
UINTN ConfigDbNextToken(const EFI_GUID *TokenSpace, UINTN TokenNumber);

// --- Walking a space's enumeration -------------------------------------------

// No walk takes more steps than this. A platform's database declares its
// dynamic tokens at build time, all spaces together in the hundreds, and the
// flash part catalogue lists one token per part a board may carry (tens);
// 1024 steps in one space is beyond any real database, and still a short
// wait (about a millisecond of firmware calls) for one whose enumeration
// never ends.
inline constexpr UINT32 ConfigDbWalkLimit = 1024;
// The answers ConfigDbHolds keeps (2 KiB of zeroed data): a load asks about
// the driver's six fixed tokens and four per catalogue entry, so a catalogue
// of up to 14 entries costs each walk once.
inline constexpr UINTN ConfigDbHeldRecordCapacity = 64;
static_assert((ConfigDbHeldRecordCapacity & (ConfigDbHeldRecordCapacity - 1)) == 0, "a power of two");

// One walk of a space's enumeration. Begin with Space, Token (0 for the
// first token, or a held token to go on from) and the rest 0.
struct ConfigDbWalk {
  const EFI_GUID *Space;
  UINTN Token;   // the current token; 0 once the walk has ended
  UINTN Mark;    // an earlier answer: meeting it again means the answers repeat
  UINT32 Steps;  // answers the database gave
};

// The next token into Walk->Token: TRUE while there is one. FALSE, and
// Token 0, at the end of the space, when GetNextToken fails, when an answer
// repeats an earlier one (the walk's first token, or the answer at the last
// power-of-two step: every cycle is met within a few times its length),
// and after ConfigDbWalkLimit steps.
BOOLEAN ConfigDbWalkNext(ConfigDbWalk *Walk);

// --- Every token the driver uses -------------------------------------------

// UINT64, read: memory address of the flash device map header.
inline constexpr EFI_GUID FlashMapTokenSpace = {
    0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}};
inline constexpr UINTN FlashMapHeaderToken = 0x30000017;

// UINT64, read and written: addresses of the S3 boot script state, the
// boot-services page (below 4 GiB) and the SMM copy; 0 while none exists.
inline constexpr EFI_GUID BootScriptTokenSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
inline constexpr UINTN BootScriptStateToken = 0x30000;
inline constexpr UINTN BootScriptSmmStateToken = 0x30001;

// UINT32, written: low 32 bits of the flash's BIOS region memory address.
inline constexpr EFI_GUID BiosRegionTokenSpace = {
    0xFFD4675E, 0xFF47, 0x46D9, {0xAC, 0x24, 0x8B, 0x33, 0x1F, 0x93, 0x77, 0x37}};
inline constexpr UINTN BiosRegionAddressToken = 0x101026;

// The flash part catalogue. In FlashDeviceTokenSpace, token 0x20000001 is the
// UINT32 LastFlashDeviceToken (read and written); every other token is the
// FlashDeviceConfig buffer of one catalogue entry, and the three spaces after
// it hold, under the same token number, the entry's type-specific block and
// its two text fields. SfdpDeviceToken is the generic entry, tried last.
inline constexpr EFI_GUID FlashDeviceTokenSpace = {
    0xCBDEF572, 0x719D, 0x426E, {0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2}};
inline constexpr UINTN LastFlashDeviceToken = 0x20000001;
inline constexpr UINTN SfdpDeviceToken = 0x12345678;
inline constexpr EFI_GUID FlashDeviceTypeBlockTokenSpace = {
    0xEC17A54E, 0xFEC1, 0x431B, {0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56}};
inline constexpr EFI_GUID FlashDeviceFirstTextTokenSpace = {
    0x2F779836, 0x610C, 0x4615, {0xA4, 0x62, 0x54, 0xE7, 0x3E, 0xF1, 0x61, 0x92}};
inline constexpr EFI_GUID FlashDeviceSecondTextTokenSpace = {
    0xE9A68F2A, 0x13F1, 0x4505, {0xB6, 0xA1, 0xE1, 0x82, 0x18, 0x8A, 0xC4, 0x9A}};
