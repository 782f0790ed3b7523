// The built package arrays read back through the simulator's HII database
// and string protocols, and compared with the string table, which this test
// reads itself (not through the generator): every string of every language,
// the IDs each language holds, the headers and the blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "sim/Hii.h"
#include "strings/StringPackages.h"
#include "text/Memory.h"

namespace {

using sim::Bytes;

// In the order of the packages within each array. The layout test pairs package i with entry i, so
// the order matters here.
const std::vector<std::string> Languages = {"en-US", "fr-FR", "zh-TW", "es-ES", "zh-CN"};

// One line of the string table: package name, string ID, language and the quoted text, already
// unescaped and converted.
struct Row {
  std::string package;
  unsigned id;
  std::string language;
  std::u16string text;
};

// UTF-8 to UCS-2; the table holds characters of the basic plane only.
std::u16string Ucs2(const std::string &utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned code = 0, extra = 0;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F, extra = 2;
    } else {
      // Reached by the lead byte of a four-byte sequence and also by a stray continuation byte.
      ADD_FAILURE() << "not a basic-plane UTF-8 text: " << utf8;
      return out;
    }
    // Each continuation byte adds six bits. For C3 A7 the lead gives 0x03, then (0x03 << 6) | 0x27
    // = 0xE7. A sequence cut off at the end of the text makes at() throw instead of reading past
    // it.
    for (unsigned k = 1; k <= extra; k++) code = (code << 6) | (static_cast<unsigned char>(utf8.at(i + k)) & 0x3F);
    out += static_cast<char16_t>(code);
    i += 1 + extra;
  }
  return out;
}

std::vector<Row> ReadTable() {
  // The build supplies the path as a macro.
  std::ifstream file(BDA_STRING_TABLE);
  EXPECT_TRUE(file.good()) << BDA_STRING_TABLE;
  std::vector<Row> rows;
  std::string line;
  while (std::getline(file, line)) {
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    Row row;
    fields >> row.package >> row.id >> row.language;
    // The first and the last quote on the line delimit the text, so escaped quotes inside it stay
    // part of it.
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    EXPECT_TRUE(open != std::string::npos && close > open) << line;
    std::string quoted = line.substr(open + 1, close - open - 1), text;
    for (size_t i = 0; i < quoted.size(); i++) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) i++;
      text += quoted[i];
    }
    row.text = Ucs2(text);
    rows.push_back(row);
  }
  return rows;
}

// The IDs each language holds, as the driver's contract fixes them.
std::set<unsigned> Range(unsigned first, unsigned last) {
  std::set<unsigned> ids;
  for (unsigned id = first; id <= last; id++) ids.insert(id);
  return ids;
}
std::set<unsigned> Join(std::initializer_list<std::set<unsigned>> parts) {
  std::set<unsigned> ids;
  for (const auto &p : parts) ids.insert(p.begin(), p.end());
  return ids;
}
// Written out by hand rather than derived from the table, so a string added to or dropped from the
// table fails the test until this list is changed too.
std::map<std::string, std::set<unsigned>> ExpectedIds(const std::string &package) {
  if (package == "BootLibStrings") {
    return {{"en-US", Range(1, 39)},
            {"fr-FR", Join({Range(1, 9), {20}, Range(24, 39)})},
            {"zh-TW", Join({Range(1, 9), Range(24, 39)})},
            {"es-ES", Join({Range(1, 9), Range(24, 39)})},
            {"zh-CN", Join({Range(1, 9), Range(24, 34)})}};
  }
  return {{"en-US", Range(1, 6)},
          {"fr-FR", Range(1, 6)},
          {"zh-TW", Range(1, 6)},
          {"es-ES", Range(1, 6)},
          {"zh-CN", Range(1, 2)}};
}

// Chinese characters are drawn wide: ideographs and the full-width
// punctuation written with them.
bool Chinese(char16_t c) { return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || c >= 0xFE30; }

