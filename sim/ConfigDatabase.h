// The platform configuration database (EFI_PCD_PROTOCOL) of the simulator:
// token spaces by GUID, each holding tokens by number in ascending order.
// A token holds a 32-bit value, a 64-bit value or a pointer value (bytes with
// their size); a token can refuse writes, and a space can refuse to be
// enumerated. The protocol is published on a handle of its own at once, or
// only after a number of lookups (absent at first).
//
// The members take no interface pointer, so they act on the database of the
// current simulator. Every member call is logged as "Pcd.<Member>" with the
// space's GUID and the token number ("C51F1883-... 0x30000017"; writes add
// "=value"), and has a fault plan under its own name ("Pcd.Get32", ...) and
// under PcdFault, which counts the calls of every member, so a sweep can fail
// each call in turn. A failed read answers 0 (NULL, size 0), a failed write or
// GetNextToken the plan's status, and nothing changes.
//
// For a token it does not hold the database answers 0, NULL, size 0 and
// EFI_NOT_FOUND by default. AnswerLikeFirmware makes it answer as firmware
// was seen to: garbage (a non-canonical address for Get64 and GetPtr), and
// since such firmware may as well never return, every call about a token it
// does not hold is also noted as misuse. GetNextToken fails with
// EFI_NOT_FOUND for a space it does not know, or for a token the space does
// not hold. A space's enumeration can be made to loop or repeat.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/Pcd.h"

namespace sim {

inline constexpr const char *PcdFault = "Pcd";

class ConfigDatabase {
 public:
  enum class Kind { Uint32, Uint64, Pointer };
  struct Token {
    Kind kind;
    Bytes value;  // 4 or 8 bytes little-endian, or the pointer value's bytes
    bool refusesWrites = false;
    EFI_STATUS refusal = EFI_WRITE_PROTECTED;
  };

  explicit ConfigDatabase(Simulator &sim);
  ~ConfigDatabase();
  ConfigDatabase(const ConfigDatabase &) = delete;
  ConfigDatabase &operator=(const ConfigDatabase &) = delete;

  EFI_PCD_PROTOCOL *Protocol() { return &protocol_; }

  // --- Contents (test side, not logged) ---------------------------------------
  ConfigDatabase &Put32(const EFI_GUID &space, UINTN token, UINT32 value);
  ConfigDatabase &Put64(const EFI_GUID &space, UINTN token, UINT64 value);
  ConfigDatabase &PutPointer(const EFI_GUID &space, UINTN token, const Bytes &value);
  // Set32/Set64 of the token then fail with Status and change nothing.
  ConfigDatabase &RefuseWrites(const EFI_GUID &space, UINTN token, EFI_STATUS status = EFI_WRITE_PROTECTED);
  // A space the database knows, holding no token (yet).
  ConfigDatabase &AddSpace(const EFI_GUID &space);
  // The space, and every token in it, no longer known / the token no longer
  // held (nothing happens when it was not).
  ConfigDatabase &Forget(const EFI_GUID &space);
  ConfigDatabase &Drop(const EFI_GUID &space, UINTN token);
  // GetNextToken in the space then fails with Status.
  ConfigDatabase &RefuseEnumeration(const EFI_GUID &space, EFI_STATUS status = EFI_UNSUPPORTED);
  const Token *Find(const EFI_GUID &space, UINTN token) const;
  // The token's value as a number (0 when it is not held).
  uint64_t Value(const EFI_GUID &space, UINTN token) const;
  // TRUE when a 64-bit token holds Address: memory published by address in
  // the database belongs to the platform from then on, so the leak checks
  // pass over it.
  bool HoldsAddress(const void *address) const;
  // What Get32 and Get64 (truncated), GetPtr and GetSize answer for a token
  // the database does not hold; the defaults are 0.
  uint64_t unheldAnswer = 0;
  void *unheldPointer = nullptr;
  UINTN unheldSize = 0;
  // When set, every member call about a token the database does not hold
  // (reads, writes, GetNextToken of such a token) is noted as misuse.
  bool unheldIsMisuse = false;
  // The answer firmware gave to Get64 and GetPtr of a space it does not
  // know: a non-canonical address.
  static constexpr uint64_t FirmwareGarbage = 0x0078000001400000ULL;
  // Garbage for unheld tokens (FirmwareGarbage for Get32/Get64 and GetPtr,
  // size 0x01400000), and each such call misuse.
  ConfigDatabase &AnswerLikeFirmware();
  // GetNextToken in the space: after the last token the first again
  // (Loops), or every held token answered with itself (Repeats).
  enum class Enumeration { Ends, Loops, Repeats };
  ConfigDatabase &EnumerateAs(const EFI_GUID &space, Enumeration enumeration);

  // --- Publication ------------------------------------------------------------
  void Publish();
  // The first Lookups LocateProtocol calls for the protocol find nothing; the
  // protocol is installed as the next one begins.
  void PublishAfterLookups(unsigned lookups);
  bool Published() const { return handle_ != nullptr; }
  EFI_HANDLE Handle() const { return handle_; }

  // For the EFIAPI members.
  Simulator &sim() { return sim_; }
  static ConfigDatabase *Of(Simulator &sim);
  struct Space {
    std::map<UINTN, Token> tokens;  // ascending token numbers
    bool refusesEnumeration = false;
    EFI_STATUS enumerationRefusal = EFI_UNSUPPORTED;
    Enumeration enumeration = Enumeration::Ends;
  };
  Space *FindSpace(const EFI_GUID *space);
  Token *FindToken(const EFI_GUID *space, UINTN token);

 private:
  Space &SpaceFor(const EFI_GUID &space);
  Token &Put(const EFI_GUID &space, UINTN token, Kind kind, const Bytes &value);

  Simulator &sim_;
  EFI_PCD_PROTOCOL protocol_;
  std::vector<std::pair<EFI_GUID, Space>> spaces_;
  EFI_HANDLE handle_ = nullptr;
  unsigned lookupsBeforePublishing_ = 0;
  bool publishOnLookup_ = false;
};

// A database owned by the simulator, published at once, or absent for the
// first lookupsBeforePublishing lookups and published as the next begins.
ConfigDatabase &AddConfigDatabase(Simulator &sim, unsigned lookupsBeforePublishing = 0);

}  // namespace sim
