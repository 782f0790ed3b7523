// The driver's HII layer against the simulator's HII database and string
// protocols: locating the protocols, the package list that registration
// builds, the language list, setting a string in all languages, and the two
// start-up steps within a whole load of the image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "firmware/Pool.h"
#include "services/Hii.h"
#include "sim/Hii.h"
#include "sim/Testing.h"
#include "strings/StringPackages.h"
#include "text/Memory.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;

constexpr EFI_GUID TestListGuid = {0x8A1B2C3D, 0x4E5F, 0x4A6B, {0x9C, 0x8D, 0x7E, 0x6F, 0x5A, 0x4B, 0x3C, 0x2D}};

// HiiRegisterPackages with the arrays given and the closing NULL.
EFI_HII_HANDLE Register(const EFI_GUID &guid, EFI_HANDLE driver, const std::vector<const UINT8 *> &arrays) {
  // A variadic call cannot be built from a vector at run time, so each size has its own call. The
  // default branch passes three arrays and ignores any beyond them.
  switch (arrays.size()) {
    case 0:
      return HiiRegisterPackages(&guid, driver, nullptr);
    case 1:
      return HiiRegisterPackages(&guid, driver, arrays[0], nullptr);
    case 2:
      return HiiRegisterPackages(&guid, driver, arrays[0], arrays[1], nullptr);
    default:
      return HiiRegisterPackages(&guid, driver, arrays[0], arrays[1], arrays[2], nullptr);
  }
}

// A package array of string packages; language i holds strings 1..counts[i]
// ("<code> 1", "<code> 2", ...). No languages: one forms package instead.
Bytes TestArray(const std::vector<std::pair<std::string, int>> &languages) {
  std::vector<Bytes> packages;
  for (const auto &[code, count] : languages) {
    std::vector<std::u16string> strings;
    // IDs count from 1, so the string at index 0 of the vector is string 1 of the package.
    for (int id = 1; id <= count; id++) {
      std::string text = code + " " + std::to_string(id);
      // Widens the text char by char, which is right only for ASCII codes and digits.
      strings.push_back(std::u16string(text.begin(), text.end()));
    }
    packages.push_back(sim::HiiStringPackageWith(code, strings));
  }
  // Eight bytes in all: a 24-bit little-endian length of 8, the type in the fourth byte, and four
  // zero bytes of body. The list then has contents and can be registered, yet holds no language.
  if (languages.empty()) packages.push_back(Bytes{8, 0, 0, EFI_HII_PACKAGE_FORMS, 0, 0, 0, 0});
  return sim::HiiPackageArray(packages);
}

// Shared base of the tests that call the HII functions directly, without loading the whole image.
// A test calls Start first, then registers lists, and looks at the result through the model in
// hii.
class HiiLayer : public sim::SimulatorTest {
 protected:
  // Installs no HII protocol yet, so that each test can choose through Start which ones exist.
  void SetUp() override { sim::AttachServiceTables(sim); }
  // The HII protocols installed and located, as start-up step 5 leaves them.
  void Start(sim::HiiParts parts = {}) {
    hii = &sim::InstallHii(sim, parts);
    EXPECT_EQ(HiiProtocolsStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
    // Drops the five lookups from the log, so that later counts cover only what the test itself
    // causes.
    sim.ClearCalls();
  }
  // Null until Start has run; it points at the model InstallHii returned and is not freed here.
  sim::HiiModel *hii = nullptr;
};

// --- HiiProtocolsStartup -----------------------------------------------------

struct LocateCase {
  // Also serves as the test's name suffix, so it has to be unique in the suite and free of spaces
  // and punctuation.
  const char *name;
  sim::HiiParts parts;
  uint64_t failingLookup;  // the nth LocateProtocol fails; 0: none
};
// googletest finds this by argument type and prints the case name in failure messages in place of
// a dump of the struct's bytes.
void PrintTo(const LocateCase &c, std::ostream *os) { *os << c.name; }

// The cases do not go through Start, because the failing lookup has to be armed between installing
// the protocols and looking them up.
class HiiLocate : public HiiLayer, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(HiiLocate, EachProtocolFoundOrLeftNull) {
  const LocateCase &c = GetParam();
  sim::HiiModel &model = sim::InstallHii(sim, c.parts);
  // Lookups are counted from 1 in the order HiiProtocolsStartup makes them, so 2 hits the database
  // protocol. It is installed in that case, but its pointer must stay null while the three lookups
  // after it still succeed.
  if (c.failingLookup != 0) sim.FailService("LocateProtocol", sim::FaultPlan::Once(c.failingLookup, EFI_NOT_FOUND));
  EXPECT_EQ(HiiProtocolsStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);

