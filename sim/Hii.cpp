/*
 * Parses HII package lists into strings keyed by language and ID, and answers the database and
 * string protocols from the result. NewPackageList copies and parses a list, and the address of
 * the stored HiiPackageList becomes the handle that the string calls look up again with
 * HiiModel::Find. The languages of a list share one range of string IDs, which NewString keeps in
 * step by raising nextId in each of them. Members the model leaves out still get a stub in their
 * slot. The builders at the end produce the byte layouts that tests and callers can feed to the
 * parser.
 */
#include "sim/Hii.h"

#include <algorithm>
#include <cstring>

#include "sim/SimulatorImpl.h"

namespace sim {

namespace {

// Longest text the string services read from a caller, in characters.
constexpr size_t TextLimit = 1 << 20;

// Assembled from bytes, because package fields can sit at any address and a direct 16-bit load
// would need alignment.
UINT16 Load16(const UINT8 *p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
UINT32 Load32(const UINT8 *p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}

// Compares language codes without regard to ASCII case, so "en-US" and "en-us" name one language.
// Only A to Z is folded, which keeps the result independent of the locale.
bool SameLanguage(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A caller's CHAR16 string, read unit by unit (it may be unaligned).
std::u16string CallerText(const CHAR16 *text) {
  std::u16string out;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(text);
  // Stops at the NUL or after TextLimit units, so a text without a terminator cannot keep this
  // loop running on.
  for (size_t i = 0; i < TextLimit; i++) {
    char16_t c = static_cast<char16_t>(Load16(p + 2 * i));
    if (c == 0) break;
    out += c;
  }
  return out;
}

std::string CallerCode(const CHAR8 *code) { return std::string(code); }

// A NUL-terminated UCS-2 text at offset in a package of length bytes; false
// when the terminator is missing.
bool ReadText(const UINT8 *package, size_t length, size_t *offset, std::u16string *text) {
  // Advances offset past the terminator on success, so the next text or block can be read from
  // there. Each unit needs two bytes within length: with one byte left the loop ends and the text
  // counts as unterminated.
  text->clear();
  while (*offset + 2 <= length) {
    char16_t c = static_cast<char16_t>(Load16(package + *offset));
    *offset += 2;
    if (c == 0) return true;
    *text += c;
  }
  return false;
}

}  // namespace

// Reads the header first, then walks the blocks with a running string ID. A false return puts the
// reason in error, and out may then hold the strings read so far. On success nextId is the first
// ID after those the package uses: two plain texts get 1 and 2 and leave nextId at 3.
bool ParseStringPackage(const UINT8 *package, size_t length, HiiStringPackage *out, std::string *error) {
  *out = HiiStringPackage{};
  // The fixed part is 46 bytes, and one more is needed for the language code's terminator; with
  // this passed, the loads at fixed offsets below stay inside the package.
  if (length < EFI_HII_STRING_PACKAGE_FIXED_SIZE + 1) {
    *error = "string package of " + std::to_string(length) + " bytes is shorter than its header";
    return false;
  }
  out->hdrSize = Load32(package + 4);
  out->stringInfoOffset = Load32(package + 8);
  if (out->hdrSize <= EFI_HII_STRING_PACKAGE_FIXED_SIZE || out->hdrSize > length) {
    *error = "string package HdrSize " + std::to_string(out->hdrSize) + " outside the package";
    return false;
  }
  for (size_t i = 12; i < 44; i++) {
    if (package[i] != 0) out->languageWindowZero = false;
  }
  out->languageName = Load16(package + 44);
  // end stops at the terminator. Reaching HdrSize means that there was none, and not moving at all
  // means an empty code; for "en" it goes from 46 to 48.
  size_t end = EFI_HII_STRING_PACKAGE_FIXED_SIZE;
  while (end < out->hdrSize && package[end] != 0) end++;
  if (end == out->hdrSize || end == EFI_HII_STRING_PACKAGE_FIXED_SIZE) {
    *error = "string package language code missing or not terminated within HdrSize";
    return false;
  }
  out->language.assign(reinterpret_cast<const char *>(package) + EFI_HII_STRING_PACKAGE_FIXED_SIZE,
                       end - EFI_HII_STRING_PACKAGE_FIXED_SIZE);
  if (out->stringInfoOffset < out->hdrSize || out->stringInfoOffset >= length) {
    *error = "string package StringInfoOffset " + std::to_string(out->stringInfoOffset) + " outside its blocks";
    return false;
  }

  size_t offset = out->stringInfoOffset;
  // IDs start at 1, as 0 names no string. The counter is 32 bits wide because after ID 0xFFFF it
  // stands at 0x10000, which a 16-bit ID could not hold.
  UINT32 id = 1;
  // count more IDs fit as long as the last one, id + count - 1, is at most 0xFFFF: with id at
  // 0xFFFE two are accepted and three refused.
  auto tooMany = [&](UINT32 count) { return id + count > 0x10000; };
  while (true) {
    if (offset >= length) {
      *error = out->language + ": string blocks run past the package without an END block";
      return false;
    }
    UINT8 type = package[offset];
    size_t blockStart = offset;
    offset++;
    HiiBlock block{type, static_cast<EFI_STRING_ID>(id), 0};
    std::u16string text;
    auto need = [&](size_t bytes) { return offset + bytes <= length; };
    // A break inside a case leaves only the switch and lands on the shared error below it; a block
    // that was read ends with continue, and END with return.
    switch (type) {
      case EFI_HII_SIBT_END:
        out->blocks.push_back(block);
        out->bytesAfterEnd = length - offset;
        out->nextId = id;
        return true;
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
        bool font = type == EFI_HII_SIBT_STRING_UCS2_FONT || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        bool many = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        if (font) offset++;
        UINT32 count = 1;
        if (many) {
          if (!need(2)) break;
          count = Load16(package + offset);
          offset += 2;
        }
        // Checked before the texts are read, so id cannot wrap when it is narrowed to 16 bits
        // below.
        if (tooMany(count)) {
          *error = out->language + ": string IDs beyond 0xFFFF";
          return false;
        }
        for (UINT32 i = 0; i < count; i++) {
          if (!ReadText(package, length, &offset, &text)) {
            *error = out->language + ": string " + std::to_string(id) + " runs past the package";
            return false;
          }
          out->strings[static_cast<EFI_STRING_ID>(id++)] = text;
        }
        block.count = count;
        out->blocks.push_back(block);
        continue;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (!need(2)) break;
        EFI_STRING_ID of = Load16(package + offset);
        offset += 2;
        auto it = out->strings.find(of);
        if (it == out->strings.end() || tooMany(1)) {
          *error = out->language + ": duplicate of string " + std::to_string(of) + ", which is not there";
          return false;
        }
        out->strings[static_cast<EFI_STRING_ID>(id++)] = it->second;
        block.count = 1;
        out->blocks.push_back(block);
        continue;
      }
      case EFI_HII_SIBT_SKIP2:
      case EFI_HII_SIBT_SKIP1: {
        size_t size = type == EFI_HII_SIBT_SKIP2 ? 2 : 1;
        if (!need(size)) break;
        UINT32 count = size == 2 ? Load16(package + offset) : package[offset];
        offset += size;
        if (tooMany(count)) {
          *error = out->language + ": string IDs beyond 0xFFFF";
          return false;
        }
        // Skipped IDs get no entry in strings: after ID 1, a skip of 3 leaves 2 to 4 without text
        // and the next string becomes 5.
        id += count;
        block.count = count;
        out->blocks.push_back(block);
        continue;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Font and other extended blocks: whole length in the block, no string.
        size_t size = type == EFI_HII_SIBT_EXT1 ? 1 : type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        // offset is already past the type byte, so the second type byte is at offset and the
        // length follows it; 1 + size covers both.
        if (!need(1 + size)) break;
        UINT32 blockLength = size == 1   ? package[offset + 1]
                             : size == 2 ? Load16(package + offset + 1)
                                         : Load32(package + offset + 1);
        // The length counts the whole block, so it must cover at least the two type bytes and the
        // length field itself (3 for EXT1, 4 for EXT2, 6 for EXT4); a smaller one could move
        // offset backwards.
        if (blockLength < 2 + size || blockStart + blockLength > length) break;
        offset = blockStart + blockLength;
        out->blocks.push_back(block);
        continue;
      }
      default:
        // SCSU-compressed strings are not modelled; anything else is no block.
        *error = out->language + ": string block type " + std::to_string(type) + " at offset " +
                 std::to_string(blockStart) + " is not read by the simulator";
        return false;
    }
    *error = out->language + ": block at offset " + std::to_string(blockStart) + " runs past the package";
    return false;
  }
}

// The list carries its own size and there is no separate one to check it against, so list must be
// readable for PackageLength bytes. Parsing works on the copy in out->bytes, so the result does
// not depend on the caller's memory afterwards. The GUID in out is set even when parsing fails.
bool ParseHiiPackageList(const UINT8 *list, HiiPackageList *out, std::string *error) {
  std::memcpy(&out->guid, list, sizeof(EFI_GUID));
  UINT32 length = Load32(list + 16);
  if (length < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) {
    *error = "PackageLength " + std::to_string(length) + " leaves no room for the end package";
    return false;
  }
  out->bytes.assign(list, list + length);
  out->packages.clear();
  out->languages.clear();
  const UINT8 *bytes = out->bytes.data();
  size_t offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (offset + 4 <= length) {
    UINT32 header = Load32(bytes + offset);
    // The low 24 bits are the length and the top byte is the type: 0xDF000004 is a package of type
    // 0xDF and 4 bytes, its header alone.
    UINT32 packageLength = header & 0xFFFFFF;
    UINT8 type = static_cast<UINT8>(header >> 24);
    // A length below 4 would not cover the package's own header, and 0 would keep the loop on the
    // same spot.
    if (packageLength < 4 || offset + packageLength > length) {
      *error = "package at offset " + std::to_string(offset) + " of length " + std::to_string(packageLength) +
               " does not fit the list";
      return false;
    }
    if (type == EFI_HII_PACKAGE_END) {
      if (packageLength != 4 || offset + 4 != length) {
        *error = "end package at offset " + std::to_string(offset) + " is not the list's last 4 bytes";
        return false;
      }
      return true;
    }
    if (type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage strings;
      if (!ParseStringPackage(bytes + offset, packageLength, &strings, error)) return false;
      out->languages.push_back(std::move(strings));
    }
    out->packages.push_back(HiiPackageRecord{type, packageLength});
    offset += packageLength;
  }
  *error = "the list has no end package";
  return false;
}

HiiStringPackage *HiiPackageList::Language(const std::string &code) {
  for (HiiStringPackage &p : languages) {
    if (SameLanguage(p.language, code)) return &p;
  }
  return nullptr;
}

const HiiStringPackage *HiiPackageList::Language(const std::string &code) const {
  return const_cast<HiiPackageList *>(this)->Language(code);
}

// --- The model ---------------------------------------------------------------

HiiModel &FromDatabase(const EFI_HII_DATABASE_PROTOCOL *This) {
  // The cast holds only while protocol is the first member of the instance, because firmware hands
  // back the protocol's address. A null This has to be caught before the call.
  return *reinterpret_cast<const HiiModel::DatabaseInstance *>(This)->model;
}
HiiModel &FromString(const EFI_HII_STRING_PROTOCOL *This) {
  return *reinterpret_cast<const HiiModel::StringInstance *>(This)->model;
}

// Compares addresses without following the handle, so a stale or made-up handle that matches no
// list gives nullptr instead of a bad read.
HiiPackageList *HiiModel::Find(EFI_HII_HANDLE hiiHandle) {
  for (auto &list : lists) {
    if (list.get() == hiiHandle) return list.get();
  }
  return nullptr;
}

const HiiPackageList *HiiModel::Find(EFI_HII_HANDLE hiiHandle) const {
  return const_cast<HiiModel *>(this)->Find(hiiHandle);
}

// Several lists may share a GUID under different driver handles; the first one stored is returned.
HiiPackageList *HiiModel::FindByGuid(const EFI_GUID &guid) {
  for (auto &list : lists) {
    if (SameGuid(list->guid, guid)) return list.get();
  }
  return nullptr;
}

// Labels count from 1 by position in lists, so the first list is hii#1; a handle the model does
// not hold gives hii?.
std::string HiiModel::Label(EFI_HII_HANDLE hiiHandle) const {
  for (size_t i = 0; i < lists.size(); i++) {
    if (lists[i].get() == hiiHandle) return "hii#" + std::to_string(i + 1);
  }
  return "hii?";
}

void HiiModel::AddLanguage(EFI_HII_HANDLE hiiHandle, const std::string &code) {
  HiiPackageList *list = Find(hiiHandle);
  if (list == nullptr || list->Language(code) != nullptr) return;
  HiiStringPackage added;
  added.language = code;
  list->languages.push_back(std::move(added));
}

std::optional<std::u16string> HiiModel::Text(EFI_HII_HANDLE hiiHandle, const std::string &language,
                                             EFI_STRING_ID id) const {
  const HiiPackageList *list = Find(hiiHandle);
  if (list == nullptr) return std::nullopt;
  const HiiStringPackage *p = list->Language(language);
  if (p == nullptr) return std::nullopt;
  auto it = p->strings.find(id);
  if (it == p->strings.end()) return std::nullopt;
  return it->second;
}

// Codes are joined in the order of the languages vector with a semicolon between them, as in
// "en-US;fr-FR". An unknown handle and a list without languages both give an empty string.
std::string HiiModel::Languages(EFI_HII_HANDLE hiiHandle) const {
  const HiiPackageList *list = Find(hiiHandle);
  std::string out;
  if (list == nullptr) return out;
  for (const HiiStringPackage &p : list->languages) {
    if (!out.empty()) out += ';';
    out += p.language;
  }
  return out;
}

namespace {

SIM_UNPROVIDED(HiiDatabase_UpdatePackageList)
SIM_UNPROVIDED(HiiDatabase_RegisterPackageNotify)
SIM_UNPROVIDED(HiiDatabase_UnregisterPackageNotify)
SIM_UNPROVIDED(HiiDatabase_FindKeyboardLayouts)
SIM_UNPROVIDED(HiiDatabase_GetKeyboardLayout)
SIM_UNPROVIDED(HiiDatabase_SetKeyboardLayout)
SIM_UNPROVIDED(HiiDatabase_GetPackageListHandle)
SIM_UNPROVIDED(HiiString_GetSecondaryLanguages)
SIM_UNPROVIDED(HiiConfigRouting_Member)
SIM_UNPROVIDED(HiiFont_Member)
SIM_UNPROVIDED(HiiImage_Member)

template <class F>
VOID *Slot(F function) {
  return reinterpret_cast<VOID *>(function);
}

// Members with a prototype in uefi/Hii.h that the model leaves out: called
// through their own type, so the call itself is well-formed.
EFI_STATUS Unprovided(const char *member) {
  Simulator &s = S(member);
  s.Log(member);
  s.NoteMisuse(std::string(member) + " is not provided by the simulator");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE) {
  return Unprovided("HiiDatabase_RemovePackageList");
}
EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *,
                                   EFI_HII_HANDLE *) {
  return Unprovided("HiiDatabase_ListPackageLists");
}
EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *,
                                     EFI_HII_PACKAGE_LIST_HEADER *) {
  return Unprovided("HiiDatabase_ExportPackageLists");
}

// Logs first, so refused calls appear too; then come the argument checks, the fault plan and the
// parse. A list joins the model only when all of them pass, and a refusal for its contents or for
// a duplicate leaves its reason in lastRefusal.
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  Simulator &s = S("HiiDatabase.NewPackageList");
  std::string args = "(null)";
  if (PackageList != nullptr) {
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>(PackageList);
    EFI_GUID guid;
    std::memcpy(&guid, bytes, sizeof(guid));
    args = "guid=" + GuidText(guid) + " length=" + std::to_string(Load32(bytes + 16));
  }
  args += " driver=" + (DriverHandle == nullptr ? std::string("(null)") : s.HandleLabel(DriverHandle));
  s.Log("HiiDatabase.NewPackageList", args);
  if (This == nullptr || PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS fault = s.Fault("HiiDatabase.NewPackageList");
  if (EFI_ERROR(fault)) return fault;
  HiiModel &m = FromDatabase(This);
  auto list = std::make_unique<HiiPackageList>();
  list->driverHandle = DriverHandle;
  std::string error;
  if (!ParseHiiPackageList(reinterpret_cast<const UINT8 *>(PackageList), list.get(), &error)) {
    m.lastRefusal = error;
    return EFI_INVALID_PARAMETER;
  }
  // The pair of GUID and driver handle has to be unique; the same GUID under another driver handle
  // is accepted.
  for (const auto &other : m.lists) {
    if (SameGuid(other->guid, list->guid) && other->driverHandle == DriverHandle) {
      m.lastRefusal = "a list with this GUID is already registered for the driver handle";
      return EFI_INVALID_PARAMETER;
    }
  }
  m.lastRefusal.clear();
  *Handle = list.get();
  // The handle is taken before this move, which empties list. It stays valid as lists grows, since
  // the vector moves only the owning pointers and not the objects they own.
  m.lists.push_back(std::move(list));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                            const CHAR8 *Language, const CHAR16 *, const CHAR16 *String, const EFI_FONT_INFO *) {
  Simulator &s = S("HiiString.NewString");
  HiiModel *m = This == nullptr ? nullptr : &FromString(This);
  s.Log("HiiString.NewString", (m == nullptr ? std::string("?") : m->Label(PackageList)) + " " +
                                   (Language == nullptr ? "(null)" : CallerCode(Language)));
  if (m == nullptr || StringId == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS fault = s.Fault("HiiString.NewString");
  if (EFI_ERROR(fault)) return fault;
  HiiPackageList *list = m->Find(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  UINT32 id = 1;
  // Takes the highest nextId of the list's languages, so that the ID is unused in each of them:
  // with 3 and 5 the new string gets 5, and both end at 6.
  for (const HiiStringPackage &p : list->languages) id = std::max(id, p.nextId);
  // The last usable ID is 0xFFFF; the test comes before any change, so a full list is left as it
  // was.
  if (id > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  std::string code = CallerCode(Language);
  if (list->Language(code) == nullptr) {
    HiiStringPackage added;
    added.language = code;
    list->languages.push_back(std::move(added));  // LanguageName stays 0: the name is not stored
  }
  // The new ID is reserved in every language of the list: the others hold an
  // empty string there that SetString can replace.
  for (HiiStringPackage &p : list->languages) {
    // A language whose nextId was lower gets no entries for the IDs it jumps over, and GetString
    // tells such an absent ID from an empty text.
    p.strings[static_cast<EFI_STRING_ID>(id)] = SameLanguage(p.language, code) ? CallerText(String) : u"";
    p.nextId = id + 1;
  }
  *StringId = static_cast<EFI_STRING_ID>(id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **StringFontInfo) {
  Simulator &s = S("HiiString.GetString");
  HiiModel *m = This == nullptr ? nullptr : &FromString(This);
  s.Log("HiiString.GetString", (m == nullptr ? std::string("?") : m->Label(PackageList)) +
                                   " id=" + std::to_string(StringId) + " " +
                                   (Language == nullptr ? "(null)" : CallerCode(Language)) +
                                   " size=" + (StringSize == nullptr ? "(null)" : std::to_string(*StringSize)));
  if (m == nullptr || Language == nullptr || StringSize == nullptr || StringId == 0 ||
      (String == nullptr && *StringSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS fault = s.Fault("HiiString.GetString");
  if (EFI_ERROR(fault)) return fault;
  HiiPackageList *list = m->Find(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  HiiStringPackage *p = list->Language(CallerCode(Language));
  if (p == nullptr) return EFI_INVALID_LANGUAGE;
  auto it = p->strings.find(StringId);
  if (it == p->strings.end()) {
    // Held by another language of the list: the string exists, not in this one.
    for (const HiiStringPackage &other : list->languages) {
      if (other.strings.count(StringId) != 0) return EFI_INVALID_LANGUAGE;
    }
    return EFI_NOT_FOUND;
  }
  // In bytes and with the terminator: "abc" needs (3 + 1) * 2 = 8. A smaller buffer is not written
  // to, and the caller learns the size for a second call.
  UINTN size = (it->second.size() + 1) * sizeof(CHAR16);
  if (*StringSize < size) {
    *StringSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, it->second.c_str(), size);
  *StringSize = size;
  if (StringFontInfo != nullptr) *StringFontInfo = nullptr;  // default font
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *) {
  Simulator &s = S("HiiString.SetString");
  HiiModel *m = This == nullptr ? nullptr : &FromString(This);
  s.Log("HiiString.SetString", (m == nullptr ? std::string("?") : m->Label(PackageList)) +
                                   " id=" + std::to_string(StringId) + " " +
                                   (Language == nullptr ? "(null)" : CallerCode(Language)));
  if (m == nullptr || Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS fault = s.Fault("HiiString.SetString");
  if (EFI_ERROR(fault)) return fault;
  HiiPackageList *list = m->Find(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  // Unlike NewString, this adds neither a language nor an ID. The new text can be longer or
  // shorter than the one it replaces, as nothing ties it to the old length.
  HiiStringPackage *p = list->Language(CallerCode(Language));
  if (p == nullptr) return EFI_NOT_FOUND;
  auto it = p->strings.find(StringId);
  if (it == p->strings.end()) return EFI_NOT_FOUND;  // the language lacks this ID
  it->second = CallerText(String);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  Simulator &s = S("HiiString.GetLanguages");
  HiiModel *m = This == nullptr ? nullptr : &FromString(This);
  s.Log("HiiString.GetLanguages", (m == nullptr ? std::string("?") : m->Label(PackageList)) + " size=" +
                                      (LanguagesSize == nullptr ? "(null)" : std::to_string(*LanguagesSize)));
  if (m == nullptr || LanguagesSize == nullptr || (Languages == nullptr && *LanguagesSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS fault = s.Fault("HiiString.GetLanguages");
  if (EFI_ERROR(fault)) return fault;
  if (m->Find(PackageList) == nullptr) return EFI_NOT_FOUND;
  std::string text = m->Languages(PackageList);
  UINTN size = text.size() + 1;
  if (*LanguagesSize < size) {
    *LanguagesSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, text.c_str(), size);
  *LanguagesSize = size;
  return EFI_SUCCESS;
}

}  // namespace

// Fills the slots of the tables so that a call to a member the model leaves out lands in a stub
// rather than at an arbitrary address. The back pointers hold this model's address, which
// therefore must not change while the protocols are in use.
HiiModel::HiiModel() {
  EFI_HII_DATABASE_PROTOCOL &d = database_.protocol;
  d.NewPackageList = NewPackageList;
  d.RemovePackageList = RemovePackageList;
  d.UpdatePackageList = Slot(UnprovidedHiiDatabase_UpdatePackageList);
  d.ListPackageLists = ListPackageLists;
  d.ExportPackageLists = ExportPackageLists;
  d.RegisterPackageNotify = Slot(UnprovidedHiiDatabase_RegisterPackageNotify);
  d.UnregisterPackageNotify = Slot(UnprovidedHiiDatabase_UnregisterPackageNotify);
  d.FindKeyboardLayouts = Slot(UnprovidedHiiDatabase_FindKeyboardLayouts);
  d.GetKeyboardLayout = Slot(UnprovidedHiiDatabase_GetKeyboardLayout);
  d.SetKeyboardLayout = Slot(UnprovidedHiiDatabase_SetKeyboardLayout);
  d.GetPackageListHandle = Slot(UnprovidedHiiDatabase_GetPackageListHandle);
  database_.model = this;

  EFI_HII_STRING_PROTOCOL &t = string_.protocol;
  t.NewString = NewString;
  t.GetString = GetString;
  t.SetString = SetString;
  t.GetLanguages = GetLanguages;
  t.GetSecondaryLanguages = Slot(UnprovidedHiiString_GetSecondaryLanguages);
  string_.model = this;

  for (VOID *&member : configRouting_.members) member = Slot(UnprovidedHiiConfigRouting_Member);
  for (VOID *&member : font_.members) member = Slot(UnprovidedHiiFont_Member);
  for (VOID *&member : image_.members) member = Slot(UnprovidedHiiImage_Member);
}

namespace {
// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Bits above the lowest 16
// are dropped.
void Put16(Bytes &out, UINT32 value) {
  out.push_back(static_cast<UINT8>(value));
  out.push_back(static_cast<UINT8>(value >> 8));
}
void Put32(Bytes &out, UINT32 value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
}  // namespace

Bytes HiiUcs2Block(const std::u16string &text) {
  Bytes out{EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : text) Put16(out, c);
  Put16(out, 0);
  return out;
}

Bytes HiiSkip2Block(UINT16 count) {
  Bytes out{EFI_HII_SIBT_SKIP2};
  Put16(out, count);
  return out;
}

Bytes HiiEndBlock() { return Bytes{EFI_HII_SIBT_END}; }

// Writes the layout ParseStringPackage reads. blocks has to finish with an END block, which is not
// added here.
Bytes HiiStringPackageBytes(const std::string &language, const Bytes &blocks, EFI_STRING_ID languageName) {
  UINT32 hdrSize = static_cast<UINT32>(EFI_HII_STRING_PACKAGE_FIXED_SIZE + language.size() + 1);
  UINT32 length = hdrSize + static_cast<UINT32>(blocks.size());
  Bytes out;
  // The type sits above the length in one 32-bit word, so the package must stay under 16 MiB.
  Put32(out, length | (EFI_HII_PACKAGE_STRINGS << 24));
  Put32(out, hdrSize);
  // StringInfoOffset equals HdrSize, so the blocks start directly after the language code: with
  // "en-US" both are 46 + 5 + 1 = 52.
  Put32(out, hdrSize);
  out.resize(out.size() + 32, 0);  // LanguageWindow
  Put16(out, languageName);
  out.insert(out.end(), language.begin(), language.end());
  out.push_back(0);
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

// The strings get the IDs 1, 2, 3 and so on in the order given, because the parser numbers blocks
// as it meets them.
Bytes HiiStringPackageWith(const std::string &language, const std::vector<std::u16string> &strings) {
  Bytes blocks;
  for (const std::u16string &text : strings) {
    Bytes block = HiiUcs2Block(text);
    blocks.insert(blocks.end(), block.begin(), block.end());
  }
  blocks.push_back(EFI_HII_SIBT_END);
  return HiiStringPackageBytes(language, blocks);
}

// The leading length counts its own 4 bytes: packages of 60 and 40 bytes give 104. There is no
// GUID and no end package here, so this is not a form ParseHiiPackageList reads.
Bytes HiiPackageArray(const std::vector<Bytes> &packages) {
  Bytes body;
  for (const Bytes &p : packages) body.insert(body.end(), p.begin(), p.end());
  Bytes out;
  Put32(out, static_cast<UINT32>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes HiiPackageListBytes(const EFI_GUID &guid, const std::vector<Bytes> &packages) {
  Bytes out(sizeof(EFI_GUID));
  std::memcpy(out.data(), &guid, sizeof(EFI_GUID));
  Bytes body;
  for (const Bytes &p : packages) body.insert(body.end(), p.begin(), p.end());
  Put32(out, static_cast<UINT32>(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  Put32(out, 4 | (EFI_HII_PACKAGE_END << 24));
  return out;
}

HiiModel &InstallHii(Simulator &sim, HiiParts parts) {
  HiiModel &m = sim.Own<HiiModel>();
  std::vector<std::pair<const EFI_GUID *, void *>> protocols;
  if (parts.string) protocols.push_back({&EFI_HII_STRING_PROTOCOL_GUID, m.String()});
  if (parts.database) protocols.push_back({&EFI_HII_DATABASE_PROTOCOL_GUID, m.Database()});
  if (parts.configRouting) protocols.push_back({&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, m.ConfigRouting()});
  if (parts.font) protocols.push_back({&EFI_HII_FONT_PROTOCOL_GUID, m.Font()});
  if (parts.image) protocols.push_back({&EFI_HII_IMAGE_PROTOCOL_GUID, m.Image()});
  // The handle returned by one install is passed to the next, so that the chosen protocols share a
  // handle instead of each getting a new one.
  for (const auto &[guid, interface] : protocols) m.handle = sim.InstallProtocol(m.handle, *guid, interface);
  return m;
}

}  // namespace sim