// The text as a package of the language must store it.
std::u16string Stored(const std::u16string &text, const std::string &language) {
  // Only the two Chinese packages carry glyph controls; the other languages store the text
  // unchanged.
  if (language != "zh-TW" && language != "zh-CN") return text;
  std::u16string out;
  bool wide = false;
  for (char16_t c : text) {
    // At this point wide still describes the previous character, so it tells which kind of run is
    // ending. 0xFFF1 starts a wide run and 0xFFF0 returns to narrow. Four narrow characters
    // followed by two ideographs become the four, 0xFFF1, the two, and the closing 0xFFF0 added
    // after the loop.
    if (Chinese(c) != wide) out += wide ? char16_t{0xFFF0} : char16_t{0xFFF1};
    wide = Chinese(c);
    out += c;
  }
  // A text that ends in a wide run must still switch back to narrow.
  if (wide) out += char16_t{0xFFF0};
  return out;
}

struct Package {
  const char *name;
  const UINT8 *array;
  EFI_GUID guid;
};
// GoogleTest finds this by its name and prints the package name in failures instead of the raw
// bytes of the struct.
void PrintTo(const Package &p, std::ostream *os) { *os << p.name; }
const Package Packages[] = {{"BootLibStrings", BootLibStrings, BootLibStringsGuid},
                            {"UtilityLibStrings", UtilityLibStrings, UtilityLibStringsGuid}};

