// The boot option reader on well-formed and malformed EFI_LOAD_OPTION bytes.
// Every variable the driver reads lies in a pool buffer of exactly its size,
// and the direct checks copy their input into a heap buffer of exactly the
// bytes given, so AddressSanitizer reports any read past a variable's end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootalert/LoadOption.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/Platform.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

using sim::Cat;

Bytes Ucs2(const std::u16string &text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UINT8>(c));
    bytes.push_back(static_cast<UINT8>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// A raw node header with any length and `body` payload bytes.
Bytes RawNode(UINT8 type, UINT8 subType, UINT16 length, size_t body) {
  // The length goes in low byte first and is not tied to body, so a node can claim more or fewer
  // bytes than it has. RawNode(0x7F, 0xFF, 5, 1) gives 7F FF 05 00 5A.
  Bytes node = {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  node.resize(4 + body, 0x5A);
  return node;
}

// The two paths share the PCI root and differ after it, so a result that holds the wrong one of
// them cannot compare equal.
const Bytes DiskPath = sim::Path({path::PciRoot(0), path::Pci(0x1F, 2), path::Sata(0)});
const Bytes UsbPath = sim::Path({path::PciRoot(0), path::Pci(0x14, 0), path::Usb(1, 0)});

// Leaves filePathListLength at the layout's default, so only cases that go through WithListLength
// state a list length of their own. The parse test expects the attributes set here back bit for
// bit, so a change here needs the same change there.
sim::LoadOptionLayout Layout(std::u16string description, std::vector<Bytes> paths, Bytes optionalData = {}) {
  sim::LoadOptionLayout layout;
  layout.attributes = 0x80000109;  // active, hidden, category app and a reserved bit: copied as they are
  layout.description = std::move(description);
  layout.paths = std::move(paths);
  layout.optionalData = std::move(optionalData);
  return layout;
}
// Works on its own copy of the layout and touches nothing but the stated length, so the length can
// disagree with the path bytes that follow. DiskPath.size() + 1 with no optional data claims one
// byte beyond the end of the variable.
sim::LoadOptionLayout WithListLength(sim::LoadOptionLayout layout, uint16_t length) {
  layout.filePathListLength = length;
  return layout;
}
// With no terminator the description runs straight into whatever the layout puts after it, so the
// reader can stop only at the end of the variable.
sim::LoadOptionLayout Unterminated(sim::LoadOptionLayout layout) {
  layout.terminateDescription = false;
  return layout;
}

// What a valid option parses into.
struct Parsed {
  std::u16string description;
  // Holds the first path of the list alone, with its end node; later paths in the list are checked
  // for validity but do not appear here.
  Bytes filePath;
  // Empty means that the record must hold a null pointer and length 0, not an allocation of no
  // bytes.
  Bytes optionalData;
};

struct OptionCase {
  const char *name;
  Bytes bytes;
  std::optional<Parsed> parsed;  // nullopt: not a valid load option
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on a
// failure instead of a dump of the struct's bytes.
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

// One table feeds both the validator's and the parser's suite, so the two are held to the same
// idea of a valid option. A new row therefore needs an answer that is right for both.
std::vector<OptionCase> OptionCases() {
  // Optional data in the malformed rows is there for a reason. In "last path runs past the list"
  // the list stops 2 bytes short while 4 more bytes follow the path, so only the list's own bound
  // can reject it. In "list ends in bytes that are not a whole path" the list length takes in the
  // 2 extra bytes, 7F FF, which begin like an end node but have no length field.
  return {
      {"exactly header, description and list", sim::BuildLoadOption(Layout(u"SATA disk", {DiskPath})),
       Parsed{u"SATA disk", DiskPath, {}}},
      {"trailing bytes are the optional data", sim::BuildLoadOption(Layout(u"SATA disk", {DiskPath}, {1, 2, 3, 0, 5})),
       Parsed{u"SATA disk", DiskPath, {1, 2, 3, 0, 5}}},
      {"empty description", sim::BuildLoadOption(Layout(u"", {DiskPath}, {9})), Parsed{u"", DiskPath, {9}}},
      {"two paths: the first is the file path", sim::BuildLoadOption(Layout(u"Two", {DiskPath, UsbPath})),
       Parsed{u"Two", DiskPath, {}}},
      {"multi-instance path is one path",
       sim::BuildLoadOption(Layout(u"Multi", {sim::MultiInstance({DiskPath, UsbPath})})),
       Parsed{u"Multi", sim::MultiInstance({DiskPath, UsbPath}), {}}},
      {"only an End Entire node", sim::BuildLoadOption(Layout(u"End", {path::EndEntire()})),
       Parsed{u"End", path::EndEntire(), {}}},
      {"list length 0", sim::BuildLoadOption(WithListLength(Layout(u"Zero", {DiskPath}), 0)), std::nullopt},
      {"no list at all", sim::BuildLoadOption(Layout(u"None", {})), std::nullopt},
      {"list longer than the variable",
       sim::BuildLoadOption(WithListLength(Layout(u"Long", {DiskPath}), static_cast<uint16_t>(DiskPath.size() + 1))),
       std::nullopt},
      {"list claims far more than the variable",
       sim::BuildLoadOption(WithListLength(Layout(u"Far", {DiskPath}), static_cast<uint16_t>(DiskPath.size() + 64))),
       std::nullopt},
      {"last path runs past the list",
       sim::BuildLoadOption(
           WithListLength(Layout(u"Past", {DiskPath}, {0, 0, 0, 0}), static_cast<uint16_t>(DiskPath.size() - 2))),
       std::nullopt},
      {"list ends in bytes that are not a whole path",
       sim::BuildLoadOption(
           WithListLength(Layout(u"Rest", {DiskPath}, {0x7F, 0xFF}), static_cast<uint16_t>(DiskPath.size() + 2))),
       std::nullopt},
      {"second path runs past the list",
       sim::BuildLoadOption(WithListLength(Layout(u"Second", {DiskPath, UsbPath}),
                                           static_cast<uint16_t>(DiskPath.size() + UsbPath.size() - 1))),
       std::nullopt},
      {"node length 0", sim::BuildLoadOption(Layout(u"L0", {Cat({RawNode(1, 1, 0, 2), path::EndEntire()})})),
       std::nullopt},
      {"node length 3 in the second path",
       sim::BuildLoadOption(Layout(u"L3", {DiskPath, Cat({RawNode(3, 5, 3, 0), path::EndEntire()})})), std::nullopt},
      {"End Entire node of length 5",
       sim::BuildLoadOption(Layout(u"E5", {Cat({path::Pci(1, 0), RawNode(0x7F, 0xFF, 5, 1)})})), std::nullopt},
      {"description unterminated within the variable", sim::BuildLoadOption(Unterminated(Layout(u"Boot", {}))),
       std::nullopt},
      {"description unterminated, odd byte count", sim::BuildLoadOption(Unterminated(Layout(u"Boot", {}, {0x41}))),
       std::nullopt},
      // Without a terminator there is no description, even where its bytes
      // would read as a whole device path.
      {"unterminated description shaped like a path",
       {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00},
       std::nullopt},
      {"header only", {0x01, 0x00, 0x00, 0x00, 0x04, 0x00}, std::nullopt},
      {"shorter than the header", {0x01, 0x00, 0x00, 0x00, 0x04}, std::nullopt},
      {"empty variable", {}, std::nullopt},
  };
}

// Needs no simulator: the validator is given a pointer and a size and nothing else.
class LoadOptionBytes : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LoadOptionBytes, ValidatedWithinTheVariable) {
  const OptionCase &c = GetParam();
  sim::ExactBytes option(c.bytes);
  EXPECT_EQ(ValidateLoadOption(option.Data(), option.Size()), c.parsed.has_value() ? TRUE : FALSE);
}

// Uses WithParamInterface because SimulatorTest already brings the GoogleTest fixture base;
// TestWithParam would bring in a second one.
class LoadOptionParse : public sim::SimulatorTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(LoadOptionParse, RecordHoldsCopiesOfTheParts) {
  const OptionCase &c = GetParam();
  sim::AttachServiceTables(sim);
  // The number must match the name parsed below: 0x2A becomes the four upper-case hex digits of
  // Boot002A.
  sim::SetBootOption(sim, 0x2A, c.bytes);
  LoadOptionRecord record;
  // Filled with a pattern that is neither null nor 0, so a field the parser fails to set shows up
  // in the checks below instead of passing by luck.
  std::memset(&record, 0xCC, sizeof(record));
  EFI_STATUS status = ParseLoadOptionVariable(u"Boot002A", &record);
  if (!c.parsed) {
    // A variable of no bytes reads as an absent one.
    EXPECT_EQ(status, c.bytes.empty() ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER);
    return;  // the fixture checks that the variable's buffer was freed
  }
  ASSERT_EQ(status, EFI_SUCCESS);
  // The number comes from the digits of the variable's name, not from its bytes.
  EXPECT_EQ(record.Number, 0x2Au);
  EXPECT_EQ(record.Category, 0u);
  EXPECT_EQ(record.Attributes, 0x80000109u);
  ASSERT_NE(record.Description, nullptr);
  // The string is built up to the first zero character, so the copy has to include the
  // description's terminator.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(record.Description)), c.parsed->description);
  ASSERT_NE(record.FilePath, nullptr);
  const UINT8 *filePath = reinterpret_cast<const UINT8 *>(record.FilePath);
  // An assertion that ends the test, because the next line reads this many bytes from the copy. It
  // also shows that only the first path was copied: with two paths in the list, the allocation
  // must not have room for the second.
  ASSERT_EQ(sim.FindAllocation(record.FilePath)->size, c.parsed->filePath.size());
  EXPECT_EQ(Bytes(filePath, filePath + c.parsed->filePath.size()), c.parsed->filePath);
  // An option that ends with its path list gives no optional data, and the record says so with
  // both fields, since neither is meaningful without the other.
  if (c.parsed->optionalData.empty()) {
    EXPECT_EQ(record.OptionalData, nullptr);
    EXPECT_EQ(record.OptionalDataLength, 0u);
  } else {
    ASSERT_NE(record.OptionalData, nullptr);
    // Must hold before the next line, which uses the record's own length to decide how far to
    // read.
    ASSERT_EQ(record.OptionalDataLength, c.parsed->optionalData.size());
    EXPECT_EQ(Bytes(record.OptionalData, record.OptionalData + record.OptionalDataLength), c.parsed->optionalData);
  }
  // Pool copies, not pointers into the variable's freed buffer.
  EXPECT_TRUE(sim.IsLive(record.Description));
  EXPECT_TRUE(sim.IsLive(record.FilePath));
  // The copies belong to the caller until this call. The test has to make it, or they would still
  // be live when the fixture looks for leaks.
  EXPECT_EQ(FreeLoadOptionRecord(&record), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Options, LoadOptionBytes, ::testing::ValuesIn(OptionCases()));
INSTANTIATE_TEST_SUITE_P(Options, LoadOptionParse, ::testing::ValuesIn(OptionCases()));

// --- Names --------------------------------------------------------------------

struct NameCase {
  std::u16string name;
  // 0 for names that begin with Boot and 1 for names that begin with Driver.
  UINT32 category;
  UINTN number;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << sim::Utf8(c.name); }

class LoadOptionNames : public sim::SimulatorTest, public ::testing::WithParamInterface<NameCase> {};

// The variable is stored under the very name that is parsed, odd spellings included. The lookup
// therefore succeeds in each case, and only the reading of prefix and digits decides the result.
TEST_P(LoadOptionNames, GiveCategoryAndNumber) {
  const NameCase &c = GetParam();
  sim::AttachServiceTables(sim);
  sim.Variables().Set(c.name, EFI_GLOBAL_VARIABLE_GUID, sim::BootOptionAttributes,
                      sim::LoadOption(u"Option", DiskPath));
  // The name in a buffer of exactly its characters and terminator.
  std::vector<CHAR16> name(c.name.begin(), c.name.end());
  name.push_back(0);
  // push_back may leave the vector with spare capacity, where a read past the terminator could go
  // unnoticed. This array has none: "Boot12" takes exactly 7 characters.
  std::unique_ptr<CHAR16[]> exact(new CHAR16[name.size()]);
  std::memcpy(exact.get(), name.data(), name.size() * sizeof(CHAR16));

  LoadOptionRecord record;
  // The record starts uninitialised, so its fields may be compared only after a successful parse.
  ASSERT_EQ(ParseLoadOptionVariable(exact.get(), &record), EFI_SUCCESS);
  EXPECT_EQ(record.Category, c.category);
  EXPECT_EQ(record.Number, c.number);
  FreeLoadOptionRecord(&record);
}

// A character that is not a digit or an upper-case A to F counts as 0 but keeps its place:
// Boot0a1B reads as 0, 0, 1, B, which is 0x001B. Missing digits are the low ones, so Boot12 reads
// as 1, 2, 0, 0, which is 0x1200.
INSTANTIATE_TEST_SUITE_P(Names, LoadOptionNames,
                         ::testing::Values(NameCase{u"Boot0000", 0, 0}, NameCase{u"BootFFFF", 0, 0xFFFF},
                                           NameCase{u"Boot000A", 0, 0x000A}, NameCase{u"Boot00ab", 0, 0},
                                           NameCase{u"Boot0a1B", 0, 0x001B}, NameCase{u"Driver0010", 1, 0x10},
                                           NameCase{u"DriverC0DE", 1, 0xC0DE},
                                           // Missing digits count as 0; nothing after the terminator is read.
                                           NameCase{u"Boot12", 0, 0x1200}, NameCase{u"Driver", 1, 0}));

TEST(LoadOptionCalls, NullNameOrRecordIsInvalid) {
  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  // The option exists, so the refusals below can come only from the null arguments and not from an
  // absent variable.
  sim::SetBootOption(sim, 1, sim::LoadOption(u"Option", DiskPath));
  LoadOptionRecord record;
  EXPECT_EQ(ParseLoadOptionVariable(nullptr, &record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseLoadOptionVariable(u"Boot0001", nullptr), EFI_INVALID_PARAMETER);
  // The arguments are checked before any variable is read.
  EXPECT_EQ(sim.CountCalls("GetVariable"), 0u);
}

// --- Reading the current option ------------------------------------------------

struct CurrentCase {
  const char *name;
  std::optional<Bytes> bootCurrent;  // the variable's bytes; nullopt: absent
  // What ReadCurrentBootOption must return, whether the failure lies in BootCurrent itself or in
  // the option it names.
  EFI_STATUS status;
  std::string optionRead;  // the Boot#### variable asked for ("" when none)
};

void PrintTo(const CurrentCase &c, std::ostream *os) { *os << c.name; }

class CurrentBootOption : public sim::SimulatorTest, public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(CurrentBootOption, ReadsTheOptionBootCurrentNames) {
  const CurrentCase &c = GetParam();
  sim::AttachServiceTables(sim);
  // Number 4 is left out on purpose: the case that names an absent option relies on Boot0004 not
  // being there.
  for (uint16_t number : {0x0003, 0x0005, 0x000A, 0xBEEF, 0x1F9A}) {
    sim::SetBootOption(sim, number, sim::LoadOption(u"Option", DiskPath));
  }
  // Attributes 6 are boot-service and runtime access without the non-volatile bit. When the case
  // gives no bytes, the variable is never created.
  if (c.bootCurrent) sim.Variables().Set(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID, 6, *c.bootCurrent);

  LoadOptionRecord record;
  EFI_STATUS status = ReadCurrentBootOption(&record);
  EXPECT_EQ(status, c.status);
  std::vector<std::string> read;
  for (const sim::Call &call : sim.Calls()) {
    // rfind with position 0 tests for a prefix. BootCurrent starts with Boot too, so it has to be
    // excluded by name.
    if (call.service == "GetVariable" && call.args.rfind("Boot", 0) == 0 && call.args.rfind("BootCurrent", 0) != 0) {
      // The logged arguments begin with the variable's name, and "Boot" with four digits is 8
      // characters long.
      read.push_back(call.args.substr(0, 8));
    }
  }
  // When BootCurrent cannot be used, no option may be asked for at all, not even one made from a
  // leftover or partial number.
  if (c.optionRead.empty()) {
    EXPECT_TRUE(read.empty()) << sim.CallLogText();
  } else {
    ASSERT_FALSE(read.empty()) << sim.CallLogText();
    // An option may be asked for more than once, for its size and then for its bytes, so the count
    // is left open but each request must use the same name.
    for (const std::string &r : read) EXPECT_EQ(r, c.optionRead);
  }
  // BootCurrent is asked for once, with room for 2 bytes. The 3-byte case must therefore fail with
  // EFI_BUFFER_TOO_SMALL and not be retried with a larger buffer.
  EXPECT_EQ(sim.CountCalls("GetVariable", "BootCurrent 8BE4DF61-93CA-11D2-AA0D-00E098032B8C size=2"), 1u);
  if (status == EFI_SUCCESS) {
    // Goes the opposite way as a cross-check: the number in the record, turned back into a name,
    // must give the variable that was read.
    EXPECT_EQ(sim::BootOptionName(static_cast<uint16_t>(record.Number)),
              std::u16string(c.optionRead.begin(), c.optionRead.end()));
    FreeLoadOptionRecord(&record);
  }
}

// The value is little-endian, so the bytes 9A 1F mean 0x1F9A and lead to Boot1F9A. A single byte
// 05 must give 0x0005, which requires the high byte to be 0 before the read. The last case fails
// one step later than the two before it: BootCurrent is fine, but Boot0004 is missing.
INSTANTIATE_TEST_SUITE_P(
    Current, CurrentBootOption,
    ::testing::Values(CurrentCase{"option 3", Bytes{0x03, 0x00}, EFI_SUCCESS, "Boot0003"},
                      CurrentCase{"option 10 is Boot000A", Bytes{0x0A, 0x00}, EFI_SUCCESS, "Boot000A"},
                      CurrentCase{"upper-case digits", Bytes{0xEF, 0xBE}, EFI_SUCCESS, "BootBEEF"},
                      CurrentCase{"four digits, most significant first", Bytes{0x9A, 0x1F}, EFI_SUCCESS, "Boot1F9A"},
                      CurrentCase{"one byte is the low byte", Bytes{0x05}, EFI_SUCCESS, "Boot0005"},
                      CurrentCase{"absent", std::nullopt, EFI_NOT_FOUND, ""},
                      CurrentCase{"longer than 2 bytes", Bytes{0x03, 0x00, 0x00}, EFI_BUFFER_TOO_SMALL, ""},
                      CurrentCase{"names an absent option", Bytes{0x04, 0x00}, EFI_NOT_FOUND, "Boot0004"}));

TEST(CurrentBootOptionFault, GetVariableStatusComesBackUnchanged) {
  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  sim::SetBootCurrent(sim, 3);
  sim::SetBootOption(sim, 3, sim::LoadOption(u"Option", DiskPath));
  // Only the read of BootCurrent fails, and the option it would name is present, so a reader that
  // carried on regardless would be caught by the call count below.
  sim.FailService("GetVariable", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR).ForVariable(u"BootCurrent"));
  LoadOptionRecord record;
  EXPECT_EQ(ReadCurrentBootOption(&record), EFI_DEVICE_ERROR);
  EXPECT_EQ(sim.CountCalls("GetVariable", "Boot0003"), 0u);
}

// The path-only read answers what the whole read does, but copies only the
// path: no description, no optional data, nothing else left allocated.
TEST(CurrentBootOptionPath, CopiesOnlyThePath) {
  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  sim::SetBootCurrent(sim, 0x1A);
  sim::SetBootOption(sim, 0x1A, sim::LoadOption(u"Option", DiskPath, {7, 8, 9}));
  // Both records are read from the same stored option, so the fields they share can be compared
  // directly.
  LoadOptionRecord whole, path;
  ASSERT_EQ(ReadCurrentBootOption(&whole), EFI_SUCCESS);
  // Taken after the whole read, so that the difference below counts the path-only read alone.
  const uint64_t before = sim.AllocationAttempts();
  ASSERT_EQ(ReadCurrentBootOptionPath(&path), EFI_SUCCESS);
  EXPECT_EQ(sim.AllocationAttempts() - before, 2u) << "the variable's bytes and the path's copy";
  EXPECT_EQ(path.Number, whole.Number);
  EXPECT_EQ(path.Category, whole.Category);
  EXPECT_EQ(path.Attributes, whole.Attributes);
  ASSERT_NE(path.FilePath, nullptr);
  EXPECT_EQ(Bytes((const UINT8 *)path.FilePath, (const UINT8 *)path.FilePath + DiskPath.size()), DiskPath);
  EXPECT_EQ(path.Description, nullptr);
  EXPECT_EQ(path.OptionalData, nullptr);
  EXPECT_EQ(path.OptionalDataLength, 0u);
  // Shows that the option does have optional data, so the null in the other record comes from the
  // path-only read and not from an option without any.
  ASSERT_NE(whole.OptionalData, nullptr);
  FreeLoadOptionRecord(&whole);
  FreeLoadOptionRecord(&path);
  // This test has no fixture to look for leaks, so it checks for itself once both records are
  // freed.
  EXPECT_TRUE(sim::DriverLeakedNothing(sim));
}

// --- Whole variables -------------------------------------------------------------

struct WholeCase {
  const char *name;
  bool present;
  std::string service;  // the service made to fail ("" for none)
  sim::FaultPlan plan;
  // Whether a buffer must come back; otherwise the pointer must be null and the size 0.
  bool returned;
};

void PrintTo(const WholeCase &c, std::ostream *os) { *os << c.name; }

class WholeVariable : public sim::SimulatorTest, public ::testing::WithParamInterface<WholeCase> {};

// The read takes two GetVariable calls with an allocation between them: one to learn the size, one
// to fetch the bytes. The cases break each of these three steps in turn.
TEST_P(WholeVariable, ComesBackWholeOrNotAtAll) {
  const WholeCase &c = GetParam();
  constexpr EFI_GUID Vendor = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const Bytes value = {1, 2, 3, 4, 5, 6, 7};
  sim::AttachServiceTables(sim);
  if (c.present) sim.Variables().Set(u"Whole", Vendor, 3, value);
  if (!c.service.empty()) sim.FailService(c.service, c.plan);

  // Starts as a value no case expects, so a failing call that leaves the size alone is noticed.
  UINTN size = 12345;
  void *buffer = ReadWholeVariable(u"Whole", &Vendor, &size);
  if (!c.returned) {
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    return;
  }
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(size, value.size());
  // The allocation is exactly the 7 bytes of the value, with no slack in which a later overread
  // could hide.
  EXPECT_EQ(sim.FindAllocation(buffer)->size, value.size());
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + size), value);
  EXPECT_EQ(sim.CountCalls("GetVariable", "Whole"), 2u);
  // The buffer belongs to the caller, who returns it to the pool with FreePool.
  sim.BootServices()->FreePool(buffer);
}

// In "second read fails" the buffer has already been allocated, so ReadWholeVariable itself must
// free it before it returns null; the caller gets no pointer to free.
INSTANTIATE_TEST_SUITE_P(
    Whole, WholeVariable,
    ::testing::Values(
        WholeCase{"present", true, "", {}, true}, WholeCase{"absent", false, "", {}, false},
        WholeCase{"no pool", true, sim::AllocationFault, sim::FaultPlan::Once(1), false},
        WholeCase{"second read fails", true, "GetVariable", sim::FaultPlan::Once(2, EFI_DEVICE_ERROR), false},
        WholeCase{"size probe fails", true, "GetVariable", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR), false}));