  // A pointer is expected only if the protocol is installed and its own lookup was not the one
  // made to fail. With failingLookup 0 the second condition always holds, since order starts at 1.
  auto expect = [&](bool present, uint64_t order, const void *pointer, const void *interface) {
    bool found = present && c.failingLookup != order;
    EXPECT_EQ(pointer, found ? interface : nullptr) << "lookup " << order;
  };
  expect(c.parts.string, 1, TheHiiString, model.String());
  expect(c.parts.database, 2, TheHiiDatabase, model.Database());
  expect(c.parts.configRouting, 3, TheHiiConfigRouting, model.ConfigRouting());
  expect(c.parts.font, 4, TheHiiFont, model.Font());
  expect(c.parts.image, 5, TheHiiImage, model.Image());
  // One lookup each, in this order, whatever was found.
  const EFI_GUID *order[] = {&EFI_HII_STRING_PROTOCOL_GUID, &EFI_HII_DATABASE_PROTOCOL_GUID,
                             &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &EFI_HII_FONT_PROTOCOL_GUID,
                             &EFI_HII_IMAGE_PROTOCOL_GUID};
  // Checks the total over all services, so an extra call of any kind fails too. It is an ASSERT
  // because the loop below indexes five entries.
  ASSERT_EQ(sim.Calls().size(), 5u) << sim.CallLogText();
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(sim.Calls()[i].service, "LocateProtocol");
    EXPECT_EQ(sim.Calls()[i].args, sim::GuidText(*order[i]));
  }
}

// Taking a pointer to member lets one helper switch off any single protocol, so a table row names
// just the part that is absent.
sim::HiiParts Without(bool sim::HiiParts::*member) {
  sim::HiiParts parts;
  parts.*member = false;
  return parts;
}

// The "No..." rows leave out one protocol each and "None" leaves out all five. The last row
// installs everything but makes a lookup fail, which must have the same effect on that one
// pointer.
INSTANTIATE_TEST_SUITE_P(Hii, HiiLocate,
                         ::testing::Values(LocateCase{"AllFive", {}, 0},
                                           LocateCase{"NoString", Without(&sim::HiiParts::string), 0},
                                           LocateCase{"NoDatabase", Without(&sim::HiiParts::database), 0},
                                           LocateCase{"NoConfigRouting", Without(&sim::HiiParts::configRouting), 0},
                                           LocateCase{"NoFont", Without(&sim::HiiParts::font), 0},
                                           LocateCase{"NoImage", Without(&sim::HiiParts::image), 0},
                                           LocateCase{"None", {false, false, false, false, false}, 0},
                                           LocateCase{"DatabaseLookupFails", {}, 2}),
                         [](const ::testing::TestParamInfo<LocateCase> &info) { return std::string(info.param.name); });

// --- HiiRegisterPackages -----------------------------------------------------

