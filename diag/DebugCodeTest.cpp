// The on-screen debug code: arming, showing, mode switches and the end of the
// display across calls and boots, all through "K27DebugCode"; and the
// platforms that lack a piece (HOB, text output device, console control,
// queryable modes).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "diag/DebugCode.h"
#include "diag/PostCode.h"
#include "sim/Console.h"
#include "sim/HobBuilder.h"
#include "sim/Testing.h"

namespace {

using sim::GraphicsModeSpec;
using sim::TextModeSpec;

// 128 x 40 is text mode 3, 1024 x 768 graphics mode 2 (and again 3).
const std::vector<TextModeSpec> TextModes = {{80, 25}, {80, 50, EFI_UNSUPPORTED}, {100, 31}, {128, 40}};
// Mode 4 has the largest area, 1280 * 1024 = 1310720 pixels against 786432 for modes 2 and 3, so a
// test can tell the switch for showing (mode 2) from the one at the end (mode 4). The repeated
// 1024 x 768 shows that a search stops at its first match.
const std::vector<GraphicsModeSpec> GraphicsModes = {{640, 480}, {800, 600}, {1024, 768}, {1024, 768}, {1280, 1024}};

// Each test starts with the debug code HOB published, no debug code variable, and text mode 0 (80
// x 25) current. Graphics output and console control are there only if the test installs them,
// which it must do before the first ShowDebugCode.
class DebugCodeTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    sim::AttachServiceTables(sim);
    sim::PublishHobList(sim, sim::HobListBuilder().DebugCodeHob().End());
    con().SetModes(TextModes, 0);
  }
  sim::TextConsole &con() { return sim.Console(); }
  // By default mode 1 (800 x 600) is current, which is the wrong size for showing, so a missing or
  // an unwanted mode switch is visible in setModeCalls.
  sim::GraphicsOutputModel &Gop(std::vector<GraphicsModeSpec> modes = GraphicsModes, UINT32 current = 1) {
    return sim::InstallGraphicsOutput(sim, std::move(modes), current);
  }
  std::vector<std::string> Names() const { return sim.CallNames(); }
  size_t ScreenCalls() const {
    size_t count = 0;
    for (const std::string &name : sim.CallNames()) {
      if (name.rfind("ConOut.", 0) == 0 || name.rfind("Gop.", 0) == 0 || name.rfind("TextConsoleControl.", 0) == 0) {
        count++;
      }
    }
    return count;
  }
  // Position of the first call named service at or after from; -1 when none.
  long IndexOf(const std::string &service, size_t from = 0) const {
    // Indexes are positions in the call log since the last ClearCalls, so comparing two of them
    // compares the order of the calls.
    for (size_t i = from; i < sim.Calls().size(); i++) {
      if (sim.Calls()[i].service == service) return static_cast<long>(i);
    }
    return -1;
  }
  // The text is always 15 characters wide: 13 for "Debug code = " and 2 for the hex digits.
  std::u16string Shown() { return con().RowEnd(0, 15); }
  // The top row left of the debug code is untouched.
  bool RestOfRowBlank() {
    std::u16string row = con().Row(0);
    // On a 128-column row this checks columns 0 to 112. The row must have at least 15 columns,
    // because the subtraction is unsigned.
    return row.substr(0, row.size() - 15).find_first_not_of(u' ') == std::u16string::npos;
  }
};

// --- Arming ---------------------------------------------------------------------