// --- Descriptions and digits ---------------------------------------------------------

struct DescriptionCase {
  const char *name;
  Bytes bytes;  // exactly the Limit bytes the call may look at
  // The description's length in bytes with its terminator, or 0 when no whole terminator lies
  // within the limit. 0 is unambiguous, since even an empty description takes 2 bytes.
  UINTN size;
};

void PrintTo(const DescriptionCase &c, std::ostream *os) { *os << c.name; }

class DescriptionSize : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionSize, CountsOnlyWithinTheLimit) {
  const DescriptionCase &c = GetParam();
  // The pointer is typed as CHAR16 but may be odd, so the function must not rely on alignment.
  for (size_t misalign : {0, 1}) {
    // Placed at an even and an odd address, with nothing after the limit.
    std::unique_ptr<UINT8[]> storage(new UINT8[c.bytes.size() + misalign + 1]);
    UINT8 *at = storage.get() + misalign;
    // An empty vector may hand out a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (!c.bytes.empty()) std::memcpy(at, c.bytes.data(), c.bytes.size());
    std::unique_ptr<UINT8[]> exact(new UINT8[c.bytes.size() + 1]);
    if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    const UINT8 *input = misalign == 0 ? exact.get() : at;
    EXPECT_EQ(DescriptionSizeWithin(reinterpret_cast<const CHAR16 *>(input), c.bytes.size()), c.size)
        << "misaligned by " << misalign;
  }
}