// Runs each test once per array. SetUp registers the array as a package list in a fresh HII
// database and loads the table rows of the same package, so the tests can compare the two sides.
class StringPackage : public ::testing::TestWithParam<Package> {
 protected:
  void SetUp() override {
    const UINT8 *array = GetParam().array;
    // Skips the four-byte length word. That length counts the word itself, so array + length is
    // the end of the last package.
    Bytes body(array + 4, array + LoadUint32(array));
    Bytes list = sim::HiiPackageListBytes(GetParam().guid, {body});
    ASSERT_EQ(hii.Database()->NewPackageList(
                  hii.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
              EFI_SUCCESS)
        << hii.lastRefusal;
    for (const Row &row : ReadTable()) {
      if (row.package == GetParam().name) table[row.language][row.id] = row.text;
    }
  }
  // The size passed to GetString is in bytes, 1024 for this buffer. On an error the result is
  // empty and the caller has to look at status.
  std::u16string Get(const std::string &language, EFI_STRING_ID id, EFI_STATUS *status) {
    CHAR16 buffer[512];
    UINTN size = sizeof(buffer);
    *status = hii.String()->GetString(hii.String(), language.c_str(), handle, id, buffer, &size, nullptr);
    return EFI_ERROR(*status) ? u"" : std::u16string(buffer);
  }

  // Must be declared before hii, whose initialiser uses it; members are initialised in order of
  // declaration.
  sim::Simulator sim;
  sim::HiiModel &hii = sim::InstallHii(sim);
  EFI_HII_HANDLE handle = nullptr;
  std::map<std::string, std::map<unsigned, std::u16string>> table;  // language -> ID -> text
};

TEST_P(StringPackage, TableHoldsTheFixedIdsOfEachLanguage) {
  std::map<std::string, std::set<unsigned>> ids;
  for (const auto &[language, strings] : table) {
    for (const auto &entry : strings) ids[language].insert(entry.first);
  }
  EXPECT_EQ(ids, ExpectedIds(GetParam().name));
}

TEST_P(StringPackage, EveryStringOfEveryLanguageReadsBackAsInTheTable) {
  UINTN size = 64;
  char languages[64] = {};
  ASSERT_EQ(hii.String()->GetLanguages(hii.String(), handle, languages, &size), EFI_SUCCESS);
  // Five tags of five characters, four separators and the 0 byte take 30 of the 64 bytes.
  EXPECT_STREQ(languages, "en-US;fr-FR;zh-TW;es-ES;zh-CN");
  for (const std::string &language : Languages) {
    const std::map<unsigned, std::u16string> &strings = table[language];
    // Goes one past 39, the highest ID in use, so that an ID no language holds is tried for both
    // packages.
    for (unsigned id = 1; id <= 40; id++) {
      SCOPED_TRACE(language + " string " + std::to_string(id));
      EFI_STATUS status;
      std::u16string text = Get(language, static_cast<EFI_STRING_ID>(id), &status);
      auto want = strings.find(id);
      if (want == strings.end()) {
        // Absent here: another language holds it, or none does.
        bool elsewhere = false;
        // ID 21 of BootLibStrings exists in en-US only, so asking for it in fr-FR must give
        // EFI_INVALID_LANGUAGE, while ID 40 must give EFI_NOT_FOUND in every language.
        for (const auto &entry : table) elsewhere = elsewhere || entry.second.count(id) != 0;
        EXPECT_EQ(status, elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND);
        continue;
      }
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(text, Stored(want->second, language)) << sim::Utf8(text);
    }
  }
}

// The registered list is 20 bytes longer than the array: the 4-byte length word is left out, and a
// 20-byte list header and a 4-byte end package are added.
TEST_P(StringPackage, HeadersAndBlocksAreLaidOutAsFixed) {
  const sim::HiiPackageList *list = hii.Find(handle);
  ASSERT_NE(list, nullptr);
  // The array's length word counts itself and all packages, nothing else.
  EXPECT_EQ(list->bytes.size(), LoadUint32(GetParam().array) + 20);
  ASSERT_EQ(list->packages.size(), Languages.size());
  ASSERT_EQ(list->languages.size(), Languages.size());
  for (size_t i = 0; i < Languages.size(); i++) {
    const sim::HiiStringPackage &p = list->languages[i];
    SCOPED_TRACE(p.language);
    EXPECT_EQ(list->packages[i].type, EFI_HII_PACKAGE_STRINGS);
    EXPECT_EQ(p.language, Languages[i]);
    // 4 bytes of package header, two 4-byte fields, a 32-byte language window, a 2-byte name ID
    // and a 6-byte tag such as "en-US" with its 0 byte make 52. The string blocks follow at once,
    // so the offset is the same number.
    EXPECT_EQ(p.hdrSize, 52u);
    EXPECT_EQ(p.stringInfoOffset, 52u);
    EXPECT_TRUE(p.languageWindowZero);
    EXPECT_EQ(p.languageName, 1);
    EXPECT_EQ(p.bytesAfterEnd, 0u);
    // One UCS-2 block per string in ascending order, one SKIP2 over each
    // gap, END last.
    std::vector<sim::HiiBlock> expected;
    unsigned next = 1;
    std::set<unsigned> ids = ExpectedIds(GetParam().name)[p.language];
    for (unsigned id : ids) {
      // In the fr-FR package of BootLibStrings next is 10 after string 9, so the step to 20 needs
      // a skip of 10 from ID 10, and the step from 21 to 24 a skip of 3.
      if (id > next) expected.push_back({EFI_HII_SIBT_SKIP2, static_cast<EFI_STRING_ID>(next), id - next});
      expected.push_back({EFI_HII_SIBT_STRING_UCS2, static_cast<EFI_STRING_ID>(id), 1});
      next = id + 1;
    }
    // END stands at the ID after the last string and covers none itself.
    expected.push_back({EFI_HII_SIBT_END, static_cast<EFI_STRING_ID>(next), 0});
    // Stops here on a mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(p.blocks.size(), expected.size());
    for (size_t b = 0; b < expected.size(); b++) {
      EXPECT_EQ(p.blocks[b].type, expected[b].type) << "block " << b;
      EXPECT_EQ(p.blocks[b].firstId, expected[b].firstId) << "block " << b;
      EXPECT_EQ(p.blocks[b].count, expected[b].count) << "block " << b;
    }
  }
}

TEST_P(StringPackage, GlyphControlsOnlyAroundChineseRuns) {
  for (const std::string &language : Languages) {
    bool chinese = language == "zh-TW" || language == "zh-CN";
    for (const auto &[id, text] : table[language]) {
      std::u16string stored = *hii.Text(handle, language, static_cast<EFI_STRING_ID>(id));
      bool controls = stored.find(u'\xFFF0') != std::u16string::npos || stored.find(u'\xFFF1') != std::u16string::npos;
      bool hasChinese = false;
      for (char16_t c : text) hasChinese = hasChinese || Chinese(c);
      // Holds both ways: a text in a Chinese package without wide characters must have no
      // controls, and neither must any text of the other languages.
      EXPECT_EQ(controls, chinese && hasChinese) << language << " string " << id;
    }
  }
}

// The returned name becomes part of the test name, so package names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Strings, StringPackage, ::testing::ValuesIn(Packages),
                         [](const ::testing::TestParamInfo<Package> &info) { return std::string(info.param.name); });

