// The simulator's HII model: what NewPackageList accepts and refuses, and
// the string services' answers, called through the protocol tables as the
// driver calls them.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/Hii.h"

namespace {

using sim::Bytes;

// Each test builds a package list byte by byte, registers it through the database protocol's table
// and then asks the string protocol about it, while hii.Text and hii.Languages read the model
// directly as a cross-check. The fixture gives every test a fresh simulator and model, so handles
// and logged calls start anew. Two parameterised suites run one body over a table, one of
// malformed lists and one of language and ID pairs. Registration has to come first, since the
// string services need the handle it yields.
constexpr EFI_GUID ListGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Blocks and packages follow each other without padding, so plain appending yields the layout the
// parser walks.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The member order matters: hii is initialised from sim, so sim must be declared first. The model
// belongs to sim, which makes the reference valid for as long as the fixture lives.
class HiiModelTest : public ::testing::Test {
 protected:
  // The model reads PackageLength bytes from list.data(), so that field must not exceed the
  // vector's size. The status goes back unchecked because some callers expect a refusal.
  EFI_STATUS Register(const Bytes &list, EFI_HII_HANDLE *handle, EFI_HANDLE driver = nullptr) {
    return hii.Database()->NewPackageList(
        hii.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), driver, handle);
  }
  // EXPECT is used because gtest's ASSERT macros need a void function. On failure the test goes on
  // with a null handle.
  EFI_HII_HANDLE RegisterOrFail(const Bytes &list) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(Register(list, &handle), EFI_SUCCESS) << hii.lastRefusal;
    return handle;
  }
  // GetString with a large buffer; the text, or the status as an error.
  EFI_STATUS Get(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id, std::u16string *text) {
    CHAR16 buffer[256];
    // GetString counts bytes, not characters: 512 here, room for 255 characters and the
    // terminator.
    UINTN size = sizeof(buffer);
    EFI_STATUS status = hii.String()->GetString(hii.String(), language, handle, id, buffer, &size, nullptr);
    // The buffer is uninitialised until the call succeeds, so it is read only then; on an error
    // *text keeps its earlier value.
    if (!EFI_ERROR(status)) *text = std::u16string(buffer);
    return status;
  }

  sim::Simulator sim;
  sim::HiiModel &hii = sim::InstallHii(sim);
};

// The nine blocks take the IDs 1 to 11 in order: two single strings (1, 2), a pair (3, 4), a
// duplicate (5), skips of two (6, 7) and three (8 to 10), a font block that takes no ID, and the
// last string (11). Skipped IDs are absent from the map rather than present with empty text.
TEST_F(HiiModelTest, ReadsEveryBlockKindAndKeepsItsOwnCopy) {
  Bytes blocks = Concat({sim::HiiUcs2Block(u"one"),
                         {EFI_HII_SIBT_STRING_UCS2_FONT, 7, 't', 0, 'w', 0, 'o', 0, 0, 0},
                         {EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'a', 0, 0, 0, 'b', 0, 0, 0},  // 3 and 4
                         {EFI_HII_SIBT_DUPLICATE, 1, 0},                                 // 5 = 1
                         {EFI_HII_SIBT_SKIP1, 2},                                        // 6, 7
                         sim::HiiSkip2Block(3),                                          // 8 to 10
                         {EFI_HII_SIBT_EXT2, 0x40, 7, 0, 0xAA, 0xBB, 0xCC},              // a font block
                         sim::HiiUcs2Block(u"eleven"),
                         sim::HiiEndBlock()});
  // A package header is a 24-bit length, low byte first, then the type. The length counts the
  // header itself: 4 bytes plus 4 of content make 8.
  Bytes forms = {8, 0, 0, EFI_HII_PACKAGE_FORMS, 1, 2, 3, 4};
  Bytes list = sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageBytes("en-US", blocks), forms});
  EFI_HANDLE driver = sim.ImageHandle();
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(Register(list, &handle, driver), EFI_SUCCESS) << hii.lastRefusal;
  // The new size equals the old one, so the zeros overwrite the same storage. A model that had
  // kept only a pointer to it would fail the checks below.
  list.assign(list.size(), 0);  // the caller's buffer may go away

  const sim::HiiPackageList *kept = hii.Find(handle);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(sim::SameGuid(kept->guid, ListGuid));
  EXPECT_EQ(kept->driverHandle, driver);
  // The string package and the forms package; the end package is not recorded.
  ASSERT_EQ(kept->packages.size(), 2u);
  EXPECT_EQ(kept->packages[1].type, EFI_HII_PACKAGE_FORMS);
  EXPECT_EQ(kept->packages[1].length, 8u);
  const std::map<EFI_STRING_ID, std::u16string> expected = {{1, u"one"}, {2, u"two"}, {3, u"a"},
                                                            {4, u"b"},   {5, u"one"}, {11, u"eleven"}};
  EXPECT_EQ(kept->languages.at(0).strings, expected);
  // One past the last ID used, 11; the END block takes none.
  EXPECT_EQ(kept->languages.at(0).nextId, 12u);
  // The END block is recorded too: eight blocks before it and END itself make nine.
  EXPECT_EQ(kept->languages.at(0).blocks.size(), 9u);
  std::u16string text;
  EXPECT_EQ(Get(handle, "en-US", 11, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"eleven");
  EXPECT_EQ(Get(handle, "EN-us", 2, &text), EFI_SUCCESS) << "language codes compare case-insensitively";
  EXPECT_EQ(text, u"two");
}