TEST_F(DebugCodeTest, FirstCodeArmsSwitchesModesAndShowsTheCode) {
  sim::TextConsoleControlModel &control = sim::InstallTextConsoleControl(sim);
  sim::GraphicsOutputModel &gop = Gop();
  EXPECT_EQ(ShowDebugCode(0x41), EFI_SUCCESS);

  const sim::Variable *v = sim.Variables().Find(DebugCodeVariableName, DebugCodeVariableGuid);
  ASSERT_NE(v, nullptr);
  // The variable is a single byte of flags. Bit 0 turns the display on and bit 4 asks for the mode
  // switch; the tests that start from 0x01 and 0x11 separate the two.
  EXPECT_EQ(v->data, (sim::Bytes{0x11}));
  // 6 is boot service access (2) plus runtime access (4). The non-volatile bit (1) is absent, so
  // the variable is gone after a reset and the next boot arms anew.
  EXPECT_EQ(v->attributes, 6u);
  ASSERT_EQ(control.switches.size(), 1u);
  EXPECT_EQ(control.switches[0].textOut, sim.SystemTable()->ConOut);
  EXPECT_EQ(control.switches[0].enable, TRUE);
  // The first 1024 x 768 mode and the 128 x 40 text mode.
  EXPECT_EQ(gop.setModeCalls, (std::vector<UINT32>{2}));
  EXPECT_EQ(con().setModeCalls, (std::vector<UINTN>{3}));
  EXPECT_EQ(con().Columns(), 128u);
  EXPECT_EQ(Shown(), u"Debug code = 41");
  EXPECT_TRUE(RestOfRowBlank());
  EXPECT_EQ(con().Mode().CursorVisible, FALSE);
  // Showing an ordinary code must not delay the boot; the five-second stall belongs to the end
  // codes.
  EXPECT_EQ(sim.ClockMicroseconds(), 0u);

  // The whole sequence is pinned because its order carries rules: the search for a text output
  // device comes before SetVariable, so nothing is armed without one, and the modes are switched
  // before the width is queried, so the column fits the new mode. The graphics search makes three
  // queries and stops at mode 2; the text search needs four, passing over mode 1 whose query
  // fails.
  const std::vector<std::string> expected = {
      "GetVariable", "LocateHandleBuffer", "FreePool",  // the handle buffer goes back
      "SetVariable", "LocateProtocol", "LocateProtocol", "TextConsoleControl.SwitchTextConsole",
      // Graphics: each mode's information buffer goes back too.
      "LocateProtocol", "Gop.QueryMode", "FreePool", "Gop.QueryMode", "FreePool", "Gop.QueryMode", "FreePool",
      "Gop.SetMode",
      // Text: the first queryable 128 x 40 mode.
      "ConOut.QueryMode", "ConOut.QueryMode", "ConOut.QueryMode", "ConOut.QueryMode", "ConOut.SetMode",
      // The code on the last 15 columns of row 0.
      "ConOut.EnableCursor", "ConOut.QueryMode", "ConOut.SetCursorPosition", "ConOut.OutputString",
      "ConOut.OutputString"};
  EXPECT_EQ(Names(), expected);
  // Column 113 is 128 - 15, taken from the width after the switch; the old 80-column mode would
  // have given 65.
  EXPECT_EQ(sim.CountCalls("ConOut.SetCursorPosition", "113,0"), 1u);

  // The next code: the modes are right now, so nothing is switched.
  sim.ClearCalls();
  ShowDebugCode(0x42);
  // ClearCalls empties the call log but not the lists kept by the models, so a size that is still
  // 1 means that the second code added no switch.
  EXPECT_EQ(gop.setModeCalls.size(), 1u);
  EXPECT_EQ(con().setModeCalls.size(), 1u);
  EXPECT_EQ(Shown(), u"Debug code = 42");
  // The console control is switched while arming, not for each code, so a call that finds the
  // variable in place leaves it alone.
  EXPECT_EQ(control.switches.size(), 1u);
  EXPECT_EQ(sim.CountCalls("SetVariable"), 0u);
  EXPECT_EQ(sim.CountCalls("Gop.QueryMode"), 0u);
}

TEST_F(DebugCodeTest, AnyFailureToReadTheVariableArms) {
  struct Case {
    const char *name;
    std::function<void(sim::Simulator &)> prepare;
  };
  const Case cases[] = {
      {"missing", [](sim::Simulator &) {}},
      {"larger than one byte",
       [](sim::Simulator &s) {
         // Both bytes are zero on purpose: if the first one were taken as the flags, the display
         // would count as switched off and no code would appear.
         s.Variables().Set(DebugCodeVariableName, DebugCodeVariableGuid, 6, {0x00, 0x00});
       }},
      {"variable service failing",
       [](sim::Simulator &s) {
         // The fault is an error other than "not found", which shows that arming does not depend
         // on the reason why the read failed.
         s.FailService("GetVariable", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR).ForVariable(DebugCodeVariableName));
       }},
  };
  for (const Case &c : cases) {
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::PublishHobList(s, sim::HobListBuilder().DebugCodeHob().End());
    c.prepare(s);
    ShowDebugCode(0x41);
    EXPECT_EQ(sim::DebugCodeFlags(s), 0x11) << c.name;
    EXPECT_EQ(s.Console().RowEnd(0, 15), u"Debug code = 41") << c.name;
    EXPECT_TRUE(sim::DriverLeakedNothing(s)) << c.name;
  }
  // ShowDebugCode takes no simulator argument and works on the current one, which was the local
  // one of each case. The fixture's simulator has to be current again before its teardown runs.
  sim.MakeCurrent();
}