TEST_F(HiiLayer, BootLibStringsAloneMakeTheListLayout) {
  Start();
  // This length word counts its own 4 bytes. The list drops them and adds a 20-byte header and a
  // 4-byte end package, so its size is arrayLength - 4 + 24, or arrayLength + 20. An array of
  // length 104 would give a list of 124 bytes.
  const UINT32 arrayLength = LoadUint32(BootLibStrings);
  EFI_HII_HANDLE handle = Register(BootLibStringsGuid, sim.ImageHandle(), {BootLibStrings});
  ASSERT_NE(handle, nullptr) << hii->lastRefusal;
  const sim::HiiPackageList *list = hii->Find(handle);
  ASSERT_NE(list, nullptr);
  const Bytes &bytes = list->bytes;
  ASSERT_EQ(bytes.size(), arrayLength + 20);
  // The list header is the 16-byte GUID followed by PackageLength at offset 16.
  EXPECT_EQ(0, std::memcmp(bytes.data(), &BootLibStringsGuid, 16));
  EXPECT_EQ(LoadUint32(bytes.data() + 16), arrayLength + 20) << "PackageLength";
  EXPECT_EQ(0, std::memcmp(bytes.data() + 20, BootLibStrings + 4, arrayLength - 4)) << "packages from offset 20";
  // The end package is a bare package header: a 24-bit little-endian length of 4, then the type
  // byte 0xDF.
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x04, 0x00, 0x00, 0xDF}));
  EXPECT_EQ(list->driverHandle, sim.ImageHandle());
  // The list was built in one zeroed pool buffer and freed after registration.
  EXPECT_EQ(sim.CountCalls("AllocatePool", "size=" + std::to_string(arrayLength + 20)), 1u) << sim.CallLogText();
  // Together with the single allocation above, this shows that nothing but the list buffer was
  // taken from the pool and given back.
  EXPECT_EQ(sim.CountCalls("FreePool"), 1u);
}

TEST_F(HiiLayer, ArraysJoinInArgumentOrder) {
  Start();
  Bytes first = TestArray({{"en-US", 2}, {"fr-FR", 1}});
  Bytes second = TestArray({{"es-ES", 3}});
  EFI_HII_HANDLE handle = Register(TestListGuid, nullptr, {first.data(), second.data()});
  ASSERT_NE(handle, nullptr) << hii->lastRefusal;
  const Bytes &bytes = hii->Find(handle)->bytes;
  // Both length words are gone, and 24 is the list header's 20 bytes plus the end package's 4.
  ASSERT_EQ(bytes.size(), (first.size() - 4) + (second.size() - 4) + 24);
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 20 + first.size() - 4), Bytes(first.begin() + 4, first.end()));
  // Counted from the back: the second array's packages end just before the 4-byte end package, so
  // there is no gap or leftover after them.
  EXPECT_EQ(Bytes(bytes.end() - 4 - (second.size() - 4), bytes.end() - 4), Bytes(second.begin() + 4, second.end()));
  // The languages follow package order across the array boundary, so swapped arrays would put
  // es-ES first.
  EXPECT_EQ(hii->Languages(handle), "en-US;fr-FR;es-ES");
  // The last string of the last package, so a copy of the second array that came up short would
  // show here.
  EXPECT_EQ(hii->Text(handle, "es-ES", 3), std::u16string(u"es-ES 3"));
}

// One registration and how far it should get. The three flags follow the order of the steps: a
// list that was offered was allocated first, and one that was registered was offered first.
struct RegisterCase {
  const char *name;
  std::vector<Bytes> arrays;  // none: only the closing NULL
  // Called after Start, so that a planned fault counts from the registration and not from the
  // protocol lookups.
  std::function<void(sim::Simulator &)> arm;
  sim::HiiParts parts;
  bool allocates;  // the list buffer was asked for
  bool offered;    // the list reached NewPackageList
  bool registered;
};
void PrintTo(const RegisterCase &c, std::ostream *os) { *os << c.name; }

// A length word with no packages behind it, low byte first. The top byte is fixed at 0, so it can
// express lengths up to 0xFFFFFF; the cases need only 3 and 4.
Bytes LengthWord(UINT32 length) { return Bytes{UINT8(length), UINT8(length >> 8), UINT8(length >> 16), 0}; }