// One malformed list and a fragment of the message it must produce. Matching the fragment shows
// that the intended check refused the list, as the status is EFI_INVALID_PARAMETER in each case.
struct Refusal {
  const char *name;
  Bytes list;
  const char *reason;  // part of the model's refusal text
};
// gtest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

// PackageLength follows the 16-byte GUID in the list header, hence offset 16. The vector keeps its
// size, so a larger length than that would send the parser past the end.
Bytes WithPackageLength(Bytes list, UINT32 length) {
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

// Wraps the blocks in a well-formed header and list, so that only the blocks can cause a refusal.
// They are taken as they are; the caller supplies the END block or leaves it out on purpose.
Bytes Good(const Bytes &blocks) {
  return sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageBytes("en-US", blocks)});
}

std::vector<Refusal> Refusals() {
  Bytes ok = Concat({sim::HiiUcs2Block(u"x"), sim::HiiEndBlock()});
  // The list header alone: 16 bytes of GUID and 4 of PackageLength, which WithPackageLength fills
  // in for each hand-built list.
  Bytes header(20, 0);
  std::vector<Refusal> r;
  // A length of 20 covers the header only, without the 4 bytes an end package needs.
  r.push_back({"ListShorterThanHeaderAndEnd", WithPackageLength(Good(ok), 20), "leaves no room"});
  Bytes zeroLength = Concat({header, {0, 0, 0, EFI_HII_PACKAGE_FORMS}, {4, 0, 0, EFI_HII_PACKAGE_END}});
  // A walk that advances by the package length would never get past a length of 0. The 28 is
  // correct for the list: 20 + 4 + 4.
  r.push_back({"PackageOfLengthZero", WithPackageLength(zeroLength, 28), "does not fit"});
  Bytes pastList = Concat({header, {64, 0, 0, EFI_HII_PACKAGE_FORMS, 0, 0, 0, 0}, {4, 0, 0, EFI_HII_PACKAGE_END}});
  // The package claims 64 bytes, but only 12 of the list's 32 remain after the header.
  r.push_back({"PackagePastTheList", WithPackageLength(pastList, 32), "does not fit"});
  Bytes noEnd = Concat({header, {8, 0, 0, EFI_HII_PACKAGE_FORMS, 0, 0, 0, 0}});
  r.push_back({"NoEndPackage", WithPackageLength(noEnd, 28), "no end package"});
  Bytes endFirst = Concat({header, {4, 0, 0, EFI_HII_PACKAGE_END}, {4, 0, 0, EFI_HII_PACKAGE_FORMS}});
  r.push_back({"EndPackageNotLast", WithPackageLength(endFirst, 28), "not the list's last"});
  Bytes longEnd = Concat({header, {8, 0, 0, EFI_HII_PACKAGE_END, 0, 0, 0, 0}});
  // This end package does finish exactly at the list's end (20 + 8 = 28), yet it is refused
  // because an end package must be 4 bytes long.
  r.push_back({"EndPackageLongerThanFour", WithPackageLength(longEnd, 28), "not the list's last"});

  Bytes package = sim::HiiStringPackageBytes("en-US", ok);
  Bytes shortHdr = package;
  // The language code starts at offset 46, after the 4-byte package header, two UINT32 fields, the
  // 32-byte LanguageWindow and the 2-byte language name. A HdrSize of 46 therefore leaves it no
  // bytes. Writing one byte is enough, since the true value, 52, has zero upper bytes.
  shortHdr[4] = 46;  // HdrSize without room for the code
  r.push_back({"HdrSizeWithoutLanguage", sim::HiiPackageListBytes(ListGuid, {shortHdr}), "HdrSize"});
  Bytes unterminated = package;
  // Bytes 46 to 49 hold "en-U"; the "S" and the terminator at 50 and 51 fall outside the header.
  unterminated[4] = 50;  // the code's terminator lies beyond HdrSize
  r.push_back({"LanguageNotTerminated", sim::HiiPackageListBytes(ListGuid, {unterminated}), "language code"});
  Bytes farInfo = package;
  // The whole package is 58 bytes: 52 of header, 5 for the string block and 1 for END.
  farInfo[8] = 200;
  r.push_back({"StringInfoOffsetPastPackage", sim::HiiPackageListBytes(ListGuid, {farInfo}), "StringInfoOffset"});
  r.push_back({"NoEndBlock", Good(sim::HiiUcs2Block(u"x")), "without an END block"});
  // The package ends in the middle of a two-byte character, before a terminator is found.
  r.push_back({"UnterminatedString", Good({EFI_HII_SIBT_STRING_UCS2, 'x', 0, 'y'}), "runs past"});
  // The block is well formed, but the model does not decode this string type and refuses the list
  // instead of guessing at the text.
  r.push_back({"CompressedString", Good({EFI_HII_SIBT_STRING_SCSU, 'x', 0, EFI_HII_SIBT_END}), "not read"});
  r.push_back({"UnknownBlock", Good({0x55, EFI_HII_SIBT_END}), "not read"});
  // The skip covers IDs 1 to 0xFFFF, so the string after it would need 0x10000, which does not fit
  // EFI_STRING_ID.
  r.push_back({"SkipBeyondLastId", Good(Concat({sim::HiiSkip2Block(0xFFFF), ok})), "beyond 0xFFFF"});
  r.push_back({"DuplicateOfMissingString", Good({EFI_HII_SIBT_DUPLICATE, 9, 0, EFI_HII_SIBT_END}), "duplicate"});
  // SKIP2 carries a two-byte count, and only one byte of it is there.
  r.push_back({"SkipCountCut", Good({EFI_HII_SIBT_SKIP2, 1}), "runs past"});
  return r;
}