TEST_F(DebugCodeTest, SetVariableFailingLeavesItUnarmedAndTheNextCallTriesAgain) {
  sim::TextConsoleControlModel &control = sim::InstallTextConsoleControl(sim);
  // Only the first SetVariable fails, so the second call of ShowDebugCode can succeed in storing
  // the flags.
  sim.FailService("SetVariable", sim::FaultPlan::Once(1));
  ShowDebugCode(0x41);
  EXPECT_EQ(sim::DebugCodeFlags(sim), std::nullopt);
  // This call still shows its code, with the modes switched.
  EXPECT_EQ(Shown(), u"Debug code = 41");
  ShowDebugCode(0x42);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x11);
  EXPECT_EQ(sim.CountCalls("SetVariable"), 2u);
  // Arming ran from the start in both calls, including its console control switch, because the
  // first one left no variable behind.
  EXPECT_EQ(control.switches.size(), 2u);
  EXPECT_EQ(Shown(), u"Debug code = 42");
}

// --- Showing ---------------------------------------------------------------------

TEST_F(DebugCodeTest, DisplayOnWithoutModeBitShowsWithoutSwitching) {
  sim::GraphicsOutputModel &gop = Gop();
  // Bit 4 is clear, so the modes must stay as they are although both the 800 x 600 and the 80 x 25
  // mode are the wrong size.
  sim::SetDebugCodeFlags(sim, 0x01);
  ShowDebugCode(0x41);
  EXPECT_TRUE(gop.queryCalls.empty());
  EXPECT_TRUE(gop.setModeCalls.empty());
  EXPECT_TRUE(con().setModeCalls.empty());
  EXPECT_EQ(con().Columns(), 80u);
  EXPECT_EQ(Shown(), u"Debug code = 41");
  EXPECT_EQ(sim.CountCalls("ConOut.SetCursorPosition", "65,0"), 1u);
  EXPECT_EQ(sim.CountCalls("SetVariable"), 0u);
  // Looking for a text output device is part of arming, and a variable that can be read skips that
  // part.
  EXPECT_EQ(sim.CountCalls("LocateHandleBuffer"), 0u);
}

TEST_F(DebugCodeTest, DisplayOffShowsNothing) {
  Gop();
  sim::InstallTextConsoleControl(sim);
  // A stored 0x00 is not the same as a missing variable: zero keeps the display off, a missing one
  // arms it. The end of the display relies on this difference.
  sim::SetDebugCodeFlags(sim, 0x00);
  ShowDebugCode(0x41);
  EXPECT_EQ(Names(), (std::vector<std::string>{"GetVariable"}));
  EXPECT_TRUE(con().ScreenBlank());
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x00);
}

