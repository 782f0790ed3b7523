#include "sim/ConfigDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "sim/SimulatorImpl.h"

namespace sim {

namespace {

// Function-local static, so the map is built on first use, whichever simulator gets there first.
// It holds plain pointers and owns nothing; a database adds and removes its own entry.
std::map<Simulator *, ConfigDatabase *> &Databases() {
  static std::map<Simulator *, ConfigDatabase *> databases;
  return databases;
}

// "<space> 0x<token>", built in one string.
std::string TokenArgs(const EFI_GUID *space, UINTN token) {
  // A null space is written as "(null)", so a bad call still shows in the log before the member
  // rejects it.
  std::string text;
  text.reserve(36 + 1 + 18 + 1 + 18);  // room for "=0x<value>" too
  if (space == nullptr) {
    text = "(null)";
  } else {
    AppendGuidText(text, *space);
  }
  text += ' ';
  AppendHexText(text, token);
  return text;
}

// The current simulator and its database; the call is logged, then both fault
// plans (the member's and the one over every member) are applied.
struct MemberCall {
  Simulator &sim;
  ConfigDatabase *db;
  EFI_STATUS fault;
};

// Callers must test the returned fault before using db: a missing database gives a null db
// together with EFI_NOT_FOUND, so the one error check covers both cases.
MemberCall Enter(const char *member, std::string args) {
  Simulator &s = CurrentSimulator(member);
  s.Log(member, std::move(args));
  EFI_STATUS fault = s.Fault(member);
  // Asked even when the member's own plan has already failed the call, so the count under PcdFault
  // moves on each entry. The member's own error wins if both plans fail.
  EFI_STATUS any = s.Fault(PcdFault);
  if (!EFI_ERROR(fault)) fault = any;
  ConfigDatabase *db = ConfigDatabase::Of(s);
  if (db == nullptr) s.NoteMisuse(std::string(member) + " called with no configuration database in the simulator");
  return {s, db, db == nullptr ? EFI_NOT_FOUND : fault};
}

// The token, or NULL when the database does not hold it (noted as misuse
// when the database treats that so).
ConfigDatabase::Token *Held(MemberCall &call, const char *member, const EFI_GUID *space, UINTN token) {
  ConfigDatabase::Token *t = call.db->FindToken(space, token);
  if (t == nullptr && call.db->unheldIsMisuse) {
    call.sim.NoteMisuse(std::string(member) + " of " + TokenArgs(space, token) +
                        ", a token the database does not hold (firmware answers garbage or never returns)");
  }
  return t;
}

// Copies at most 8 bytes into a zeroed number, so a shorter value is zero-extended on a
// little-endian host: the bytes 05 00 00 00 give 5. A longer pointer value contributes its first 8
// bytes.
uint64_t Number(const Bytes &value) {
  uint64_t number = 0;
  std::memcpy(&number, value.data(), value.size() < 8 ? value.size() : 8);
  return number;
}

// A read of a fixed-width value: the token's value when it holds one of that
// width; a token of another kind is the caller's mistake.
uint64_t ReadNumber(const char *member, const EFI_GUID *space, UINTN token, ConfigDatabase::Kind kind) {
  MemberCall call = Enter(member, TokenArgs(space, token));
  if (EFI_ERROR(call.fault)) return 0;
  ConfigDatabase::Token *t = Held(call, member, space, token);
  if (t == nullptr) return call.db->unheldAnswer;
  if (t->kind != kind) {
    call.sim.NoteMisuse(std::string(member) + " of " + TokenArgs(space, token) + ", a token of another size");
    return 0;
  }
  return Number(t->value);
}

EFI_STATUS WriteNumber(const char *member, const EFI_GUID *space, UINTN token, ConfigDatabase::Kind kind,
                       uint64_t value, size_t size) {
  std::string args = TokenArgs(space, token);
  args += '=';
  AppendHexText(args, value);
  MemberCall call = Enter(member, std::move(args));
  if (EFI_ERROR(call.fault)) return call.fault;
  ConfigDatabase::Token *t = Held(call, member, space, token);
  if (t == nullptr) return EFI_NOT_FOUND;
  if (t->kind != kind) return EFI_INVALID_PARAMETER;  // the size does not match the token's
  if (t->refusesWrites) return t->refusal;
  t->value.assign(size, 0);
  std::memcpy(t->value.data(), &value, size);
  return EFI_SUCCESS;
}

UINT32 EFIAPI PcdGet32(const EFI_GUID *Guid, UINTN TokenNumber) {
  // The cast also cuts unheldAnswer to its low 32 bits when the token is not held.
  return (UINT32)ReadNumber("Pcd.Get32", Guid, TokenNumber, ConfigDatabase::Kind::Uint32);
}

UINT64 EFIAPI PcdGet64(const EFI_GUID *Guid, UINTN TokenNumber) {
  return ReadNumber("Pcd.Get64", Guid, TokenNumber, ConfigDatabase::Kind::Uint64);
}

VOID *EFIAPI PcdGetPtr(const EFI_GUID *Guid, UINTN TokenNumber) {
  MemberCall call = Enter("Pcd.GetPtr", TokenArgs(Guid, TokenNumber));
  if (EFI_ERROR(call.fault)) return nullptr;
  ConfigDatabase::Token *t = Held(call, "Pcd.GetPtr", Guid, TokenNumber);
  if (t == nullptr) return call.db->unheldPointer;
  if (t->value.empty()) return nullptr;
  return t->value.data();
}

UINTN EFIAPI PcdGetSize(const EFI_GUID *Guid, UINTN TokenNumber) {
  MemberCall call = Enter("Pcd.GetSize", TokenArgs(Guid, TokenNumber));
  if (EFI_ERROR(call.fault)) return 0;
  ConfigDatabase::Token *t = Held(call, "Pcd.GetSize", Guid, TokenNumber);
  return t == nullptr ? call.db->unheldSize : t->value.size();
}

EFI_STATUS EFIAPI PcdSet32(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  return WriteNumber("Pcd.Set32", Guid, TokenNumber, ConfigDatabase::Kind::Uint32, Value, 4);
}

EFI_STATUS EFIAPI PcdSet64(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  return WriteNumber("Pcd.Set64", Guid, TokenNumber, ConfigDatabase::Kind::Uint64, Value, 8);
}

// Token 0 asks for the first token; after the last one the answer is 0 with
// success (or, in a space that loops, the first token again; in one that
// repeats, a held token answers itself). A token the space does not hold,
// or a space the database does not know, is EFI_NOT_FOUND.
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  MemberCall call = Enter("Pcd.GetNextToken",
                          TokenNumber == nullptr ? TokenArgs(Guid, 0) + " (null)" : TokenArgs(Guid, *TokenNumber));
  if (EFI_ERROR(call.fault)) return call.fault;
  if (TokenNumber == nullptr) return EFI_INVALID_PARAMETER;
  ConfigDatabase::Space *space = call.db->FindSpace(Guid);
  if (space == nullptr) return EFI_NOT_FOUND;
  if (space->refusesEnumeration) return space->enumerationRefusal;
  auto next = space->tokens.begin();
  if (*TokenNumber != 0) {
    if (Held(call, "Pcd.GetNextToken", Guid, *TokenNumber) == nullptr) return EFI_NOT_FOUND;
    if (space->enumeration == ConfigDatabase::Enumeration::Repeats) return EFI_SUCCESS;
    next = std::next(space->tokens.find(*TokenNumber));
    if (next == space->tokens.end() && space->enumeration == ConfigDatabase::Enumeration::Loops) {
      next = space->tokens.begin();
    }
  }
  *TokenNumber = next == space->tokens.end() ? 0 : next->first;
  return EFI_SUCCESS;
}

// Members the driver has no use for: a call shows in the log and as misuse.
void Unprovided(const char *member) {
  Simulator &s = CurrentSimulator(member);
  s.Log(member);
  s.NoteMisuse(std::string(member) + " is not provided by the simulator");
}
VOID EFIAPI PcdSetSku(UINTN) { Unprovided("Pcd.SetSku"); }
// The comma expression makes the report first and then yields the result: 0 for the reads,
// EFI_UNSUPPORTED for the members that return a status.
UINT8 EFIAPI PcdGet8(const EFI_GUID *, UINTN) { return Unprovided("Pcd.Get8"), 0; }
UINT16 EFIAPI PcdGet16(const EFI_GUID *, UINTN) { return Unprovided("Pcd.Get16"), 0; }
BOOLEAN EFIAPI PcdGetBool(const EFI_GUID *, UINTN) { return Unprovided("Pcd.GetBool"), 0; }
EFI_STATUS EFIAPI PcdSet8(const EFI_GUID *, UINTN, UINT8) { return Unprovided("Pcd.Set8"), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet16(const EFI_GUID *, UINTN, UINT16) { return Unprovided("Pcd.Set16"), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID *, UINTN, UINTN *, VOID *) {
  return Unprovided("Pcd.SetPtr"), EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PcdSetBool(const EFI_GUID *, UINTN, BOOLEAN) { return Unprovided("Pcd.SetBool"), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  return Unprovided("Pcd.CallbackOnSet"), EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  return Unprovided("Pcd.CancelCallback"), EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID **) {
  return Unprovided("Pcd.GetNextTokenSpace"), EFI_UNSUPPORTED;
}

}  // namespace

ConfigDatabase::ConfigDatabase(Simulator &sim) : sim_(sim), protocol_{} {
  protocol_.SetSku = PcdSetSku;
  protocol_.Get8 = PcdGet8;
  protocol_.Get16 = PcdGet16;
  protocol_.Get32 = PcdGet32;
  protocol_.Get64 = PcdGet64;
  protocol_.GetPtr = PcdGetPtr;
  protocol_.GetBool = PcdGetBool;
  protocol_.GetSize = PcdGetSize;
  protocol_.Set8 = PcdSet8;
  protocol_.Set16 = PcdSet16;
  protocol_.Set32 = PcdSet32;
  protocol_.Set64 = PcdSet64;
  protocol_.SetPtr = PcdSetPtr;
  protocol_.SetBool = PcdSetBool;
  protocol_.CallbackOnSet = PcdCallbackOnSet;
  protocol_.CancelCallback = PcdCancelCallback;
  protocol_.GetNextToken = PcdGetNextToken;
  protocol_.GetNextTokenSpace = PcdGetNextTokenSpace;
  // A second database for the same simulator replaces the first here, and the table members then
  // act on the newer one.
  Databases()[&sim] = this;
  const std::string lookupArgs = GuidText(EFI_PCD_PROTOCOL_GUID);
  sim.AddCallObserver([this, lookupArgs](const Call &call) {
    // rfind with position 0 is a prefix test, so a lookup matches when its logged arguments begin
    // with the protocol's GUID, whatever follows.
    if (!publishOnLookup_ || call.service != "LocateProtocol" || call.args.rfind(lookupArgs, 0) != 0) return;
    // With a count of 2, the first two lookups take it to 1 and then 0 and return; the third finds
    // 0 and publishes.
    if (lookupsBeforePublishing_ > 0) {
      lookupsBeforePublishing_--;
      return;
    }
    // Cleared before Publish, so any call observed while the protocol is being installed returns
    // at the first test.
    publishOnLookup_ = false;
    Publish();
  });
}

ConfigDatabase::~ConfigDatabase() {
  auto it = Databases().find(&sim_);
  // Erases the entry only if it still points here, so destroying a replaced database leaves its
  // successor registered.
  if (it != Databases().end() && it->second == this) Databases().erase(it);
}

bool ConfigDatabase::HoldsAddress(const void *address) const {
  // Without this, a 64-bit token holding 0 would count as publishing the null address.
  if (address == nullptr) return false;
  for (const auto &space : spaces_) {
    for (const auto &token : space.second.tokens) {
      if (token.second.kind == Kind::Uint64 && Number(token.second.value) == reinterpret_cast<uint64_t>(address)) {
        return true;
      }
    }
  }
  return false;
}

ConfigDatabase *ConfigDatabase::Of(Simulator &sim) {
  auto it = Databases().find(&sim);
  return it == Databases().end() ? nullptr : it->second;
}

// Creates the space when it is missing. The reference points into a vector, so it must not be kept
// across a call that may add another space.
ConfigDatabase::Space &ConfigDatabase::SpaceFor(const EFI_GUID &space) {
  for (auto &entry : spaces_) {
    if (SameGuid(entry.first, space)) return entry.second;
  }
  spaces_.emplace_back(space, Space{});
  return spaces_.back().second;
}

ConfigDatabase::Space *ConfigDatabase::FindSpace(const EFI_GUID *space) {
  if (space == nullptr) return nullptr;
  for (auto &entry : spaces_) {
    if (SameGuid(entry.first, *space)) return &entry.second;
  }
  return nullptr;
}

ConfigDatabase::Token *ConfigDatabase::FindToken(const EFI_GUID *space, UINTN token) {
  Space *s = FindSpace(space);
  if (s == nullptr) return nullptr;
  auto it = s->tokens.find(token);
  return it == s->tokens.end() ? nullptr : &it->second;
}

const ConfigDatabase::Token *ConfigDatabase::Find(const EFI_GUID &space, UINTN token) const {
  // The cast lets the const lookup share FindToken, which only searches and adds no space or
  // token.
  return const_cast<ConfigDatabase *>(this)->FindToken(&space, token);
}

uint64_t ConfigDatabase::Value(const EFI_GUID &space, UINTN token) const {
  const Token *t = Find(space, token);
  return t == nullptr ? 0 : Number(t->value);
}

// Creates or overwrites a token but touches only its kind and value. A refusal set earlier stays
// in force for the driver, while the test side can still change the value.
ConfigDatabase::Token &ConfigDatabase::Put(const EFI_GUID &space, UINTN token, Kind kind, const Bytes &value) {
  Token &t = SpaceFor(space).tokens[token];
  t.kind = kind;
  t.value = value;
  return t;
}

ConfigDatabase &ConfigDatabase::Put32(const EFI_GUID &space, UINTN token, UINT32 value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  Put(space, token, Kind::Uint32, bytes);
  return *this;
}

ConfigDatabase &ConfigDatabase::Put64(const EFI_GUID &space, UINTN token, UINT64 value) {
  Bytes bytes(8);
  std::memcpy(bytes.data(), &value, 8);
  Put(space, token, Kind::Uint64, bytes);
  return *this;
}

ConfigDatabase &ConfigDatabase::PutPointer(const EFI_GUID &space, UINTN token, const Bytes &value) {
  Put(space, token, Kind::Pointer, value);
  return *this;
}

ConfigDatabase &ConfigDatabase::RefuseWrites(const EFI_GUID &space, UINTN token, EFI_STATUS status) {
  Token *t = FindToken(&space, token);
  if (t == nullptr) {
    // The token must be put before its writes are refused; stopping here exposes a mistyped token
    // number in the test's own setup.
    std::fprintf(stderr, "sim: RefuseWrites of a token the database does not hold\n");
    std::abort();
  }
  t->refusesWrites = true;
  t->refusal = status;
  return *this;
}

ConfigDatabase &ConfigDatabase::AddSpace(const EFI_GUID &space) {
  SpaceFor(space);
  return *this;
}

ConfigDatabase &ConfigDatabase::Forget(const EFI_GUID &space) {
  for (auto it = spaces_.begin(); it != spaces_.end(); ++it) {
    if (SameGuid(it->first, space)) {
      spaces_.erase(it);
      break;
    }
  }
  return *this;
}

ConfigDatabase &ConfigDatabase::Drop(const EFI_GUID &space, UINTN token) {
  if (Space *s = FindSpace(&space)) s->tokens.erase(token);
  return *this;
}

ConfigDatabase &ConfigDatabase::RefuseEnumeration(const EFI_GUID &space, EFI_STATUS status) {
  // Adds the space if needed, so a space without tokens answers the chosen status instead of
  // EFI_NOT_FOUND.
  Space &s = SpaceFor(space);
  s.refusesEnumeration = true;
  s.enumerationRefusal = status;
  return *this;
}

ConfigDatabase &ConfigDatabase::AnswerLikeFirmware() {
  unheldAnswer = FirmwareGarbage;
  unheldPointer = reinterpret_cast<void *>(static_cast<uintptr_t>(FirmwareGarbage));
  unheldSize = 0x01400000;
  unheldIsMisuse = true;
  return *this;
}

ConfigDatabase &ConfigDatabase::EnumerateAs(const EFI_GUID &space, Enumeration enumeration) {
  SpaceFor(space).enumeration = enumeration;
  return *this;
}

void ConfigDatabase::Publish() {
  // The handle doubles as the published flag, which makes a repeated call do nothing.
  if (handle_ == nullptr) handle_ = sim_.InstallProtocol(nullptr, EFI_PCD_PROTOCOL_GUID, &protocol_);
}

void ConfigDatabase::PublishAfterLookups(unsigned lookups) {
  lookupsBeforePublishing_ = lookups;
  publishOnLookup_ = true;
}

ConfigDatabase &AddConfigDatabase(Simulator &sim, unsigned lookupsBeforePublishing) {
  ConfigDatabase &db = sim.Own<ConfigDatabase>(sim);
  // Zero publishes directly, so Handle() is set on return; PublishAfterLookups(0) would wait for
  // the next lookup.
  if (lookupsBeforePublishing == 0) {
    db.Publish();
  } else {
    db.PublishAfterLookups(lookupsBeforePublishing);
  }
  return db;
}

}  // namespace sim