// A terminator counts only as an aligned pair: 00 41 41 00 is the characters 0x4100 and 0x0041,
// neither of them 0. With a limit of 3, the bytes 41 00 00 hold one whole character and half a
// terminator, so the answer is 0.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DescriptionSize,
    ::testing::Values(DescriptionCase{"two characters", {'A', 0, 'B', 0, 0, 0}, 6},
                      DescriptionCase{"bytes after the terminator", {'A', 0, 0, 0, 'x', 'y', 'z'}, 4},
                      DescriptionCase{"just the terminator", {0, 0}, 2},
                      DescriptionCase{"terminator cut by the limit", {'A', 0, 0}, 0},
                      DescriptionCase{"no terminator", {'A', 0, 'B', 0}, 0},
                      DescriptionCase{"a zero byte is not a terminator", {0x00, 0x41, 0x41, 0x00}, 0},
                      DescriptionCase{"one byte", {0}, 0}, DescriptionCase{"nothing", {}, 0}));

// Longer descriptions, read four characters at a time: the terminator at
// every place of the first words, every limit around it, and characters
// around it that hold zero bytes or set top bits (0x0100, 0x8000, 0xFFFF,
// 0x0080) without being 0. Against the plain character-by-character answer.
TEST(DescriptionSizeWords, TerminatorAtEveryPlaceAndEveryLimit) {
  const UINT16 fillers[] = {0x0041, 0x0100, 0x8000, 0xFFFF, 0x0080};
  for (UINT16 filler : fillers) {
    for (size_t terminator = 0; terminator <= 13; terminator++) {  // 13: none within the 12 characters
      // Twelve characters make three groups of four, so the terminator falls at each position
      // within a group and on both sides of the group borders.
      std::vector<UINT16> text(12, filler);
      if (terminator < text.size()) text[terminator] = 0;
      Bytes bytes(text.size() * 2);
      std::memcpy(bytes.data(), text.data(), bytes.size());
      // Goes up in single bytes, so odd limits that split a character are covered as well as even
      // ones.
      for (size_t limit = 0; limit <= bytes.size(); limit++) {
        size_t expected = 0;
        // A character counts only if both its bytes lie within the limit. With the terminator at
        // index 4, a limit of 9 gives 0 and a limit of 10 gives 10.
        for (size_t c = 0; (c + 1) * 2 <= limit; c++) {
          if (text[c] == 0) {
            expected = (c + 1) * 2;
            break;
          }
        }
        // Exactly the limit's bytes, so a read past it shows.
        std::unique_ptr<UINT8[]> exact(new UINT8[limit + 1]);
        if (limit != 0) std::memcpy(exact.get(), bytes.data(), limit);
        EXPECT_EQ(DescriptionSizeWithin(reinterpret_cast<const CHAR16 *>(exact.get()), limit), expected)
            << "filler " << filler << ", terminator at " << terminator << ", limit " << limit;
      }
    }
  }
}