TEST_F(DebugCodeTest, ModeSwitchPicksTheFirstMatchingModes) {
  struct Case {
    const char *name;
    std::vector<GraphicsModeSpec> graphics;
    UINT32 graphicsCurrent;
    std::vector<TextModeSpec> text;
    INT32 textCurrent;
    std::vector<UINT32> graphicsSet;
    std::vector<UINTN> textSet;
    size_t graphicsQueries;
  };
  // The last number counts graphics queries and shows where the search stopped. In the second case
  // mode 0 has the right size but its query fails, so modes 0, 1 and 2 are queried, mode 2 is set
  // and mode 3 is never looked at. With no match all three modes are queried and none is set; 768
  // x 1024 and 40 x 128 are there to catch swapped dimensions. Graphics and text are decided
  // separately.
  const Case cases[] = {
      {"already right: no change, no search", GraphicsModes, 2, TextModes, 3, {}, {}, 0},
      {"a mode whose query fails is skipped",
       {{1024, 768, EFI_DEVICE_ERROR}, {800, 600}, {1024, 768}, {1024, 768}},
       1,
       {{128, 40, EFI_UNSUPPORTED}, {80, 25}, {128, 40}, {128, 40}},
       1,
       {2},
       {2},
       3},
      {"no such modes: no change",
       {{800, 600}, {1280, 1024}, {768, 1024}},
       0,
       {{80, 25}, {100, 31}, {40, 128}},
       0,
       {},
       {},
       3},
      {"graphics right, text wrong", GraphicsModes, 3, TextModes, 2, {}, {3}, 0},
      // The heights and the rows decide: 1024 wide or 128 columns is not enough.
      {"1024 x 600 before 1024 x 768, 128 x 48 before 128 x 40",
       {{640, 480}, {1024, 600}, {1024, 768}},
       0,
       {{80, 25}, {128, 48}, {128, 40}},
       0,
       {2},
       {2},
       3},
      {"currently 1024 x 600 and 128 x 48",
       {{640, 480}, {1024, 600}, {1024, 768}},
       1,
       {{80, 25}, {128, 48}, {128, 40}},
       1,
       {2},
       {2},
       3},
  };
  for (const Case &c : cases) {
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::PublishHobList(s, sim::HobListBuilder().DebugCodeHob().End());
    s.Console().SetModes(c.text, c.textCurrent);
    sim::GraphicsOutputModel &gop = sim::InstallGraphicsOutput(s, c.graphics, c.graphicsCurrent);
    sim::SetDebugCodeFlags(s, 0x11);
    // The code is shown in every case, also where no mode matched; it then goes to the end of the
    // row in the current mode.
    ShowDebugCode(0x5A);
    EXPECT_EQ(gop.setModeCalls, c.graphicsSet) << c.name;
    EXPECT_EQ(gop.queryCalls.size(), c.graphicsQueries) << c.name;
    EXPECT_EQ(s.Console().setModeCalls, c.textSet) << c.name;
    EXPECT_EQ(s.Console().RowEnd(0, 15), u"Debug code = 5A") << c.name;
    EXPECT_TRUE(sim::DriverLeakedNothing(s)) << c.name;
  }
  sim.MakeCurrent();
}

TEST_F(DebugCodeTest, CurrentModeThatCannotBeQueriedGetsNoText) {
  // The width of the current mode is unknown, so there is no place for the
  // text: nothing is written.
  con().SetModes({{80, 25, EFI_DEVICE_ERROR}, {128, 40}}, 0);
  // With bit 4 set, the switch would move to the 128 x 40 mode, whose width is known, and the
  // failing query would not be reached.
  sim::SetDebugCodeFlags(sim, 0x01);
  ShowDebugCode(0x41);
  EXPECT_EQ(sim.CountCalls("ConOut.EnableCursor"), 1u);
  EXPECT_EQ(sim.CountCalls("ConOut.SetCursorPosition"), 0u);
  EXPECT_EQ(sim.CountCalls("ConOut.OutputString"), 0u);
  EXPECT_TRUE(con().ScreenBlank());
}

TEST_F(DebugCodeTest, ConsoleNarrowerThanTheTextGetsNoText) {
  // One column less than the 15 that the text needs; width - 15 would fall below zero here.
  con().SetModes({{14, 5}}, 0);
  sim::SetDebugCodeFlags(sim, 0x01);
  ShowDebugCode(0x41);
  EXPECT_EQ(sim.CountCalls("ConOut.SetCursorPosition"), 0u);
  EXPECT_EQ(sim.CountCalls("ConOut.OutputString"), 0u);
  // Exactly 15 columns is enough.
  con().SetModes({{15, 5}}, 0);
  ShowDebugCode(0x41);
  EXPECT_EQ(con().Row(0), u"Debug code = 41");
}

TEST_F(DebugCodeTest, DigitsOfTheLowByte) {
  struct Case {
    UINT16 code;
    const char16_t *digits;
  };
  const Case cases[] = {{0x41, u"41"}, {0xFB, u"FB"},   {0x00, u"00"},   {0x0A, u"0A"},
                        {0xA0, u"A0"}, {0x1234, u"34"}, {0xFFFF, u"FF"}, {0x19F, u"9F"}};
  for (const Case &c : cases) {
    // The question marks make sure that all three elements are written, the terminating null
    // included.
    CHAR16 digits[3] = {u'?', u'?', u'?'};
    DebugCodeDigits(c.code, digits);
    EXPECT_EQ(std::u16string(digits, 3), std::u16string(c.digits) + u'\0') << c.code;
  }
}

// --- Ending -----------------------------------------------------------------------