std::vector<RegisterCase> RegisterCases() {
  Bytes good = TestArray({{"en-US", 1}});
  Bytes badPackage = good;
  // Offset 4 is the first byte after the array's length word, the low byte of the package's own
  // 24-bit length. The array's length stays correct, so HiiRegisterPackages, which does not look
  // inside packages, still builds and offers the list; the refusal has to come from the database.
  badPackage[4] = 0xF0;  // the string package claims more bytes than the array holds
  auto none = [](sim::Simulator &) {};
  // Hits the first allocation after arming, which is the list buffer.
  auto noMemory = [](sim::Simulator &s) { s.FailService(sim::AllocationFault, sim::FaultPlan::Once(1)); };
  auto refused = [](sim::Simulator &s) { s.FailService("HiiDatabase.NewPackageList", sim::FaultPlan::Once(1)); };
  const sim::HiiParts all, noDatabase = Without(&sim::HiiParts::database);
  // The first four rows are turned away by the sizing pass, before any memory is asked for. An
  // empty array adds 0 to the total, so it is harmless beside a full one but leaves nothing to
  // register when alone. The other rows fail one step later each, at the allocation or at the
  // database, apart from the row that succeeds.
  return {
      {"OnlyNull", {}, none, all, false, false, false},
      {"EmptyArray", {LengthWord(4)}, none, all, false, false, false},
      {"TwoEmptyArrays", {LengthWord(4), LengthWord(4)}, none, all, false, false, false},
      {"LengthWordBelowFour", {LengthWord(3)}, none, all, false, false, false},
      {"EmptyArrayBeforeAFullOne", {LengthWord(4), good}, none, all, true, true, true},
      {"NoDatabase", {good}, none, noDatabase, true, false, false},
      {"NoMemory", {good}, noMemory, all, true, false, false},
      {"DatabaseFails", {good}, refused, all, true, true, false},
      {"DatabaseRefusesTheList", {badPackage}, none, all, true, true, false},
  };
}

class HiiRegister : public HiiLayer, public ::testing::WithParamInterface<RegisterCase> {};

// Each case is checked at three points: whether memory was asked for, whether the database was
// called, and whether a list remains in the model.
TEST_P(HiiRegister, AnswersNullOnEveryFailure) {
  const RegisterCase &c = GetParam();
  Start(c.parts);
  c.arm(sim);
  std::vector<const UINT8 *> arrays;
  // These pointers borrow from the case's own vectors, which outlive the call.
  for (const Bytes &a : c.arrays) arrays.push_back(a.data());
  // Compared before and after by attempts, because a refused allocation must count as asked for:
  // the NoMemory row expects allocates to be true.
  uint64_t before = sim.AllocationAttempts();
  EFI_HII_HANDLE handle = Register(TestListGuid, sim.ImageHandle(), arrays);
  EXPECT_EQ(handle != nullptr, c.registered) << sim.CallLogText();
  EXPECT_EQ(sim.AllocationAttempts() > before, c.allocates) << sim.CallLogText();
  EXPECT_EQ(hii->lists.size(), c.registered ? 1u : 0u);
  // The model's handle is the address of its list entry, so the handle must point at the one list
  // stored.
  if (c.registered) EXPECT_EQ(handle, hii->lists[0].get());
  EXPECT_EQ(sim.CountCalls("HiiDatabase.NewPackageList"), c.offered ? 1u : 0u);
  // A built list is always freed again (the fixture checks for leaks).
}

INSTANTIATE_TEST_SUITE_P(Hii, HiiRegister, ::testing::ValuesIn(RegisterCases()),
                         [](const ::testing::TestParamInfo<RegisterCase> &info) {
                           return std::string(info.param.name);
                         });

// --- GetPackageLanguages -----------------------------------------------------

TEST_F(HiiLayer, LanguagesInPackageOrderInAPoolBuffer) {
  Start();
  EFI_HII_HANDLE handle = Register(BootLibStringsGuid, sim.ImageHandle(), {BootLibStrings});
  ASSERT_NE(handle, nullptr);
  // Removes the registration's calls, leaving just those of GetPackageLanguages in the log.
  sim.ClearCalls();
  CHAR8 *languages = GetPackageLanguages(handle);
  ASSERT_NE(languages, nullptr);
  EXPECT_STREQ(languages, "en-US;fr-FR;zh-TW;es-ES;zh-CN");
  ASSERT_NE(sim.FindAllocation(languages), nullptr);
  // Five codes of 5 characters, 4 separators and the closing zero: 25 + 4 + 1 = 30. The buffer has
  // exactly the size the first call reported.
  EXPECT_EQ(sim.FindAllocation(languages)->size, 30u);
  EXPECT_EQ(sim.CountCalls("HiiString.GetLanguages", "hii#1 size=0"), 1u) << sim.CallLogText();
  EXPECT_EQ(sim.CountCalls("HiiString.GetLanguages", "hii#1 size=30"), 1u) << sim.CallLogText();
  // The buffer belongs to the caller, and freeing it with PoolFree is part of what is tested.
  EXPECT_EQ(PoolFree(languages), EFI_SUCCESS);
}