// Each ready-made list is the list its array makes: the header with the
// package's GUID and the list's length, the array's packages, the end package.
TEST(StringPackageLists, EachListIsTheListItsArrayMakes) {
  const struct {
    const char *name;
    const UINT8 *array;
    const UINT8 *list;
    EFI_GUID guid;
  } lists[] = {{"BootLibStrings", BootLibStrings, BootLibStringsList, BootLibStringsGuid},
               {"UtilityLibStrings", UtilityLibStrings, UtilityLibStringsList, UtilityLibStringsGuid}};
  for (const auto &l : lists) {
    SCOPED_TRACE(l.name);
    Bytes expected = sim::HiiPackageListBytes(l.guid, {Bytes(l.array + 4, l.array + LoadUint32(l.array))});
    ASSERT_EQ(LoadUint32(l.list + 16), expected.size());
    EXPECT_EQ(Bytes(l.list, l.list + expected.size()), expected);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.list) % 8, 0u) << "the header's GUID and length are aligned";
  }
}

// A few texts written out unit by unit, so the rules above are not only
// checked against themselves.
TEST(StringPackageTexts, FixedTextsAndTheirGlyphControls) {
  sim::Simulator sim;
  sim::HiiModel &hii = sim::InstallHii(sim);
  EFI_HII_HANDLE boot = nullptr, utility = nullptr;
  // Both lists go into one database. The array pointer decides which handle receives the result.
  for (const Package &p : Packages) {
    Bytes list = sim::HiiPackageListBytes(p.guid, {Bytes(p.array + 4, p.array + LoadUint32(p.array))});
    ASSERT_EQ(hii.Database()->NewPackageList(hii.Database(),
                                             reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()),
                                             nullptr, p.array == BootLibStrings ? &boot : &utility),
              EFI_SUCCESS);
  }
  struct Expect {
    EFI_HII_HANDLE handle;
    const char *language;
    EFI_STRING_ID id;
    std::u16string text;
  };
  // A \x escape takes in every hex digit that follows it. When adding texts, let a backslash, the
  // closing quote or a character that is no hex digit come next.
  const Expect expected[] = {
      {boot, "en-US", 35, u"Boot Succeeded - "},
      {boot, "en-US", 36, u" has been blocked by the current security policy."},
      {boot, "en-US", 38, u" boot failed."},
      {boot, "en-US", 34, u"% of the system memory tested OK"},
      {boot, "en-US", 28, u"Do you want to recovery ROM part? (Caution: Not every OS is bootable in Recovery Mode.)"},
      {utility, "en-US", 2, u"Enter Current Password:"},
      {utility, "fr-FR", 1, u"Fran\u00E7ais"},
      {utility, "es-ES", 1, u"Espa\u00F1ol"},
      {utility, "zh-CN", 1, u"\xFFF1\u7B80\u4F53\u4E2D\u6587\xFFF0"},
      {utility, "zh-TW", 1, u"\xFFF1\u7E41\u9AD4\u4E2D\u6587\xFFF0"},
      // Runs split by a narrow "<Enter>"; full-width punctuation is wide too.
      {boot, "zh-CN", 8,
       u"\xFFF1\u6240\u9009\u7684\u542F\u52A8\u6620\u50CF\u672A\u901A\u8FC7\u9A8C\u8BC1\u3002\u8BF7\u6309\xFFF0"
       u" <Enter> \xFFF1\u7EE7\u7EED\u3002\xFFF0"},
      {boot, "zh-TW", 5, u"USB \xFFF1\u786C\u789F\xFFF0"},
  };
  for (const Expect &e : expected) {
    EXPECT_EQ(hii.Text(e.handle, e.language, e.id), e.text) << e.language << " string " << e.id;
  }
}

}  // namespace