struct EndCase {
  const char *name;
  std::vector<GraphicsModeSpec> graphics;
  UINT32 graphicsCurrent;
  std::vector<TextModeSpec> text;
  INT32 textCurrent;
  // Empty when the best graphics mode is already current and no SetMode is expected.
  std::vector<UINT32> graphicsSet;
  // A single number, since ending sets the text mode exactly once, even when that mode is already
  // current.
  UINTN textSet;
};

TEST_F(DebugCodeTest, EndCodeEndsTheDisplayAndRestoresTheLargestModes) {
  // The largest product wins. In the first case 1280 * 1024 equals 1024 * 1280, so mode 1 is kept.
  // For text the candidates start at mode 2: 128 * 40 and 160 * 32 both give 5120, so mode 3 wins,
  // and 200 x 60 in mode 1 does not count. In the last case 65536 * 65537 is 65536 in 32 bits,
  // less than 1024 * 768 = 786432, so mode 0 is set.
  const EndCase cases[] = {
      {"largest modes, lowest number on a tie",
       {{800, 600}, {1280, 1024}, {1024, 1280}, {640, 480}},
       0,
       {{80, 25}, {200, 60}, {100, 31}, {128, 40}, {160, 32}},
       0,
       {1},
       3},
      {"text modes 0 and 1 only: mode 0", {{800, 600}}, 0, {{80, 25}, {200, 60}}, 1, {}, 0},
      {"the best modes are current: graphics left alone, text set anyway",
       {{800, 600}, {1280, 1024}},
       1,
       {{80, 25}, {80, 50}, {128, 40}},
       2,
       {},
       2},
      {"failing queries are no candidates",
       {{1920, 1080, EFI_DEVICE_ERROR}, {800, 600}, {1024, 768}},
       1,
       {{80, 25}, {80, 50}, {200, 100, EFI_UNSUPPORTED}, {100, 31}},
       0,
       {2},
       3},
      {"no graphics query succeeds: mode 0",
       {{800, 600, EFI_DEVICE_ERROR}, {1024, 768, EFI_DEVICE_ERROR}},
       1,
       {{80, 25}},
       0,
       {0},
       0},
      {"the graphics product is 32-bit", {{1024, 768}, {65536, 65537}}, 1, {{80, 25}}, 0, {0}, 0},
  };
  for (const EndCase &c : cases) {
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::PublishHobList(s, sim::HobListBuilder().DebugCodeHob().End());
    s.Console().SetModes(c.text, c.textCurrent);
    sim::GraphicsOutputModel &gop = sim::InstallGraphicsOutput(s, c.graphics, c.graphicsCurrent);
    sim::TextConsoleControlModel &control = sim::InstallTextConsoleControl(s);
    // Bit 4 is clear, so every mode change recorded below comes from ending the display and none
    // from showing the code.
    sim::SetDebugCodeFlags(s, 0x01);
    ShowDebugCode(0xFB);

    // The text written so far is compared rather than the screen, because setting a text mode
    // clears the screen.
    EXPECT_EQ(s.ConsoleText(), u"Debug code = FB") << c.name;
    // The variable stays, holding zero. If it were deleted, the next code would find none and arm
    // the display again.
    EXPECT_EQ(sim::DebugCodeFlags(s), 0x00) << c.name;
    EXPECT_EQ(s.Variables().Find(DebugCodeVariableName, DebugCodeVariableGuid)->attributes, 6u);
    // Five seconds in one Stall, during which the last code stays readable before the modes
    // change.
    EXPECT_EQ(s.ClockMicroseconds(), 5000000u) << c.name;
    EXPECT_EQ(s.CountCalls("Stall", "5000000"), 1u) << c.name;
    ASSERT_EQ(control.switches.size(), 1u) << c.name;
    EXPECT_EQ(control.switches[0].textOut, s.SystemTable()->ConOut);
    EXPECT_EQ(control.switches[0].enable, FALSE);
    EXPECT_EQ(gop.setModeCalls, c.graphicsSet) << c.name;
    EXPECT_EQ(s.Console().setModeCalls, std::vector<UINTN>{c.textSet}) << c.name;
    EXPECT_TRUE(sim::DriverLeakedNothing(s)) << c.name;
    EXPECT_TRUE(sim::NoFirmwareMisuse(s)) << c.name;

    // Ended: the next code shows nothing.
    s.ClearCalls();
    ShowDebugCode(0x41);
    EXPECT_EQ(s.CallNames(), (std::vector<std::string>{"GetVariable"})) << c.name;
    EXPECT_EQ(s.ConsoleText(), u"Debug code = FB") << c.name;
  }
  sim.MakeCurrent();
}