class HiiRefusal : public HiiModelTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HiiRefusal, ListIsRefusedAndNotKept) {
  // A recognisable non-null value, never dereferenced, so that any write to the handle shows at
  // the end of the test.
  EFI_HII_HANDLE handle = reinterpret_cast<EFI_HII_HANDLE>(1);
  EXPECT_EQ(Register(GetParam().list, &handle), EFI_INVALID_PARAMETER);
  EXPECT_NE(hii.lastRefusal.find(GetParam().reason), std::string::npos) << hii.lastRefusal;
  EXPECT_TRUE(hii.lists.empty());
  EXPECT_EQ(handle, reinterpret_cast<EFI_HII_HANDLE>(1)) << "the handle is written only on success";
}

// gtest builds test names from these strings, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Hii, HiiRefusal, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// The pair of GUID and driver handle identifies a registration. The null driver handle counts as a
// value of its own, so the same list is accepted a second time under it.
TEST_F(HiiModelTest, SameGuidIsRefusedOnlyForTheSameDriverHandle) {
  Bytes list = sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageWith("en-US", {u"English"})});
  EFI_HII_HANDLE first = nullptr, second = nullptr, other = nullptr;
  EXPECT_EQ(Register(list, &first, sim.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Register(list, &second, sim.ImageHandle()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Register(list, &other, nullptr), EFI_SUCCESS);
  EXPECT_NE(first, other);
  EXPECT_EQ(Register(list, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hii.Database()->NewPackageList(hii.Database(), nullptr, nullptr, &first), EFI_INVALID_PARAMETER);
}

TEST_F(HiiModelTest, GetLanguagesInPackageOrderWithSizeProtocol) {
  EFI_HII_HANDLE handle = RegisterOrFail(sim::HiiPackageListBytes(
      ListGuid, {sim::HiiStringPackageWith("en-US", {u"English"}), sim::HiiStringPackageWith("fr-FR", {u"Français"})}));
  hii.AddLanguage(handle, "x-UEFI-ns");
  const std::string expected = "en-US;fr-FR;x-UEFI-ns";
  EFI_HII_STRING_PROTOCOL *s = hii.String();

  UINTN size = 0;
  // A null buffer with size 0 is the way to ask for the size: 21 characters and the terminator, 22
  // bytes.
  EXPECT_EQ(s->GetLanguages(s, handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size() + 1);
  std::vector<CHAR8> buffer(size, 'X');
  // One byte short, so that only the terminator lacks room; the call must still write nothing, not
  // a truncated list.
  size = buffer.size() - 1;
  EXPECT_EQ(s->GetLanguages(s, handle, buffer.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 'X') << "nothing written when too small";
  size = buffer.size();
  EXPECT_EQ(s->GetLanguages(s, handle, buffer.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(size, expected.size() + 1);

  size = 4;
  // A null buffer is a size query only when the size is 0; with another size it is a bad
  // parameter.
  EXPECT_EQ(s->GetLanguages(s, handle, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->GetLanguages(s, handle, buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  size = buffer.size();
  // The address of a local is no registered list's address, so the lookup finds nothing. The size
  // is restored first so that it cannot be the cause of the error.
  EXPECT_EQ(s->GetLanguages(s, reinterpret_cast<EFI_HII_HANDLE>(&size), buffer.data(), &size), EFI_NOT_FOUND);
}

struct StringCase {
  const char *name;
  const char *language;
  EFI_STRING_ID id;
  // The expected statuses of GetString and then SetString, which are called in that order on the
  // same ID, so GetString sees the text as registered.
  EFI_STATUS get;
  EFI_STATUS set;
};
void PrintTo(const StringCase &c, std::ostream *os) { *os << c.name; }

class HiiStringCase : public HiiModelTest, public ::testing::WithParamInterface<StringCase> {};

// en-US holds 1 and 2, fr-FR 1 and (after a skip) 3.
TEST_P(HiiStringCase, GetAndSetAnswerAsTheLanguageHoldsTheId) {
  Bytes fr = sim::HiiStringPackageBytes("fr-FR", Concat({sim::HiiUcs2Block(u"Français"), sim::HiiSkip2Block(1),
                                                         sim::HiiUcs2Block(u"trois"), sim::HiiEndBlock()}));
  EFI_HII_HANDLE handle = RegisterOrFail(
      sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageWith("en-US", {u"English", u"two"}), fr}));
  const StringCase &c = GetParam();
  std::u16string text;
  EXPECT_EQ(Get(handle, c.language, c.id, &text), c.get);
  EFI_STATUS set = hii.String()->SetString(hii.String(), handle, c.id, c.language, u"new", nullptr);
  EXPECT_EQ(set, c.set);
  std::optional<std::u16string> now = hii.Text(handle, c.language, c.id);
  if (!EFI_ERROR(set)) {
    EXPECT_EQ(now, std::u16string(u"new"));
    // Only that language changed.
    const char *other = std::string(c.language) == "en-US" ? "fr-FR" : "en-US";
    // In both succeeding cases the other language does not hold the ID, so Text gives nullopt,
    // which also differs from "new". A SetString that added the text there would fail here.
    EXPECT_NE(hii.Text(handle, other, c.id), std::optional<std::u16string>(u"new"));
  } else {
    EXPECT_NE(now, std::optional<std::u16string>(u"new"));
  }
}

// GetString tells two kinds of absence apart: EFI_INVALID_LANGUAGE when another language holds the
// ID, EFI_NOT_FOUND when none does. SetString answers EFI_NOT_FOUND for both, and for ID 0, which
// GetString rejects as a parameter.
INSTANTIATE_TEST_SUITE_P(
    Hii, HiiStringCase,
    ::testing::Values(StringCase{"HeldInEnglish", "en-US", 2, EFI_SUCCESS, EFI_SUCCESS},
                      StringCase{"HeldAfterSkip", "fr-FR", 3, EFI_SUCCESS, EFI_SUCCESS},
                      StringCase{"SkippedInFrench", "fr-FR", 2, EFI_INVALID_LANGUAGE, EFI_NOT_FOUND},
                      StringCase{"BeyondEnglish", "en-US", 3, EFI_INVALID_LANGUAGE, EFI_NOT_FOUND},
                      StringCase{"InNoLanguage", "en-US", 4, EFI_NOT_FOUND, EFI_NOT_FOUND},
                      StringCase{"LanguageAbsent", "de-DE", 1, EFI_INVALID_LANGUAGE, EFI_NOT_FOUND},
                      StringCase{"IdZero", "en-US", 0, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST_F(HiiModelTest, GetStringReportsTheSizeItNeeds) {
  EFI_HII_HANDLE handle =
      RegisterOrFail(sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageWith("en-US", {u"abc"})}));
  EFI_HII_STRING_PROTOCOL *s = hii.String();
  UINTN size = 0;
  EXPECT_EQ(s->GetString(s, "en-US", handle, 1, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Sizes are in bytes and include the terminator: four CHAR16 make 8.
  EXPECT_EQ(size, 8u);
  CHAR16 buffer[4] = {'X', 'X', 'X', 'X'};
  // Room for the three letters but not for the terminator.
  size = 6;
  EXPECT_EQ(s->GetString(s, "en-US", handle, 1, buffer, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], u'X');
  size = 8;
  EXPECT_EQ(s->GetString(s, "en-US", handle, 1, buffer, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  size = 4;
  EXPECT_EQ(s->GetString(s, "en-US", handle, 1, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->GetString(s, nullptr, handle, 1, buffer, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->GetString(s, "en-US", nullptr, 1, buffer, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiModelTest, NewStringReservesTheIdInEveryLanguage) {
  // French holds 1 and 5 with 2 to 4 skipped, so its next ID is 6 while English would continue at
  // 3.
  Bytes fr = sim::HiiStringPackageBytes("fr-FR", Concat({sim::HiiUcs2Block(u"Français"), sim::HiiSkip2Block(3),
                                                         sim::HiiUcs2Block(u"cinq"), sim::HiiEndBlock()}));
  EFI_HII_HANDLE handle = RegisterOrFail(
      sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageWith("en-US", {u"English", u"two"}), fr}));
  EFI_HII_STRING_PROTOCOL *s = hii.String();
  EFI_STRING_ID id = 0;
  // One after the highest ID of any language (fr-FR's 5).
  ASSERT_EQ(s->NewString(s, handle, &id, "en-US", nullptr, u"added", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(hii.Text(handle, "en-US", 6), std::u16string(u"added"));
  // An empty text, not nullopt: the ID is held in French too, and that is what lets the SetString
  // below succeed.
  EXPECT_EQ(hii.Text(handle, "fr-FR", 6), std::u16string(u""));
  EXPECT_EQ(s->SetString(s, handle, 6, "fr-FR", u"ajouté", nullptr), EFI_SUCCESS);
  EXPECT_EQ(hii.Text(handle, "fr-FR", 6), std::u16string(u"ajouté"));

  // A language the list lacks gets a package of its own, listed last.
  EFI_STRING_ID next = 0;
  ASSERT_EQ(s->NewString(s, handle, &next, "es-ES", nullptr, u"nuevo", nullptr), EFI_SUCCESS);
  EXPECT_EQ(next, 7);
  EXPECT_EQ(hii.Languages(handle), "en-US;fr-FR;es-ES");
  EXPECT_EQ(hii.Text(handle, "es-ES", 7), std::u16string(u"nuevo"));
  // The new package holds the string just added and is not filled with the list's earlier IDs.
  EXPECT_EQ(hii.Text(handle, "es-ES", 1), std::nullopt);

  EXPECT_EQ(s->NewString(s, handle, nullptr, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s->NewString(s, nullptr, &id, "en-US", nullptr, u"x", nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiModelTest, MembersLogAndFollowFaultPlans) {
  EFI_HII_HANDLE handle =
      RegisterOrFail(sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageWith("en-US", {u"English"})}));
  // Drops the setup's registration from the log. It has the same GUID, length and driver as the
  // one below, so the count of 1 at the end would otherwise be 2.
  sim.ClearCalls();
  // The plan fails the second call only. That call is still logged, but it must leave the text of
  // the first in place.
  sim.FailService("HiiString.SetString", sim::FaultPlan::Once(2, EFI_DEVICE_ERROR));
  EFI_HII_STRING_PROTOCOL *s = hii.String();
  EXPECT_EQ(s->SetString(s, handle, 1, "en-US", u"a", nullptr), EFI_SUCCESS);
  EXPECT_EQ(s->SetString(s, handle, 1, "en-US", u"b", nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(hii.Text(handle, "en-US", 1), std::u16string(u"a"));
  EXPECT_EQ(sim.CountCalls("HiiString.SetString", "hii#1 id=1 en-US"), 2u) << sim.CallLogText();

  sim.FailService("HiiDatabase.NewPackageList", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EFI_HII_HANDLE refused = nullptr;
  Bytes list = sim::HiiPackageListBytes(ListGuid, {sim::HiiStringPackageWith("en-US", {u"English"})});
  // This GUID and driver pair is already registered, which alone would give EFI_INVALID_PARAMETER.
  // The planned status shows that the fault is applied before the model's own checks.
  EXPECT_EQ(Register(list, &refused), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim.CountCalls("HiiDatabase.NewPackageList", "guid=" + sim::GuidText(ListGuid) + " length=" +
                                                             std::to_string(list.size()) + " driver=(null)"),
            1u)
      << sim.CallLogText();
}

TEST_F(HiiModelTest, UnmodelledMembersAreMisuse) {
  auto remove = hii.Database()->RemovePackageList;
  EXPECT_EQ(remove(hii.Database(), nullptr), EFI_UNSUPPORTED);
  // Misuse is recorded in the simulator and the call still returns, so a test has to look at this
  // list to notice it. ASSERT guards the index below.
  ASSERT_EQ(sim.Misuse().size(), 1u);
  EXPECT_NE(sim.Misuse()[0].find("RemovePackageList"), std::string::npos);
}

// Uses a simulator of its own because the fixture installs all five protocols. A protocol left out
// is simply not found on the handle.
TEST(HiiInstall, OnlyTheChosenProtocolsAreInstalled) {
  sim::Simulator sim;
  sim::HiiParts parts;
  parts.database = false;
  parts.font = false;
  sim::HiiModel &hii = sim::InstallHii(sim, parts);
  EXPECT_EQ(sim.ProtocolOn(hii.handle, EFI_HII_STRING_PROTOCOL_GUID), hii.String());
  EXPECT_EQ(sim.ProtocolOn(hii.handle, EFI_HII_DATABASE_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(sim.ProtocolOn(hii.handle, EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID), hii.ConfigRouting());
  EXPECT_EQ(sim.ProtocolOn(hii.handle, EFI_HII_FONT_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(sim.ProtocolOn(hii.handle, EFI_HII_IMAGE_PROTOCOL_GUID), hii.Image());
}

}  // namespace