// One way for GetPackageLanguages to end in null. The expected number of service calls tells where
// it gave up.
struct LanguagesCase {
  const char *name;
  sim::HiiParts parts;
  bool knownHandle;
  std::function<void(sim::Simulator &)> arm;
  // 0 when the protocol is null, 1 when the sizing call or the allocation fails, 2 when the buffer
  // was there and filling it failed.
  unsigned getLanguagesCalls;
};
void PrintTo(const LanguagesCase &c, std::ostream *os) { *os << c.name; }

class HiiLanguagesNull : public HiiLayer, public ::testing::WithParamInterface<LanguagesCase> {};

TEST_P(HiiLanguagesNull, AnswersNullAndKeepsNothing) {
  const LanguagesCase &c = GetParam();
  Start(c.parts);
  EFI_HII_HANDLE handle = Register(BootLibStringsGuid, sim.ImageHandle(), {BootLibStrings});
  ASSERT_NE(handle, nullptr);
  // The address of a local variable is not null, yet belongs to no registered list, so the lookup
  // itself has to reject it.
  if (!c.knownHandle) handle = reinterpret_cast<EFI_HII_HANDLE>(&handle);
  // Armed only after the registration, which allocates too. The first allocation from here on is
  // the language buffer.
  c.arm(sim);
  EXPECT_EQ(GetPackageLanguages(handle), nullptr);
  EXPECT_EQ(sim.CountCalls("HiiString.GetLanguages"), c.getLanguagesCalls) << sim.CallLogText();
}