TEST_F(DebugCodeTest, EndStepsComeInOrderAfterTheCodeIsShown) {
  // The smaller mode is current so that a Gop.SetMode takes place and has a position to compare.
  Gop({{800, 600}, {1280, 1024}}, 0);
  sim::InstallTextConsoleControl(sim);
  sim::SetDebugCodeFlags(sim, 0x01);
  ShowDebugCode(0x34);
  // The text goes out in two OutputString calls, so the code is complete only at the second one.
  const long shown = IndexOf("ConOut.OutputString", static_cast<size_t>(IndexOf("ConOut.OutputString") + 1));
  const long cleared = IndexOf("SetVariable");
  const long stall = IndexOf("Stall");
  const long off = IndexOf("TextConsoleControl.SwitchTextConsole");
  const long graphics = IndexOf("Gop.SetMode");
  const long text = IndexOf("ConOut.SetMode");
  // Once this holds, the chain of comparisons below also proves that each later step happened,
  // since a missing one would give -1.
  ASSERT_GE(shown, 0);
  EXPECT_LT(shown, cleared);
  EXPECT_LT(cleared, stall);
  EXPECT_LT(stall, off);
  EXPECT_LT(off, graphics);
  EXPECT_LT(graphics, text);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x00);
}

TEST_F(DebugCodeTest, OnlyTheWhole32BitEndCodesEnd) {
  struct Case {
    UINT32 code;
    bool ends;
    const char16_t *shown;
  };
  // The end test compares all 32 bits while the digits come from the low byte: 0x1FB shows "FB"
  // just as 0xFB does, yet leaves the flags at 0x01 and does not stall.
  const Case cases[] = {{0xFB, true, u"FB"},   {0x34, true, u"34"},    {0x1FB, false, u"FB"},
                        {0x134, false, u"34"}, {0xFB00, false, u"00"}, {0x100000FB, false, u"FB"},
                        {0x41, false, u"41"}};
  for (const Case &c : cases) {
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::PublishHobList(s, sim::HobListBuilder().DebugCodeHob().End());
    sim::SetDebugCodeFlags(s, 0x01);
    ShowDebugCode(c.code);
    std::u16string label = u"Debug code = ";
    EXPECT_EQ(s.ConsoleText(), label + c.shown) << std::hex << c.code;
    EXPECT_EQ(sim::DebugCodeFlags(s), c.ends ? 0x00 : 0x01) << std::hex << c.code;
    EXPECT_EQ(s.ClockMicroseconds(), c.ends ? 5000000u : 0u) << std::hex << c.code;
  }
  sim.MakeCurrent();
}

// --- Across boots ------------------------------------------------------------------

TEST_F(DebugCodeTest, StateLivesInTheVariableAcrossCallsAndBoots) {
  sim::VariableStore nvram;
  // The second round is the real check: had the 0x00 from the end of the first boot survived, the
  // display would stay off and the flags would not become 0x11.
  for (int boot = 0; boot < 2; boot++) {
    sim::Simulator s;
    s.Variables() = nvram;
    sim::AttachServiceTables(s);
    sim::PublishHobList(s, sim::HobListBuilder().DebugCodeHob().End());
    s.Console().SetModes(TextModes, 0);
    sim::InstallTextConsoleControl(s);

    // Armed by the first code of the boot, through POST codes as the flash
    // code sends them.
    EXPECT_EQ(PostCodeWrite(0x41), 0x41u);
    EXPECT_EQ(sim::DebugCodeFlags(s), 0x11) << "boot " << boot;
    EXPECT_EQ(s.Console().RowEnd(0, 15), u"Debug code = 41");
    PostCodeWrite(0x60);
    EXPECT_EQ(s.Console().RowEnd(0, 15), u"Debug code = 60");
    PostCodeWrite(0xFB);
    EXPECT_EQ(sim::DebugCodeFlags(s), 0x00);
    const std::u16string shownSoFar = s.ConsoleText();
    PostCodeWrite(0x41);
    EXPECT_EQ(s.ConsoleText(), shownSoFar) << "boot " << boot;
    EXPECT_EQ(sim::DebugCodeFlags(s), 0x00);

    // The trace handle stays for the boot by design; a reset ends it.
    for (const sim::Allocation &a : s.LiveAllocations()) {
      if (a.type == EfiRuntimeServicesData) s.MarkTestOwned(a.address);
    }
    EXPECT_TRUE(sim::DriverLeakedNothing(s));
    // Volatile: the next boot starts without it, so the display arms again.
    nvram = s.NextBootVariables();
    EXPECT_EQ(nvram.Find(DebugCodeVariableName, DebugCodeVariableGuid), nullptr);
  }
  sim.MakeCurrent();
}