// A character that is no digit gives 0, just as '0' does, so a caller cannot tell the two apart
// from the result.
TEST(HexDigits, OnlyDigitsAndUpperCaseLettersCount) {
  struct Digit {
    CHAR16 character;
    UINTN value;
  };
  // The characters '/', ':', '@' and 'G' sit directly outside the two accepted ranges and catch
  // bounds that are off by one. 0x0141 has the low byte of 'A' and would give 10 if the character
  // were cut to 8 bits.
  const Digit digits[] = {{u'0', 0}, {u'1', 1}, {u'9', 9},   {u'A', 10},  {u'B', 11},         {u'F', 15},
                          {u'a', 0}, {u'f', 0}, {u'G', 0},   {u'/', 0},   {u':', 0},          {u'@', 0},
                          {u'`', 0}, {0, 0},    {0x0130, 0}, {0xFF10, 0}, {0x0041 | 0x100, 0}};
  for (const Digit &d : digits) EXPECT_EQ(HexDigitValue(d.character), d.value) << "character " << d.character;
}

// --- Filling and freeing records --------------------------------------------------

struct FillCase {
  const char *name;
  // Each flag says whether that argument is passed as a real pointer or as null.
  bool record, description, filePath;
  const UINT8 *optionalData;
  UINT32 optionalDataLength;
  EFI_STATUS status;
};

