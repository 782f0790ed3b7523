// The simulator's HII database and HII string protocols. NewPackageList reads
// the whole list it is given (list header, every package header, the string
// packages' headers and blocks, the end package) and keeps its own copy; the
// string services then work on the strings it read. The other three HII
// protocols (configuration routing, font, image) are present for lookups
// only: calling one of their members is misuse.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/Hii.h"

namespace sim {

// One string block as it was read: its type, the first string ID it covers
// and how many IDs (strings held, or IDs skipped).
struct HiiBlock {
  UINT8 type;
  EFI_STRING_ID firstId;
  UINT32 count;
};

struct HiiStringPackage {
  std::string language;
  EFI_STRING_ID languageName = 0;
  UINT32 hdrSize = 0;
  UINT32 stringInfoOffset = 0;
  bool languageWindowZero = true;
  std::vector<HiiBlock> blocks;  // as registered; later changes do not show here
  size_t bytesAfterEnd = 0;      // package bytes after the END block
  // The IDs this language holds and their current texts (glyph controls
  // included, as stored).
  std::map<EFI_STRING_ID, std::u16string> strings;
  UINT32 nextId = 1;  // the first ID after the last block
};

struct HiiPackageRecord {
  UINT8 type;
  UINT32 length;
};

struct HiiPackageList {
  EFI_GUID guid;
  EFI_HANDLE driverHandle;
  Bytes bytes;                                          // the list exactly as it was registered
  std::vector<HiiPackageRecord> packages;               // every package but the end one, in order
  std::vector<HiiStringPackage> languages;              // the string packages in list order, added ones last
  HiiStringPackage *Language(const std::string &code);  // codes compare case-insensitively
  const HiiStringPackage *Language(const std::string &code) const;
};

// Reads one string package of length bytes. On refusal answers false and
// says why in *error.
bool ParseStringPackage(const UINT8 *package, size_t length, HiiStringPackage *out, std::string *error);
// Reads a whole package list; PackageLength bytes from list are read.
bool ParseHiiPackageList(const UINT8 *list, HiiPackageList *out, std::string *error);

class HiiModel {
 public:
  HiiModel();
  HiiModel(const HiiModel &) = delete;
  HiiModel &operator=(const HiiModel &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Database() { return &database_.protocol; }
  EFI_HII_STRING_PROTOCOL *String() { return &string_.protocol; }
  void *ConfigRouting() { return &configRouting_; }
  void *Font() { return &font_; }
  void *Image() { return &image_; }

  EFI_HANDLE handle = nullptr;  // the handle carrying the installed protocols
  // Registered lists in order; a list's address is its EFI_HII_HANDLE.
  std::vector<std::unique_ptr<HiiPackageList>> lists;
  // Why the latest NewPackageList was refused; empty once one is accepted.
  std::string lastRefusal;

  HiiPackageList *Find(EFI_HII_HANDLE hiiHandle);
  const HiiPackageList *Find(EFI_HII_HANDLE hiiHandle) const;
  HiiPackageList *FindByGuid(const EFI_GUID &guid);
  // A log label: "hii#1" for the first list, "hii?" for an unknown handle.
  std::string Label(EFI_HII_HANDLE hiiHandle) const;

  // Test side (not logged). AddLanguage appends an empty string package for
  // code (for example "x-UEFI-ns") as another module's NewString would.
  void AddLanguage(EFI_HII_HANDLE hiiHandle, const std::string &code);
  std::optional<std::u16string> Text(EFI_HII_HANDLE hiiHandle, const std::string &language, EFI_STRING_ID id) const;
  std::string Languages(EFI_HII_HANDLE hiiHandle) const;  // "en-US;fr-FR"

 private:
  struct DatabaseInstance {
    EFI_HII_DATABASE_PROTOCOL protocol;
    HiiModel *model;
  } database_;
  struct StringInstance {
    EFI_HII_STRING_PROTOCOL protocol;
    HiiModel *model;
  } string_;
  struct Inert {
    VOID *members[6];
  } configRouting_, font_, image_;
  friend HiiModel &FromDatabase(const EFI_HII_DATABASE_PROTOCOL *);
  friend HiiModel &FromString(const EFI_HII_STRING_PROTOCOL *);
};

// Which of the five HII protocols InstallHii puts on its handle.
struct HiiParts {
  bool string = true;
  bool database = true;
  bool configRouting = true;
  bool font = true;
  bool image = true;
};

// A new handle with the chosen HII protocols; the model belongs to sim.
HiiModel &InstallHii(Simulator &sim, HiiParts parts = {});

// --- Builders for tests: byte-exact blocks, packages and lists ----------------
Bytes HiiUcs2Block(const std::u16string &text);
Bytes HiiSkip2Block(UINT16 count);
Bytes HiiEndBlock();
// A string package header (HdrSize and StringInfoOffset just after the code,
// zero LanguageWindow) followed by blocks, taken as they are.
Bytes HiiStringPackageBytes(const std::string &language, const Bytes &blocks, EFI_STRING_ID languageName = 1);
// A string package holding strings 1, 2, ... and an END block.
Bytes HiiStringPackageWith(const std::string &language, const std::vector<std::u16string> &strings);
// A package array as the driver stores them: a UINT32 length that counts
// itself, then the packages.
Bytes HiiPackageArray(const std::vector<Bytes> &packages);
// A package list: header with PackageLength, the packages, the end package.
Bytes HiiPackageListBytes(const EFI_GUID &guid, const std::vector<Bytes> &packages);

}  // namespace sim
