// The format engine's exact output: every case runs with a CHAR8 and a CHAR16
// format, into CHAR8 and CHAR16 output, writing and counting only. Written
// text, terminator and untouched guard characters after it are checked; for
// every case that fits its buffer, count-only must answer exactly the
// number of characters written.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "text/Format.h"
#include "text/Strings.h"

namespace {

// Calls the engine through FormatWithFlags with the case's own arguments,
// each passed with its own type as a caller of the engine would.
using Call = std::function<UINTN(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format)>;

template <typename... Arguments>
Call With(Arguments... arguments) {
  return [=](VOID *buffer, UINTN size, UINTN flags, const VOID *format) {
    return FormatWithFlags(buffer, size, flags, format, arguments...);
  };
}

std::u16string Widen(const std::string &text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

const UINT8 GuidBytes[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                             0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
const auto *const TheGuid = reinterpret_cast<const EFI_GUID *>(GuidBytes);
const EFI_TIME TheTime = {2023, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};
const char16_t WideChars[] = u"\u0141\u2122z";  // 0x0141, 0x2122, 'z'

struct FormatCase {
  std::string format;
  Call call;
  UINTN capacity;                   // output characters, terminator included
  std::string expected;             // the text written
  UINTN result;                     // the engine's answer when writing
  UINTN needed = ~(UINTN)0;         // count-only answer when the text does not fit
  std::u16string expected16 = u"";  // CHAR16 output text, when it differs from expected
  bool wideDiffers = false;
};

FormatCase Case(std::string format, Call call, std::string expected) {
  UINTN length = expected.size();
  return {std::move(format), std::move(call), 128, std::move(expected), length};
}

std::vector<FormatCase> Cases() {
  std::vector<FormatCase> cases = {
      // Hexadecimal, zero fill and pointers.
      Case("%x|%X|%08x|%p|%lx", With(255, 255, 255, (const VOID *)0x1234, (INT64)-1),
           "FF|FF|000000FF|1234|FFFFFFFFFFFFFFFF"),
      Case("%8X", With(255), "000000FF"),
      Case("%8x", With(255), "      FF"),
      Case("%-8X", With(255), "FF      "),
      Case("%+x|% X", With(255, 255), "+FF| FF"),
      Case("%16p|%p", With((const VOID *)0xABCDEF, (const VOID *)nullptr), "0000000000ABCDEF|0"),
      Case("%+p|% p|%-6p|", With((const VOID *)0x12, (const VOID *)0x12, (const VOID *)0x12), "12|12|12    |"),
      Case("%,x|%Lx", With(0x12345, (UINT64)0x123456789ULL), "12345|123456789"),
      // Signed and unsigned decimal.
      Case("%d|%u|%x", With(-1, -1, -1), "-1|4294967295|FFFFFFFF"),
      Case("%5d|%-5d|%05d|%+d|% d", With(42, 42, -42, 5, 5), "   42|42   |-0042|+5| 5"),
      Case("%+u|% u|%-05d", With(5, 5, 42), "5| 5|42   "),
      Case("%ld|%lu|%ld", With(INT64_MIN, UINT64_MAX, (INT64)-7), "-9223372036854775808|18446744073709551615|-7"),
      Case("%d|%u", With(INT32_MIN, 0x80000000U), "-2147483648|2147483648"),
      Case("%5-3d|%3 -5d", With(7, 7), "7  | 7   "),
      // Thousands separators.
      Case("%,d", With(1234567), "1,234,567"),
      Case("%,d", With(-1234), "-1,234"),
      Case("%,d", With(999), "999"),
      Case("%0,8d", With(1234), "   1,234"),
      // Digit counts that are multiples of 3: a comma after every group but the last.
      Case("%,9d|%,-9d|", With(123456, 123456), "  123,456|123,456  |"),
      Case("%,12ld", With((INT64)-123456789LL), "-123,456,789"),
      Case("%,d|%,ld|%,.5d", With(0, (INT64)1000000000000LL, 12), "0|1,000,000,000,000|12"),
      // Precision of numbers.
      Case("%.5d", With(42), "00042"),
      Case("a%.0db", With(0), "ab"),
      Case("%5.3d", With(7), "  007"),
      Case("%5.0d|%+.3d", With(0, 5), "     |+005"),
      // Strings.
      Case("%.2a", With("hello"), "he"),
      Case("%5a", With("ab"), "   ab"),
      Case("%-5a", With("ab"), "ab   "),
      Case("%2a", With("hello"), "hello"),
      Case("%.10a", With("abc"), "       abc"),
      Case("[%.0a][%.a]", With("abc", "abc"), "[][a]"),
      Case("[%a][%s][%3a]", With("", u"", ""), "[][][   ]"),
      Case("%s|%S|%.2s", With(u"wide", u"WIDE", u"wide"), "wide|WIDE|wi"),
      Case("%a|%s|%.4a", With((const CHAR8 *)nullptr, (const CHAR16 *)nullptr, (const CHAR8 *)nullptr),
           "<null string>|<null string>|<nul"),
      // Characters.
      Case("[%c]", With(0), "[ ]"),
      Case("%c%c|%3c|%-3c|", With('A', u'b', 'c', 'd'), "Ab|  c|d  |"),
      // Widths and precisions from the arguments.
      Case("%*d", With((UINTN)6, 42), "    42"),
      Case("%.*a", With((UINTN)2, "hello"), "he"),
      Case("%-*.*d|", With((UINTN)6, (UINTN)3, 5), "005   |"),
      // Line ends: "\n", "\n\r" and "\r\n" become "\r\n"; a lone "\r" stays.
      Case("x\ny\n\rz\r\nw\rq", With(), "x\r\ny\r\nz\r\nw\rq"),
      Case("a%\n\rb|%3\n", With(), "a\r\nb| \r\n"),
      // The end of the format inside a directive.
      Case("ab%", With(), "ab"),
      Case("ab%5", With(), "ab     "),
      Case("ab%-3", With(), "ab   "),
      // Conversion characters outside the table print themselves and take
      // no argument.
      Case("100%%|%q%d|%5%", With(7), "100%|q7|    %"),
      // GUIDs, times and statuses.
      Case("%g", With(TheGuid), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"),
      Case("%g|%40g|%.8g", With((const EFI_GUID *)nullptr, TheGuid, TheGuid),
           "<null guid>|    8BE4DF61-93CA-11D2-AA0D-00E098032B8C|8BE4DF61"),
      Case("%t|%t", With(&TheTime, (const EFI_TIME *)nullptr), "12/31/2023  23:59|<null time>"),
      Case("%r", With(EFI_SUCCESS), "Success"),
      Case("%r", With((EFI_STATUS)6), "00000006"),
      Case("%r", With(EFI_INVALID_PARAMETER), "Invalid Parameter"),
      Case("%r|%r|%r|%r", With(EFI_WARN_STALE_DATA, EFI_LOAD_ERROR, EFI_ENCODE_ERROR(29), EFI_COMPROMISED_DATA),
           "Warning Stale Data|Load Error|Reserved (29)|Compromised Data"),
      Case("%r|%r|%r", With(EFI_ENCODE_ERROR(34), EFI_ERROR_BIT, (EFI_STATUS)0x123456789ULL),
           "00000022|00000000|23456789"),
      Case("[%20r]", With(EFI_NOT_FOUND), "[           Not Found]"),
      // The driver's own formats.
      Case("Offset(0x%lx,0x%lx)", With((UINT64)0x10, (UINT64)0x2000), "Offset(0x10,0x2000)"),
      Case("Boot%04X", With(0xA), "Boot000A"),
      Case("TraceHub : POSTCODE=<%02x>\n\r", With(0x5A), "TraceHub : POSTCODE=<5A>\r\n"),
      // Counting only: a width wider than the text counts its spaces.
      Case("%8a", With("hello"), "   hello"),
  };

  // CHAR16 characters above 0xFF keep only their low byte in CHAR8 output.
  FormatCase wide = Case("%s|%c", With(WideChars, u'\u2122'), "A\"z|\"");
  wide.expected16 = u"\u0141\u2122z|\u2122";
  wide.wideDiffers = true;
  cases.push_back(wide);

  // Text longer than the buffer is cut; the terminator always follows.
  auto cut = [](std::string format, Call call, UINTN capacity, std::string expected, UINTN needed) {
    FormatCase c = Case(std::move(format), std::move(call), std::move(expected));
    c.capacity = capacity;
    c.needed = needed;
    return c;
  };
  cases.push_back(cut("abcdef", With(), 4, "abc", 6));
  cases.push_back(cut("abcdef", With(), 1, "", 6));
  cases.push_back(cut("abcdef", With(), 6, "abcde", 6));
  cases.push_back(cut("abcdef", With(), 7, "abcdef", 6));
  cases.push_back(cut("%d", With(12345), 4, "123", 5));
  cases.push_back(cut("%8d", With(1), 4, "   ", 8));
  cases.push_back(cut("%,d", With(1234567), 6, "1,234", 9));
  cases.push_back(cut("ab\ncd", With(), 4, "ab\r", 6));
  return cases;
}

constexpr UINTN Guard = 8;

template <typename In>
std::basic_string<In> FormatIn(const std::string &format) {
  std::basic_string<In> converted;
  for (char c : format) converted.push_back(static_cast<unsigned char>(c));
  return converted;
}

template <typename In, typename Out>
void RunWriting(const FormatCase &c, UINTN flags) {
  const std::basic_string<In> format = FormatIn<In>(c.format);
  std::vector<Out> buffer(c.capacity + Guard, static_cast<Out>(0xA5A5));
  UINTN result = c.call(buffer.data(), c.capacity, flags, format.c_str());
  std::basic_string<Out> expected;
  if (sizeof(Out) == 2 && c.wideDiffers) {
    for (char16_t ch : c.expected16) expected.push_back(static_cast<Out>(ch));
  } else {
    for (char ch : c.expected) expected.push_back(static_cast<Out>(static_cast<unsigned char>(ch)));
  }
  std::string where = "format '" + c.format + "' flags " + std::to_string(flags);
  ASSERT_EQ(result, c.result) << where;
  EXPECT_EQ(std::basic_string<Out>(buffer.data(), result), expected) << where;
  EXPECT_EQ(buffer[result], 0) << where << ": terminator";
  for (UINTN i = result + 1; i < buffer.size(); i++) {
    EXPECT_EQ(buffer[i], static_cast<Out>(0xA5A5)) << where << ": written past the terminator at " << i;
  }
}

template <typename In>
void RunCounting(const FormatCase &c, UINTN flags) {
  const std::basic_string<In> format = FormatIn<In>(c.format);
  UINTN counted = c.call(nullptr, 0, flags | FormatCountOnly, format.c_str());
  std::string where = "format '" + c.format + "' flags " + std::to_string(flags | FormatCountOnly);
  if (c.needed == ~(UINTN)0) {
    EXPECT_EQ(counted, c.result) << where << ": count-only must equal the characters written";
  } else {
    EXPECT_EQ(counted, c.needed) << where;
  }
}

TEST(FormatEngine, ExactTextInEveryWidthAndMode) {
  for (const FormatCase &c : Cases()) {
    RunWriting<char, char>(c, 0);
    RunWriting<char, char16_t>(c, FormatOutputUcs2);
    RunWriting<char16_t, char>(c, FormatInputUcs2);
    RunWriting<char16_t, char16_t>(c, FormatInputUcs2 | FormatOutputUcs2);
    RunCounting<char>(c, 0);
    RunCounting<char>(c, FormatOutputUcs2);
    RunCounting<char16_t>(c, FormatInputUcs2);
    RunCounting<char16_t>(c, FormatInputUcs2 | FormatOutputUcs2);
  }
}

// A later argument is not read once the buffer is full: a string pointer
// into a page that faults on access would crash the test if it were.
TEST(FormatEngine, StopsReadingArgumentsWhenTheBufferIsFull) {
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  CHAR8 buffer[4];
  EXPECT_EQ(AsciiFormat(buffer, sizeof(buffer), "abc%a", static_cast<const CHAR8 *>(page)), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(AsciiFormat(buffer, sizeof(buffer), "%d%d%a", 1, 23, static_cast<const CHAR8 *>(page)), 3u);
  EXPECT_STREQ(buffer, "123");
  munmap(page, 4096);
}

struct RefusedCase {
  const char *name;
  bool nullBuffer;
  UINTN bufferSize;
  UINTN flags;
  bool nullFormat;
};

TEST(FormatEngine, RefusedCallsWriteNothing) {
  const RefusedCase cases[] = {
      {"NULL buffer", true, 8, 0, false},
      {"NULL buffer, CHAR16 output", true, 8, FormatOutputUcs2, false},
      {"NULL format", false, 8, 0, true},
      {"NULL format, counting", true, 0, FormatCountOnly, true},
      {"NULL format, counting with a buffer", false, 8, FormatCountOnly, true},
      {"capacity 0", false, 0, 0, false},
      {"capacity 0, NULL format", false, 0, 0, true},
      {"capacity above the limit", false, AsciiStringLimit + 1, 0, false},
      {"capacity above the limit, CHAR16 output", false, Ucs2StringLimit + 1, FormatOutputUcs2, false},
      {"capacity above the limit, counting", false, AsciiStringLimit + 1, FormatCountOnly, false},
  };
  std::vector<CHAR16> buffer(16, 0xA5A5);
  for (const RefusedCase &c : cases) {
    const VOID *format = nullptr;
    if (!c.nullFormat) format = (c.flags & FormatInputUcs2) ? (const VOID *)u"text" : (const VOID *)"text";
    EXPECT_EQ(FormatWithFlags(c.nullBuffer ? nullptr : buffer.data(), c.bufferSize, c.flags, format), 0u) << c.name;
    for (CHAR16 unit : buffer) ASSERT_EQ(unit, 0xA5A5) << c.name;
  }
}

// A capacity equal to the limit is accepted, and so is a format of exactly
// the limit's length; one character more in the format is refused.
TEST(FormatEngine, LimitsOfCapacityAndFormatLength) {
  std::vector<CHAR8> big(AsciiStringLimit, 'q');
  EXPECT_EQ(AsciiFormat(big.data(), AsciiStringLimit, "%d", 42), 2u);
  EXPECT_STREQ(big.data(), "42");
  std::vector<CHAR16> big16(Ucs2StringLimit, u'q');
  EXPECT_EQ(Ucs2Format(big16.data(), Ucs2StringLimit * 2, u"%d", 42), 2u);
  EXPECT_EQ(std::u16string(big16.data()), u"42");
  EXPECT_EQ(Ucs2Format(big16.data(), (Ucs2StringLimit + 1) * 2, u"%d", 7), 0u);
  EXPECT_EQ(big16[0], u'4');

  std::string longest(AsciiStringLimit, 'f');
  EXPECT_EQ(FormatWithFlags(nullptr, 0, FormatCountOnly, longest.c_str()), AsciiStringLimit);
  std::u16string longest16(Ucs2StringLimit, u'f');
  EXPECT_EQ(FormatWithFlags(nullptr, 0, FormatCountOnly | FormatInputUcs2, longest16.c_str()), Ucs2StringLimit);

  CHAR8 small[8];
  std::memset(small, '#', sizeof(small));
  longest.push_back('f');
  EXPECT_EQ(AsciiFormat(small, sizeof(small), longest.c_str()), 0u);
  EXPECT_EQ(small[0], '#');
  longest16.push_back(u'f');
  EXPECT_EQ(FormatWithFlags(nullptr, 0, FormatCountOnly | FormatInputUcs2, longest16.c_str()), 0u);
}

// Widths and precisions too large to count, from the format's digits or
// from '*', make the count-only answer the largest UINTN, never a wrapped
// small number; written text just fills the buffer.
TEST(FormatEngine, CountOnlySaturatesInsteadOfWrapping) {
  constexpr UINTN Max = ~(UINTN)0;
  struct SaturationCase {
    std::string format;
    Call call;
    std::string written;  // into a capacity of 8
  };
  const SaturationCase cases[] = {
      {"%99999999999999999999d", With(5), "       "},  // 20 digits: above the largest UINTN
      {"%18446744073709551616d", With(5), "       "},  // the largest UINTN + 1
      {"%0184467440737095516150d", With(5), "0000000"},
      {"ab%*d", With(Max, 5), "ab     "},
      {"%*d%*d", With(Max / 2 + 1, 5, Max / 2 + 1, 6), "       "},
      {"%+.*d", With(Max, 5), "+000000"},  // the sign's place on top of the precision
      {"%.*a|", With(Max, "abc"), "       "},
      {"%-*a|", With(Max, "abc"), "abc    "},
      {"%.99999999999999999999d", With(5), "0000000"},
  };
  for (const SaturationCase &c : cases) {
    const std::u16string wide = Widen(c.format);
    for (UINTN flags : {(UINTN)0, (UINTN)FormatOutputUcs2}) {
      EXPECT_EQ(c.call(nullptr, 0, flags | FormatCountOnly, c.format.c_str()), Max) << c.format;
      EXPECT_EQ(c.call(nullptr, 0, flags | FormatCountOnly | FormatInputUcs2, wide.c_str()), Max) << c.format;
    }
    CHAR8 buffer[8];
    EXPECT_EQ(c.call(buffer, sizeof(buffer), 0, c.format.c_str()), 7u) << c.format;
    EXPECT_EQ(std::string(buffer), c.written) << c.format;
  }
  // Just below the largest count, nothing saturates.
  EXPECT_EQ(FormatWithFlags(nullptr, 0, FormatCountOnly, "%*d", Max - 1, 5), Max - 1);
  EXPECT_EQ(FormatWithFlags(nullptr, 0, FormatCountOnly, "%18446744073709551614d", 5), Max - 1);
}

// Counting with a buffer writes nothing; the buffer's end still ends the
// format, so a capacity of 1 counts nothing.
TEST(FormatEngine, CountingWithABufferWritesNothing) {
  CHAR8 buffer[8];
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(FormatWithFlags(buffer, sizeof(buffer), FormatCountOnly, "%a and more text", "hello"), 19u);
  EXPECT_EQ(FormatWithFlags(buffer, 1, FormatCountOnly, "abc"), 0u);
  for (CHAR8 c : buffer) EXPECT_EQ(c, '#');
}

UINTN CountV(const CHAR16 *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  UINTN counted = Ucs2FormatCountV(format, arguments);
  va_end(arguments);
  return counted;
}

UINTN FormatV(CHAR16 *buffer, UINTN size, const CHAR16 *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  UINTN written = Ucs2FormatV(buffer, size, format, arguments);
  va_end(arguments);
  return written;
}

// The CHAR16 entry points take the capacity in bytes and drop an odd one.
TEST(FormatEntryPoints, Ucs2CapacityInBytes) {
  CHAR16 buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), 0xA5A5);
  EXPECT_EQ(Ucs2Format(buffer, 7, u"abcdef"), 2u);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(buffer[3], 0xA5A5);

  std::fill(std::begin(buffer), std::end(buffer), 0xA5A5);
  EXPECT_EQ(FormatV(buffer, sizeof(buffer), u"Boot%04X", 0x1F), 7u);
  EXPECT_EQ(buffer[7], 0);
  EXPECT_EQ(std::u16string(buffer), u"Boot001");

  EXPECT_EQ(CountV(u"Boot%04X|%s", 0x1F, u"abc"), 12u);
  EXPECT_EQ(Ucs2Format(buffer, 1, u"x"), 0u);
}

// The engine leaves the caller's list as it was, so one list can size a
// text and then write it.
UINTN CountThenWrite(CHAR16 *buffer, UINTN size, UINTN *counted, const CHAR16 *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  *counted = Ucs2FormatCountV(format, arguments);
  UINTN written = Ucs2FormatV(buffer, size, format, arguments);
  va_end(arguments);
  return written;
}

TEST(FormatEntryPoints, ArgumentListIsNotConsumed) {
  CHAR16 buffer[32];
  UINTN counted = 0;
  EXPECT_EQ(CountThenWrite(buffer, sizeof(buffer), &counted, u"%a=%d", "x", 12), 4u);
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(std::u16string(buffer), u"x=12");
}

}  // namespace