// --- Missing pieces -----------------------------------------------------------------

TEST_F(DebugCodeTest, NoTextOutputDeviceNothingShownNothingCreated) {
  sim::InstallTextConsoleControl(sim);
  sim::RemoveConOutDevice(sim);
  ShowDebugCode(0x41);
  // The search fails before SetVariable, so the display stays unarmed and a later code can still
  // arm it once a device exists. No FreePool follows, as there is no handle buffer to give back.
  EXPECT_EQ(Names(), (std::vector<std::string>{"GetVariable", "LocateHandleBuffer"}));
  EXPECT_EQ(sim::DebugCodeFlags(sim), std::nullopt);
  EXPECT_TRUE(con().ScreenBlank());
}

TEST_F(DebugCodeTest, NoHobNoVariableAccessNoScreen) {
  sim::PublishHobList(sim, sim::HobListBuilder().End());
  sim::AttachServiceTables(sim);  // forget the cached HOB list
  // With the HOB present, these flags and an end code would clear the variable and stall; the
  // unchanged 0x11 below shows that the HOB is checked first.
  sim::SetDebugCodeFlags(sim, 0x11);
  ShowDebugCode(0xFB);
  EXPECT_TRUE(sim.Calls().empty());
  EXPECT_TRUE(con().ScreenBlank());
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x11);
}

TEST_F(DebugCodeTest, NoServiceTablesYetDoesNothing) {
  // Undoes the attachment made in SetUp, so the driver has no service tables to call through.
  sim::ResetDriverState();
  sim::SetDebugCodeFlags(sim, 0x11);
  EXPECT_EQ(ShowDebugCode(0xFB), EFI_SUCCESS);
  EXPECT_TRUE(sim.Calls().empty());
  EXPECT_TRUE(con().ScreenBlank());
}

TEST_F(DebugCodeTest, NoConsoleControlEverythingElseGoesOn) {
  sim::GraphicsOutputModel &gop = Gop();
  ShowDebugCode(0x41);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x11);
  EXPECT_EQ(sim.CountCalls("TextConsoleControl.SwitchTextConsole"), 0u);
  EXPECT_EQ(gop.setModeCalls, (std::vector<UINT32>{2}));
  EXPECT_EQ(Shown(), u"Debug code = 41");
  ShowDebugCode(0xFB);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x00);
  EXPECT_EQ(sim.CountCalls("TextConsoleControl.SwitchTextConsole"), 0u);
  // Mode 2 was set when the display was armed, mode 4 when it ended; neither step waits for a
  // console control.
  EXPECT_EQ(gop.setModeCalls, (std::vector<UINT32>{2, 4}));
}

TEST_F(DebugCodeTest, NoConOutInTheSystemTableLeavesTheScreenAlone) {
  // Early in the boot the system table may not have a console yet, while a
  // text output device already exists.
  sim::GraphicsOutputModel &gop = Gop();
  sim::TextConsoleControlModel &control = sim::InstallTextConsoleControl(sim);
  // Cleared before the first code, so arming has to manage without it: the flags are stored and
  // the graphics mode is switched, but no text is written and no text mode is set.
  sim.SystemTable()->ConOut = nullptr;
  ShowDebugCode(0x41);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x11);
  EXPECT_EQ(gop.setModeCalls, (std::vector<UINT32>{2}));
  ShowDebugCode(0xFB);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x00);
  EXPECT_EQ(gop.setModeCalls, (std::vector<UINT32>{2, 4}));
  // One switch from arming and one from the end code; the second is examined below.
  ASSERT_EQ(control.switches.size(), 2u);
  // The instance found by protocol is the console on its handle.
  EXPECT_EQ(control.switches[1].textOut, con().Protocol());
  EXPECT_EQ(sim.ConsoleText(), u"");
  EXPECT_EQ(sim.CountCalls("ConOut.SetMode"), 0u);
}

}  // namespace
