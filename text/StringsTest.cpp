// CHAR8 and CHAR16 string operations: plain measures and comparisons, and the
// bounded copy and append with their order of argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "text/Strings.h"

namespace {

// Checks the string operations against the C library's answers and against tables of expected
// results. The bounded cases place destination and source in one arena of characters: InitialArena
// lays out the contents, ExpectedArena derives what the whole arena must hold afterwards, and the
// test runs the operation between the two and compares everything, so a stray write elsewhere in
// the arena shows too. The Append rows drive both character widths, with offsets and capacities
// counted in characters.
std::u16string Widen(const std::string &text) {
  std::u16string wide;
  // Going through unsigned char turns byte 0x80 into unit 0x0080; a sign-extended char would
  // become 0xFF80.
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

TEST(PlainStrings, LengthAndSize) {
  // The last text has bytes above 0x7F, which are negative as signed characters and must still
  // count as ordinary characters; only 0 ends a string.
  for (const char *text : {"", "a", "hello", "a\x80\xff"}) {
    EXPECT_EQ(AsciiLength(text), std::strlen(text)) << text;
    EXPECT_EQ(AsciiSize(text), std::strlen(text) + 1) << text;
    // Ucs2Size answers in bytes and includes the terminator: "hello" gives (5 + 1) * 2 = 12.
    EXPECT_EQ(Ucs2Size(Widen(text).c_str()), (std::strlen(text) + 1) * 2) << text;
  }
}

// One row serves both widths, since the limit and the expected length are in characters.
struct LengthMaxCase {
  const char *text;  // nullptr: a NULL string
  UINTN maxSize;
  UINTN expected;
};

// Limits just below, at and just above the length of "abc" give 2, 3 and 3: the answer is the
// smaller of limit and length. A NULL string counts as empty.
TEST(PlainStrings, LengthMaxLooksNoFurtherThanMaxSize) {
  const LengthMaxCase cases[] = {
      {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 4, 3}, {"abc", 1000, 3}, {"abc", 0, 0}, {nullptr, 5, 0}, {"", 5, 0},
  };
  for (const LengthMaxCase &c : cases) {
    // Widen takes a std::string, which must not be built from a null pointer, so the NULL row gets
    // an empty placeholder and the CHAR16 call below passes nullptr itself.
    std::u16string wide = c.text ? Widen(c.text) : u"";
    EXPECT_EQ(AsciiLengthMax(c.text, c.maxSize), c.expected) << (c.text ? c.text : "NULL") << " max " << c.maxSize;
    EXPECT_EQ(Ucs2LengthMax(c.text ? wide.c_str() : nullptr, c.maxSize), c.expected)
        << (c.text ? c.text : "NULL") << " max " << c.maxSize;
  }
  // Unterminated storage of exactly MaxSize characters: reading one more
  // would be caught by AddressSanitizer.
  std::unique_ptr<char[]> narrow(new char[5]);
  std::memset(narrow.get(), 'x', 5);
  EXPECT_EQ(AsciiLengthMax(narrow.get(), 5), 5u);
  // The block has exactly five units, so a sixth read leaves the allocation; a larger array would
  // hide it.
  std::unique_ptr<CHAR16[]> wide(new CHAR16[5]);
  for (int i = 0; i < 5; i++) wide[i] = u'x';
  EXPECT_EQ(Ucs2LengthMax(wide.get(), 5), 5u);
}

TEST(PlainStrings, Ucs2AtOddAddresses) {
  // The alignment makes bytes + 1 certain to be odd. From there the little-endian units are
  // 0x0061, 0x0141, 0x0063 and 0, hence a length of 3 and a size of (3 + 1) * 2 = 8 bytes.
  alignas(2) UINT8 bytes[12] = {0xEE, 'a', 0, 0x41, 0x01, 'c', 0, 0, 0};
  const auto *odd = reinterpret_cast<const CHAR16 *>(bytes + 1);
  EXPECT_EQ(Ucs2LengthMax(odd, 10), 3u);
  EXPECT_EQ(Ucs2Size(odd), 8u);
}

// compare is the result over the whole strings, compareN the result over at most count characters.
struct CompareCase {
  const char *first;
  const char *second;
  UINTN count;  // for AsciiCompareN
  INTN compare;
  INTN compareN;
};

// The exact difference of the first unequal characters is expected, not just its sign. Byte 0x80
// against 'A' gives -128 - 65 = -193, where unsigned characters would give +63 and reverse the
// order. A string that ends early contributes its terminator, so "abc" against "ab" gives 'c' - 0,
// and a count of 0 compares as equal.
TEST(PlainStrings, CompareAsSignedCharacters) {
  const CompareCase cases[] = {
      {"\x80", "A", 1, -128 - 65, -128 - 65},
      {"A", "\xFF", 1, 65 + 1, 65 + 1},
      {"abc", "abd", 2, 'c' - 'd', 0},
      {"abc", "abd", 3, 'c' - 'd', 'c' - 'd'},
      {"abc", "abd", 0, 'c' - 'd', 0},
      {"abc", "abc", 10, 0, 0},
      {"abc", "ab", 5, 'c', 'c'},
      {"ab", "abc", 5, -'c', -'c'},
      {"", "a", 1, -'a', -'a'},
      {"abc", "xbc", 1, 'a' - 'x', 'a' - 'x'},
  };
  for (const CompareCase &c : cases) {
    EXPECT_EQ(AsciiCompare(c.first, c.second), c.compare) << c.first << " vs " << c.second;
    EXPECT_EQ(AsciiCompareN(c.first, c.second, c.count), c.compareN)
        << c.first << " vs " << c.second << " count " << c.count;
  }
}

// With "abc", a count of 5 writes three characters and two zeros, while a count of 3 or less
// writes no terminator. Callers that need one must add it themselves.
TEST(PlainStrings, CopyNPadsWithZerosOrLeavesNoTerminator) {
  struct {
    UINTN count;
    std::vector<char> expected;  // the 7 bytes of the buffer afterwards
  } cases[] = {
      {5, {'a', 'b', 'c', 0, 0, '#', '#'}},
      {3, {'a', 'b', 'c', '#', '#', '#', '#'}},
      {2, {'a', 'b', '#', '#', '#', '#', '#'}},
      {0, {'#', '#', '#', '#', '#', '#', '#'}},
  };
  for (const auto &c : cases) {
    // Each row starts from a fresh buffer of '#', so a write beyond count is visible as a changed
    // byte.
    std::vector<char> buffer(7, '#');
    EXPECT_EQ(AsciiCopyN(buffer.data(), "abc", c.count), buffer.data());
    EXPECT_EQ(buffer, c.expected) << "count " << c.count;
  }
}

// The bounded operations, run in one arena of characters: the destination
// and the source are placed at character offsets, so overlaps are exact.
// Initial contents are written destination first, then source.
enum class Operation { Copy, Append };

// Error rows leave out the last member, which then is a null pointer; ExpectedArena returns before
// it would read it.
struct BoundedCase {
  const char *name;
  Operation operation;
  const char *destination;  // initial content; nullptr: a NULL destination
  bool terminated;          // false: written without its terminator
  size_t destinationOffset;
  const char *source;  // nullptr: a NULL source
  size_t sourceOffset;
  UINTN destinationMax;
  EFI_STATUS expected;
  const char *after;  // destination text after success
};

constexpr size_t ArenaSize = 64;

// The overlap rows fix both range ends. The destination range is its full capacity, not its text:
// at offset 8 with capacity 8, a source at 15 is refused and one at 16 accepted. The source range
// includes its terminator: "abc" at 8 occupies 8 to 11, so a destination at 11 is refused and one
// at 12 accepted. Rows named "before" break two rules at once and fix which status wins.
const BoundedCase BoundedCases[] = {
    {"copy fits", Operation::Copy, "zzzzzz", true, 8, "abc", 40, 4, EFI_SUCCESS, "abc"},
    {"copy empty", Operation::Copy, "zz", true, 8, "", 40, 1, EFI_SUCCESS, ""},
    {"copy source and terminator do not fit", Operation::Copy, "zz", true, 8, "abcd", 40, 4, EFI_BUFFER_TOO_SMALL},
    {"copy NULL destination", Operation::Copy, nullptr, true, 8, "abc", 40, 4, EFI_INVALID_PARAMETER},
    {"copy NULL source", Operation::Copy, "zz", true, 8, nullptr, 40, 4, EFI_INVALID_PARAMETER},
    {"copy capacity 0", Operation::Copy, "zz", true, 8, "abc", 40, 0, EFI_INVALID_PARAMETER},
    {"copy NULL before capacity", Operation::Copy, "zz", true, 8, nullptr, 40, 0, EFI_INVALID_PARAMETER},
    {"copy source inside destination", Operation::Copy, "zzzzzz", true, 8, "ab", 11, 8, EFI_ACCESS_DENIED},
    {"copy source at last destination character", Operation::Copy, "zz", true, 8, "ab", 15, 8, EFI_ACCESS_DENIED},
    {"copy source just past destination", Operation::Copy, "zz", true, 8, "ab", 16, 8, EFI_SUCCESS, "ab"},
    {"copy same start", Operation::Copy, "zz", true, 8, "ab", 8, 8, EFI_ACCESS_DENIED},
    {"copy destination inside source", Operation::Copy, "", true, 11, "abc", 8, 4, EFI_ACCESS_DENIED},
    {"copy destination just past source", Operation::Copy, "", true, 12, "abc", 8, 4, EFI_SUCCESS, "abc"},
    {"copy too long before overlap", Operation::Copy, "zz", true, 8, "abcdef", 9, 4, EFI_BUFFER_TOO_SMALL},

    {"append fits", Operation::Append, "ab", true, 8, "cd", 40, 8, EFI_SUCCESS, "abcd"},
    {"append exactly fills", Operation::Append, "ab", true, 8, "c", 40, 4, EFI_SUCCESS, "abc"},
    {"append onto empty", Operation::Append, "", true, 8, "abc", 40, 4, EFI_SUCCESS, "abc"},
    {"append empty", Operation::Append, "abc", true, 8, "", 40, 4, EFI_SUCCESS, "abc"},
    {"append one too many", Operation::Append, "ab", true, 8, "cd", 40, 4, EFI_BUFFER_TOO_SMALL},
    {"append onto unterminated", Operation::Append, "wxyz", false, 8, "a", 40, 4, EFI_BAD_BUFFER_SIZE},
    {"append unterminated before too long", Operation::Append, "wxyz", false, 8, "abcdef", 40, 4, EFI_BAD_BUFFER_SIZE},
    {"append NULL destination", Operation::Append, nullptr, true, 8, "a", 40, 4, EFI_INVALID_PARAMETER},
    {"append NULL source", Operation::Append, "ab", true, 8, nullptr, 40, 4, EFI_INVALID_PARAMETER},
    {"append capacity 0", Operation::Append, "ab", true, 8, "a", 40, 0, EFI_INVALID_PARAMETER},
    {"append source inside destination", Operation::Append, "ab", true, 8, "cd", 12, 8, EFI_ACCESS_DENIED},
    {"append source just past destination", Operation::Append, "ab", true, 8, "cd", 16, 8, EFI_SUCCESS, "abcd"},
    {"append destination inside source", Operation::Append, "", true, 10, "ab", 8, 4, EFI_ACCESS_DENIED},
    {"append too long before overlap", Operation::Append, "ab", true, 8, "cdefgh", 11, 4, EFI_BUFFER_TOO_SMALL},
};

template <typename Char>
std::vector<Char> InitialArena(const BoundedCase &c) {
  // The filler is not 0, so a destination written without its terminator stays unterminated
  // through its capacity.
  std::vector<Char> arena(ArenaSize, static_cast<Char>('#'));
  if (c.destination != nullptr) {
    size_t length = std::strlen(c.destination);
    for (size_t i = 0; i < length; i++) arena[c.destinationOffset + i] = static_cast<unsigned char>(c.destination[i]);
    // Without this 0, "wxyz" with capacity 4 has no terminator in reach, which is the
    // EFI_BAD_BUFFER_SIZE case.
    if (c.terminated) arena[c.destinationOffset + length] = 0;
  }
  if (c.source != nullptr) {
    size_t length = std::strlen(c.source);
    // The bound is inclusive to copy the terminator. The source goes in last, so where the ranges
    // share characters its text is the one that remains.
    for (size_t i = 0; i <= length; i++) arena[c.sourceOffset + i] = static_cast<unsigned char>(c.source[i]);
  }
  return arena;
}

// Success changes only the new text and its terminator. Copying "abc" over "zzzzzz" leaves the
// fifth and sixth 'z' behind the new terminator, so a copy that padded the rest with zeros would
// fail.
template <typename Char>
std::vector<Char> ExpectedArena(const BoundedCase &c, const std::vector<Char> &initial) {
  std::vector<Char> arena = initial;
  if (c.expected != EFI_SUCCESS) return arena;  // an error changes nothing
  size_t length = std::strlen(c.after);
  for (size_t i = 0; i <= length; i++) arena[c.destinationOffset + i] = static_cast<unsigned char>(c.after[i]);
  return arena;
}

TEST(BoundedStrings, AsciiCopyAndAppend) {
  for (const BoundedCase &c : BoundedCases) {
    std::vector<char> arena = InitialArena<char>(c);
    // The expectation starts from the arena's contents, so it has to be taken before the operation
    // modifies them.
    const std::vector<char> expected = ExpectedArena(c, arena);
    CHAR8 *destination = c.destination ? arena.data() + c.destinationOffset : nullptr;
    const CHAR8 *source = c.source ? arena.data() + c.sourceOffset : nullptr;
    EFI_STATUS status = c.operation == Operation::Copy ? AsciiCopyBounded(destination, c.destinationMax, source)
                                                       : AsciiAppendBounded(destination, c.destinationMax, source);
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_EQ(arena, expected) << c.name;
  }
}

TEST(BoundedStrings, Ucs2AppendSameRulesAsAscii) {
  for (const BoundedCase &c : BoundedCases) {
    // Strings.h declares no bounded copy for CHAR16, so the Copy rows have nothing to run against
    // here.
    if (c.operation != Operation::Append) continue;
    std::vector<CHAR16> arena = InitialArena<CHAR16>(c);
    const std::vector<CHAR16> expected = ExpectedArena(c, arena);
    CHAR16 *destination = c.destination ? arena.data() + c.destinationOffset : nullptr;
    const CHAR16 *source = c.source ? arena.data() + c.sourceOffset : nullptr;
    EXPECT_EQ(Ucs2AppendBounded(destination, c.destinationMax, source), c.expected) << c.name;
    EXPECT_EQ(arena, expected) << c.name;
  }
}

// The CHAR16 overlap test measures both ranges in bytes; in characters the
// ranges would look half as long and these overlaps would go unnoticed.
TEST(BoundedStrings, Ucs2OverlapMeasuredInBytes) {
  // In the first row the destination covers characters 8 to 11, bytes 16 to 23, and the source
  // starts at byte 22. Taken as 4 bytes long, the destination would seem to end at 19 and the
  // overlap would be missed. The rows one character further on must succeed, so the ranges may not
  // be overestimated either.
  const BoundedCase cases[] = {
      {"source in the second half of the destination", Operation::Append, "", true, 8, "ab", 11, 4, EFI_ACCESS_DENIED},
      {"source just past the destination", Operation::Append, "", true, 8, "ab", 12, 4, EFI_SUCCESS, "ab"},
      {"destination in the second half of the source", Operation::Append, "", true, 10, "ab", 8, 4, EFI_ACCESS_DENIED},
      {"destination just past the source", Operation::Append, "", true, 11, "ab", 8, 4, EFI_SUCCESS, "ab"},
  };
  for (const BoundedCase &c : cases) {
    std::vector<CHAR16> arena = InitialArena<CHAR16>(c);
    const std::vector<CHAR16> expected = ExpectedArena(c, arena);
    // These rows contain no NULL strings, so the pointers are formed without the checks the other
    // tests make.
    EXPECT_EQ(Ucs2AppendBounded(arena.data() + c.destinationOffset, c.destinationMax, arena.data() + c.sourceOffset),
              c.expected)
        << c.name;
    EXPECT_EQ(arena, expected) << c.name;
  }
}

// A capacity equal to the limit is accepted, one above it refused before
// anything is read or written. The source lies just past the destination.
TEST(BoundedStrings, CapacityLimit) {
  // The 8 extra characters hold the source behind a destination of the full limit.
  std::vector<char> narrow(AsciiStringLimit + 8, '#');
  // An empty destination makes the append valid apart from its capacity, and lets the check after
  // the two refused calls detect a write at its start.
  narrow[0] = 0;
  std::strcpy(&narrow[AsciiStringLimit], "abc");
  EXPECT_EQ(AsciiCopyBounded(narrow.data(), AsciiStringLimit + 1, &narrow[AsciiStringLimit]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiAppendBounded(narrow.data(), AsciiStringLimit + 1, &narrow[AsciiStringLimit]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(AsciiCopyBounded(narrow.data(), AsciiStringLimit, &narrow[AsciiStringLimit]), EFI_SUCCESS);
  EXPECT_STREQ(narrow.data(), "abc");
  // This relies on the copy above having left "abc" in the destination; the order of the two calls
  // matters.
  EXPECT_EQ(AsciiAppendBounded(narrow.data(), AsciiStringLimit, &narrow[AsciiStringLimit]), EFI_SUCCESS);
  EXPECT_STREQ(narrow.data(), "abcabc");

  std::vector<CHAR16> wide(Ucs2StringLimit + 8, u'#');
  wide[0] = 0;
  std::u16string source = u"xyz";
  // Four units are copied so that the terminator after "xyz" comes along.
  std::copy(source.c_str(), source.c_str() + 4, &wide[Ucs2StringLimit]);
  EXPECT_EQ(Ucs2AppendBounded(wide.data(), Ucs2StringLimit + 1, &wide[Ucs2StringLimit]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(Ucs2AppendBounded(wide.data(), Ucs2StringLimit, &wide[Ucs2StringLimit]), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide.data()), u"xyz");
}

}  // namespace