// SecondCallFails is the one row where a buffer already exists when the error comes, so the
// function has to free it before it answers null.
INSTANTIATE_TEST_SUITE_P(
    Hii, HiiLanguagesNull,
    ::testing::Values(
        LanguagesCase{"NoStringProtocol", Without(&sim::HiiParts::string), true, [](sim::Simulator &) {}, 0},
        LanguagesCase{"UnknownHandle", {}, false, [](sim::Simulator &) {}, 1},
        LanguagesCase{"SizingCallFails",
                      {},
                      true,
                      [](sim::Simulator &s) {
                        // An error other than EFI_BUFFER_TOO_SMALL leaves no size to trust, so no
                        // allocation and no second call may follow.
                        s.FailService("HiiString.GetLanguages", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
                      },
                      1},
        LanguagesCase{"NoMemory",
                      {},
                      true,
                      [](sim::Simulator &s) { s.FailService(sim::AllocationFault, sim::FaultPlan::Once(1)); },
                      1},
        LanguagesCase{"SecondCallFails",
                      {},
                      true,
                      [](sim::Simulator &s) {
                        // The sizing call is the first and still works; the fault falls on the
                        // call that fills the buffer.
                        s.FailService("HiiString.GetLanguages", sim::FaultPlan::Once(2, EFI_DEVICE_ERROR));
                      },
                      2}),
    [](const ::testing::TestParamInfo<LanguagesCase> &info) { return std::string(info.param.name); });

// --- SetStringInAllLanguages ---------------------------------------------------

struct SetCase {
  const char *name;
  std::vector<std::pair<std::string, int>> languages;  // registered, each with strings 1..n
  std::vector<std::string> added;                      // languages another module adds later
  // 0 asks for a new string; any other value is the ID to replace.
  EFI_STRING_ID id;
  // Null when no fault is planned; nth is then unused.
  const char *failing;  // a string service that fails on its nth call
  uint64_t nth;
  EFI_STRING_ID result;
  std::vector<std::string> calls;    // "New <code>" / "Set <code>", in order
  std::vector<std::string> holding;  // languages holding the text afterwards
};
void PrintTo(const SetCase &c, std::ostream *os) { *os << c.name; }

// Rows whose languages lack the requested ID rely on the string service to refuse it. With id 3,
// fr-FR holds just strings 1 and 2, so the walk ends there: es-ES is not tried, en-US keeps the
// text, and the result is 0.
std::vector<SetCase> SetCases() {
  // Where a new string is made, each language already holds 2 strings, so the new ID is 3; en-US
  // gets it by NewString and fr-FR by SetString with that same ID. Lists with only x-UEFI codes
  // give 0 without any service call that writes. "x-UEF" is one character short of the prefix and
  // counts as an ordinary language.
  return {
      {"EveryLanguage",
       {{"en-US", 2}, {"fr-FR", 2}},
       {},
       2,
       nullptr,
       0,
       2,
       {"Set en-US", "Set fr-FR"},
       {"en-US", "fr-FR"}},
      {"StopsAtTheFirstLanguageLackingTheId",
       {{"en-US", 3}, {"fr-FR", 2}, {"es-ES", 3}},
       {},
       3,
       nullptr,
       0,
       0,
       {"Set en-US", "Set fr-FR"},
       {"en-US"}},
      {"NewStringThenTheSameIdElsewhere",
       {{"en-US", 2}, {"fr-FR", 2}},
       {"x-UEFI-ns"},
       0,
       nullptr,
       0,
       3,
       {"New en-US", "Set fr-FR"},
       {"en-US", "fr-FR"}},
      {"XUefiFirstIsPassedOver", {{"x-UEFI-ns", 2}, {"en-US", 2}}, {}, 2, nullptr, 0, 2, {"Set en-US"}, {"en-US"}},
      {"OnlyXUefi", {{"x-UEFI", 2}}, {}, 1, nullptr, 0, 0, {}, {}},
      {"OnlyXUefiWithNewString", {{"x-UEFI", 2}}, {}, 0, nullptr, 0, 0, {}, {}},
      {"NoLanguageAtAll", {}, {}, 1, nullptr, 0, 0, {}, {}},
      {"ShorterPrefixIsALanguage",
       {{"en-US", 2}, {"x-UEF", 2}},
       {},
       2,
       nullptr,
       0,
       2,
       {"Set en-US", "Set x-UEF"},
       {"en-US", "x-UEF"}},
      {"SetStringFailsOnTheSecond",
       {{"en-US", 2}, {"fr-FR", 2}, {"es-ES", 2}},
       {},
       2,
       "HiiString.SetString",
       2,
       0,
       {"Set en-US", "Set fr-FR"},
       {"en-US"}},
      {"NewStringFails", {{"en-US", 2}, {"fr-FR", 2}}, {}, 0, "HiiString.NewString", 1, 0, {"New en-US"}, {}},
  };
}

class HiiSetAll : public HiiLayer, public ::testing::WithParamInterface<SetCase> {};

// Compares the order of the service calls, the return value and the text left in each language,
// all from a single call.
TEST_P(HiiSetAll, WalksTheLanguagesInOrder) {
  const SetCase &c = GetParam();
  Start();
  Bytes array = TestArray(c.languages);
  EFI_HII_HANDLE handle = Register(TestListGuid, nullptr, {array.data()});
  ASSERT_NE(handle, nullptr) << hii->lastRefusal;
  // Added after registration, so these codes come behind the registered ones in the language list.
  for (const std::string &code : c.added) hii->AddLanguage(handle, code);
  if (c.failing != nullptr) sim.FailService(c.failing, sim::FaultPlan::Once(c.nth, EFI_DEVICE_ERROR));
  sim.ClearCalls();

  EXPECT_EQ(SetStringInAllLanguages(handle, c.id, u"Text"), c.result);

  std::vector<std::string> calls;
  for (const sim::Call &call : sim.Calls()) {
    // The language code is the last word of the logged arguments, so everything up to the final
    // space is cut off.
    std::string code = call.args.substr(call.args.rfind(' ') + 1);
    // Other logged calls, such as reading the languages or pool traffic, are passed over; only
    // writes to strings are compared.
    if (call.service == "HiiString.NewString") calls.push_back("New " + code);
    if (call.service == "HiiString.SetString") calls.push_back("Set " + code);
  }
  EXPECT_EQ(calls, c.calls) << sim.CallLogText();
  // Which languages hold the text at the ID it went to.
  EFI_STRING_ID id = c.id != 0 ? c.id : static_cast<EFI_STRING_ID>(c.result != 0 ? c.result : 3);
  // When no ID was given and none came back, ID 3 is inspected: the failing new-string rows start
  // with 2 strings, so a string created by mistake would sit there.
  std::vector<std::string> holding;
  for (const sim::HiiStringPackage &p : hii->Find(handle)->languages) {
    // A language without this ID gives no text, which compares unequal and keeps it out of the
    // result.
    if (hii->Text(handle, p.language, id) == std::u16string(u"Text")) holding.push_back(p.language);
  }
  EXPECT_EQ(holding, c.holding);
}

INSTANTIATE_TEST_SUITE_P(Hii, HiiSetAll, ::testing::ValuesIn(SetCases()),
                         [](const ::testing::TestParamInfo<SetCase> &info) { return std::string(info.param.name); });

TEST_F(HiiLayer, SetWithoutStringProtocolAnswersZero) {
  Start(Without(&sim::HiiParts::string));
  EFI_HII_HANDLE handle = Register(BootLibStringsGuid, sim.ImageHandle(), {BootLibStrings});
  ASSERT_NE(handle, nullptr);
  // Without the protocol GetPackageLanguages answers null, so the walk never starts and 0 comes
  // back. The next check shows that string 24 still has its registered text.
  EXPECT_EQ(SetStringInAllLanguages(handle, 24, u"Text"), 0);
  EXPECT_EQ(hii->Text(handle, "en-US", 24), std::u16string(u"Corvane Version"));
}

TEST_F(HiiLayer, VersionStringIdsReachOnlyEnglish) {
  // The way the version strings are later replaced: 21 to 23 exist in en-US
  // only, so en-US takes the text and the walk ends at fr-FR.
  Start();
  EFI_HII_HANDLE handle = Register(BootLibStringsGuid, sim.ImageHandle(), {BootLibStrings});
  ASSERT_NE(handle, nullptr);
  // The answer is 0 even though en-US was changed, so a caller must not read 0 as "nothing
  // happened".
  EXPECT_EQ(SetStringInAllLanguages(handle, BootLibBoardIdString, u"K27 board"), 0);
  EXPECT_EQ(hii->Text(handle, "en-US", BootLibBoardIdString), std::u16string(u"K27 board"));
  // One call that succeeded for en-US and one that fr-FR refused; the three languages behind it
  // were not tried.
  EXPECT_EQ(sim.CountCalls("HiiString.SetString"), 2u) << sim.CallLogText();
  // A string every language holds is replaced in all five.
  EXPECT_EQ(SetStringInAllLanguages(handle, 26, u"CPU"), 26);
  for (const char *code : {"en-US", "fr-FR", "zh-TW", "es-ES", "zh-CN"}) {
    EXPECT_EQ(hii->Text(handle, code, 26), std::u16string(u"CPU")) << code;
  }
}

// --- Start-up steps 5 and 17 in a whole load -----------------------------------

TEST(HiiStartup, UtilityStringsRegisteredForTheImageAtLoad) {
  // Uses a simulator of its own and not the fixture, because here the start-up chain run by the
  // load locates the protocols, and Start must not do so beforehand.
  sim::Simulator sim;
  sim::HiiModel &hii = sim::InstallHii(sim);
  ASSERT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  // Step 16 registered BootLibStrings before.
  ASSERT_EQ(hii.lists.size(), 2u) << hii.lastRefusal << sim.CallLogText();
  // Lists are kept in the order of registration, so index 1 is the one made by step 17. The ASSERT
  // above guarantees that it exists.
  const sim::HiiPackageList &list = *hii.lists[1];
  EXPECT_EQ(UtilityLibHiiHandle, &list);
  EXPECT_EQ(sim::GuidText(list.guid), "55F53162-7301-48A2-892D-97ECEAD6C8F2");
  EXPECT_EQ(list.driverHandle, sim.ImageHandle());
  EXPECT_EQ(hii.Languages(UtilityLibHiiHandle), "en-US;fr-FR;zh-TW;es-ES;zh-CN");
  EXPECT_EQ(hii.Text(UtilityLibHiiHandle, "en-US", 6), std::u16string(u"Please restart system"));
  // The languages need not hold the same IDs: zh-CN has no string 3, and the model reports that as
  // no value.
  EXPECT_EQ(hii.Text(UtilityLibHiiHandle, "zh-CN", 3), std::nullopt);
  // Step 5 ran before: the pointers are the model's.
  EXPECT_EQ(TheHiiDatabase, hii.Database());
  // Both pointers were needed by now: the database for registering, the string protocol for later
  // reads and changes.
  EXPECT_EQ(TheHiiString, hii.String());
  EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

// One condition of the firmware at load time and whether the utility strings should end up
// registered under it.
struct LoadCase {
  const char *name;
  // When false there is no model at all, and parts has no effect.
  bool installHii;
  sim::HiiParts parts;
  std::function<void(sim::Simulator &)> arm;
  bool registered;
};
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class HiiStartupLoad : public ::testing::TestWithParam<LoadCase> {};

// RegisterUtilityStrings answers EFI_ABORTED when it gets no handle. The load as a whole must
// still succeed, so missing strings never keep the driver from starting.
TEST_P(HiiStartupLoad, LoadGoesOnWhateverRegistrationDoes) {
  const LoadCase &c = GetParam();
  sim::Simulator sim;
  // Null in the case without HII, so the check against the model below is skipped there.
  sim::HiiModel *hii = c.installHii ? &sim::InstallHii(sim, c.parts) : nullptr;
  c.arm(sim);
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_SUCCESS);
  EXPECT_EQ(UtilityLibHiiHandle != nullptr, c.registered) << sim.CallLogText();
  // Searched by GUID and not by the number of lists, since step 16 may have registered its own
  // list even where step 17 failed.
  if (hii != nullptr) EXPECT_EQ(hii->FindByGuid(UtilityLibStringsGuid) != nullptr, c.registered);
  // The driver's own entry still ran after the start-up chain.
  EXPECT_EQ(sim.CountCalls("CreateEventEx", sim::GuidText(EFI_EVENT_GROUP_READY_TO_BOOT)), 1u);
  EXPECT_TRUE(sim::DriverLeakedNothing(sim));
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

INSTANTIATE_TEST_SUITE_P(
    Hii, HiiStartupLoad,
    ::testing::Values(
        LoadCase{"NoHiiAtAll", false, {}, [](sim::Simulator &) {}, false},
        LoadCase{"NoDatabase", true, Without(&sim::HiiParts::database), [](sim::Simulator &) {}, false},
        LoadCase{"NoStringProtocol", true, Without(&sim::HiiParts::string), [](sim::Simulator &) {}, true},
        LoadCase{"DatabaseRefuses",
                 true,
                 {},
                 [](sim::Simulator &s) {
                   // The first registration is step 16's BootLibStrings.
                   s.FailService("HiiDatabase.NewPackageList", sim::FaultPlan::Once(2, EFI_OUT_OF_RESOURCES));
                 },
                 false},
        // The ready-made list is registered as it is: no pool of its size
        // (its 20-byte header, the array's packages, the end package) is asked for.
        LoadCase{"NoMemoryForAListOfItsSize",
                 true,
                 {},
                 [](sim::Simulator &s) {
                   UINT32 arrayLength;
                   std::memcpy(&arrayLength, UtilityLibStrings, sizeof arrayLength);
                   s.FailService(sim::AllocationFault, sim::FaultPlan::From(1).ForAllocationSize(20 + arrayLength));
                 },
                 true}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

}  // namespace