const UINT8 SomeData[] = {0xD0, 0xD1, 0xD2};

void PrintTo(const FillCase &c, std::ostream *os) { *os << c.name; }

class FillRecord : public sim::SimulatorTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillRecord, ChecksItsArgumentsAndCopies) {
  const FillCase &c = GetParam();
  sim::AttachServiceTables(sim);
  const CHAR16 description[] = u"Disk";
  LoadOptionRecord record;
  std::memset(&record, 0xCC, sizeof(record));
  const Bytes path = DiskPath;
  EFI_STATUS status =
      FillLoadOptionRecord(c.record ? &record : nullptr, 0x1234, 1, 0x55, c.description ? description : nullptr,
                           c.filePath ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()) : nullptr,
                           c.optionalData, c.optionalDataLength);
  EXPECT_EQ(status, c.status);
  // Every refusal comes before the first allocation, so a rejected call has nothing to free.
  if (status != EFI_SUCCESS) {
    EXPECT_EQ(sim.CountCalls("AllocatePool"), 0u);
    // A refused fill leaves no pointers or lengths of what the record held.
    if (c.record) {
      LoadOptionRecord cleared;
      std::memset(&cleared, 0, sizeof(cleared));
      // Compares the raw bytes, padding included. The record started as 0xCC throughout, so it
      // must have been cleared as a whole and not field by field.
      EXPECT_EQ(std::memcmp(&record, &cleared, sizeof(record)), 0);
    }
    return;
  }
  EXPECT_EQ(record.Number, 0x1234u);
  EXPECT_EQ(record.Category, 1u);
  EXPECT_EQ(record.Attributes, 0x55u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(record.Description)), u"Disk");
  // The copy includes the terminator: u"Disk" is 5 characters, 10 bytes.
  EXPECT_EQ(sim.FindAllocation(record.Description)->size, sizeof(description));
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(record.FilePath), reinterpret_cast<UINT8 *>(record.FilePath) + path.size()),
            path);
  if (c.optionalData == nullptr) {
    EXPECT_EQ(record.OptionalData, nullptr);  // cleared, not left as it was
    EXPECT_EQ(record.OptionalDataLength, 0u);
  } else {
    EXPECT_EQ(Bytes(record.OptionalData, record.OptionalData + record.OptionalDataLength),
              Bytes(c.optionalData, c.optionalData + c.optionalDataLength));
    // Equal bytes at a different address: the record must own a copy, since freeing it would
    // otherwise hand the caller's static array to the pool.
    EXPECT_NE(record.OptionalData, c.optionalData);
  }
  EXPECT_EQ(FreeLoadOptionRecord(&record), EFI_SUCCESS);
}

// Optional data and its length must be given together or not at all; either one alone is refused,
// although each other argument is valid.
INSTANTIATE_TEST_SUITE_P(
    Fill, FillRecord,
    ::testing::Values(FillCase{"without optional data", true, true, true, nullptr, 0, EFI_SUCCESS},
                      FillCase{"with optional data", true, true, true, SomeData, 3, EFI_SUCCESS},
                      FillCase{"no record", false, true, true, nullptr, 0, EFI_INVALID_PARAMETER},
                      FillCase{"no description", true, false, true, nullptr, 0, EFI_INVALID_PARAMETER},
                      FillCase{"no file path", true, true, false, nullptr, 0, EFI_INVALID_PARAMETER},
                      FillCase{"data without length", true, true, true, SomeData, 0, EFI_INVALID_PARAMETER},
                      FillCase{"length without data", true, true, true, nullptr, 3, EFI_INVALID_PARAMETER}));

using FillRecordPool = sim::SimulatorTest;

// A copy that fails for lack of pool leaves its field NULL, and a failed
// optional-data copy its length 0; the fill still succeeds.
TEST_F(FillRecordPool, FailedCopiesStayNull) {
  sim::AttachServiceTables(sim);
  const Bytes path = DiskPath;
  // The fill allocates the description first, then the path, then the optional data, so the number
  // of the failing allocation picks the field that stays null. Changing that order in the fill
  // breaks the three checks below.
  for (uint64_t failing = 1; failing <= 3; failing++) {
    sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(failing));
    LoadOptionRecord record;
    ASSERT_EQ(FillLoadOptionRecord(&record, 1, 0, 0, u"Disk",
                                   reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), SomeData, 3),
              EFI_SUCCESS);
    EXPECT_EQ(record.Description == nullptr, failing == 1);
    EXPECT_EQ(record.FilePath == nullptr, failing == 2);
    EXPECT_EQ(record.OptionalData == nullptr, failing == 3);
    // The length follows the copy and not the argument, so a null pointer is never paired with a
    // length of 3.
    EXPECT_EQ(record.OptionalDataLength, failing == 3 ? 0u : 3u);
    // Freeing has to cope with a record in which one of the pointers is null, and still reports
    // success.
    EXPECT_EQ(FreeLoadOptionRecord(&record), EFI_SUCCESS);
  }
  // A null record is reported as not found, unlike the EFI_INVALID_PARAMETER that parsing and
  // filling return for one.
  EXPECT_EQ(FreeLoadOptionRecord(nullptr), EFI_NOT_FOUND);
}

}  // namespace
