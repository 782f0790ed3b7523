// The console models: text modes and the screen of cells, graphics modes,
// the platform's console control protocol and the debug code's variable.
#include <gtest/gtest.h>

#include <cstring>

#include "diag/DebugCode.h"
#include "sim/Console.h"
#include "sim/HobBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

// Drives the simulator's console models through the same protocol pointers a driver would use,
// then checks what those models recorded. Text written through ConOut is followed into the screen
// cells, the cursor and the raw transcript; the graphics, console control and debug code models
// get the same treatment. Calls are also counted under logged names such as "ConOut.OutputString",
// and the fault plans are keyed by those names. Many expectations depend on the calls before them
// in the same test, because cursor, current mode and call lists carry over from step to step.
class ConsoleTest : public sim::SimulatorTest {
 protected:
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out() { return sim.SystemTable()->ConOut; }
};

TEST_F(ConsoleTest, ConOutIsTheSystemConsoleOnItsHandle) {
  EXPECT_EQ(out(), sim.Console().Protocol());
  EXPECT_EQ(sim.ProtocolOn(sim.SystemTable()->ConsoleOutHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), out());
  EXPECT_EQ(out()->Mode->MaxMode, 1);
  EXPECT_EQ(out()->Mode->Mode, 0);
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out()->QueryMode(out(), 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_TRUE(sim.Console().ScreenBlank());
}

TEST_F(ConsoleTest, ModesAnswerAndRefuseAsListed) {
  // Each entry is columns, rows and an optional status that the mode answers with. Mode 1 is
  // therefore listed and counted in MaxMode, yet refuses both query and set.
  sim.Console().SetModes({{80, 25}, {80, 50, EFI_UNSUPPORTED}, {128, 40}}, 0);
  struct Case {
    UINTN mode;
    EFI_STATUS query;
    UINTN columns, rows;
  };
  const Case cases[] = {
      {0, EFI_SUCCESS, 80, 25},
      {1, EFI_UNSUPPORTED, 0, 0},
      {2, EFI_SUCCESS, 128, 40},
      {3, EFI_UNSUPPORTED, 0, 0},  // past MaxMode
  };
  for (const Case &c : cases) {
    // Starting from 0 lets the table expect 0 by 0 for a refused query, which shows that the
    // outputs were not written.
    UINTN columns = 0, rows = 0;
    EXPECT_EQ(out()->QueryMode(out(), c.mode, &columns, &rows), c.query) << c.mode;
    EXPECT_EQ(columns, c.columns) << c.mode;
    EXPECT_EQ(rows, c.rows) << c.mode;
    EXPECT_EQ(out()->SetMode(out(), c.mode), c.query) << c.mode;
  }
  // The refused ones left the mode alone; the last good one holds.
  EXPECT_EQ(out()->Mode->Mode, 2);
  EXPECT_EQ(sim.Console().Columns(), 128u);
  // Attempts are recorded before their outcome matters, so the refused modes 1 and 3 appear too.
  EXPECT_EQ(sim.Console().setModeCalls, (std::vector<UINTN>{0, 1, 2, 3}));
}

TEST_F(ConsoleTest, TextLandsInCellsAtTheCursorWrapsAndScrolls) {
  sim.Console().SetModes({{20, 3}});
  // Column 5 plus the 15 characters written next makes exactly 20, the width of the row, so the
  // last character lands in the last column.
  EXPECT_EQ(out()->SetCursorPosition(out(), 5, 0), EFI_SUCCESS);
  out()->OutputString(out(), u"Debug code = 41");
  EXPECT_EQ(sim.Console().Row(0), u"     Debug code = 41");
  EXPECT_EQ(sim.Console().RowEnd(0, 15), u"Debug code = 41");
  // Writing the last column wrapped the cursor to the next row.
  EXPECT_EQ(out()->Mode->CursorRow, 1);
  EXPECT_EQ(out()->Mode->CursorColumn, 0);

  // Positions count from 0, so on a 20 by 3 screen column 20 and row 3 are the first ones out of
  // range. A refused move leaves the cursor at row 1, column 0.
  EXPECT_EQ(out()->SetCursorPosition(out(), 20, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetCursorPosition(out(), 0, 3), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->Mode->CursorRow, 1);

  // Writing starts at row 1. "ab" goes there and "\r\n" leads to row 2, where "c" is written. The
  // lone "\n" then scrolls, dropping the old row 0, and keeps column 1, so "d" lands in column 1.
  // "\b" steps back onto it and "X" replaces it.
  out()->OutputString(out(), u"ab\r\nc\nd\bX");
  EXPECT_EQ(sim.Console().Row(0), u"ab                  ");
  EXPECT_EQ(sim.Console().Row(1), u"c                   ");
  EXPECT_EQ(sim.Console().Row(2), u" X                  ");
  // The transcript joins the strings as they were passed, control characters included, and keeps
  // text that has scrolled off or been overwritten.
  EXPECT_EQ(sim.ConsoleText(), u"Debug code = 41ab\r\nc\nd\bX");

  EXPECT_EQ(out()->EnableCursor(out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->CursorVisible, FALSE);
  // Setting the mode that is already current still clears the screen.
  EXPECT_EQ(out()->SetMode(out(), 0), EFI_SUCCESS);
  EXPECT_TRUE(sim.Console().ScreenBlank());
  EXPECT_EQ(sim.CountCalls("ConOut.OutputString"), 2u);
}

TEST_F(ConsoleTest, FurtherConsolesAndRemovingConOut) {
  // The name given here becomes the prefix of this console's logged calls, which keeps its count
  // apart from that of ConOut.
  sim::TextConsole &second = sim::AddTextConsole(sim, "Serial", {{100, 31}});
  EXPECT_EQ(sim.HandlesWith(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID).size(), 2u);
  second.Protocol()->OutputString(second.Protocol(), u"x");
  EXPECT_EQ(second.Row(0).substr(0, 1), u"x");
  EXPECT_TRUE(sim.Console().ScreenBlank());
  EXPECT_EQ(sim.CountCalls("Serial.OutputString"), 1u);

  sim::RemoveConOutDevice(sim);
  EXPECT_EQ(sim.HandlesWith(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID).size(), 1u);
  sim::RemoveConOutDevice(sim);  // already gone: nothing changes
  EXPECT_EQ(sim.HandlesWith(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID).size(), 1u);
}

TEST_F(ConsoleTest, GraphicsQueryHandsOutACallerOwnedBufferAndSetModeSwitches) {
  // Mode 1 is listed with an error status, so it counts towards MaxMode but fails both QueryMode
  // and SetMode.
  sim::GraphicsOutputModel &gop =
      sim::InstallGraphicsOutput(sim, {{800, 600}, {1024, 768, EFI_DEVICE_ERROR}, {1280, 1024}}, 0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *p = gop.Protocol();
  EXPECT_EQ(p->Mode->MaxMode, 3u);
  EXPECT_EQ(p->Mode->Info->HorizontalResolution, 800u);

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  // An assertion that stops the test, because info is dereferenced just below.
  ASSERT_EQ(p->QueryMode(p, 2, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  EXPECT_EQ(info->HorizontalResolution, 1280u);
  EXPECT_EQ(info->VerticalResolution, 1024u);
  // Not freeing it would be a leak of whoever asked.
  EXPECT_FALSE(sim::DriverLeakedNothing(sim));
  EXPECT_EQ(sim.BootServices()->FreePool(info), EFI_SUCCESS);

  // The old pointer was just freed. Clearing it also lets the check below prove that failed
  // queries hand out nothing.
  info = nullptr;
  EXPECT_EQ(p->QueryMode(p, 1, &size, &info), EFI_DEVICE_ERROR);
  // A mode past the end gets a different status from each member: invalid parameter here,
  // unsupported from SetMode below.
  EXPECT_EQ(p->QueryMode(p, 3, &size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(info, nullptr);
  // Mode 0 itself is valid, so the failing pool allocation for the info buffer is the sole cause
  // of the error.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  EXPECT_EQ(p->QueryMode(p, 0, &size, &info), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(p->SetMode(p, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(p->SetMode(p, 3), EFI_UNSUPPORTED);
  EXPECT_EQ(p->SetMode(p, 2), EFI_SUCCESS);
  EXPECT_EQ(p->Mode->Mode, 2u);
  EXPECT_EQ(p->Mode->Info->HorizontalResolution, 1280u);
  EXPECT_EQ(p->Mode->Info->VerticalResolution, 1024u);
  // Both lists hold every attempt in call order, failed ones included.
  EXPECT_EQ(gop.setModeCalls, (std::vector<UINT32>{1, 3, 2}));
  EXPECT_EQ(gop.queryCalls, (std::vector<UINT32>{2, 1, 3, 0}));
}

TEST_F(ConsoleTest, ConsoleControlAnswersAtByte1164Only) {
  sim::TextConsoleControlModel &control = sim::InstallTextConsoleControl(sim);
  VOID *interface = nullptr;
  ASSERT_EQ(sim.BootServices()->LocateProtocol(&TextConsoleControlProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  const UINT8 *bytes = static_cast<const UINT8 *>(interface);
  // The bytes in front of the member are filled with 0xCC, and 1163 is the last of them. A caller
  // using a wrong offset would pick up filler instead of a function pointer.
  EXPECT_EQ(bytes[0], 0xCC);
  EXPECT_EQ(bytes[1163], 0xCC);
  auto *protocol = static_cast<TEXT_CONSOLE_CONTROL_PROTOCOL *>(interface);
  EXPECT_EQ(protocol->SwitchTextConsole(out(), TRUE), EFI_SUCCESS);
  // The configured result changes only the answer: the second call is still recorded in switches.
  control.result = EFI_DEVICE_ERROR;
  EXPECT_EQ(protocol->SwitchTextConsole(nullptr, FALSE), EFI_DEVICE_ERROR);
  ASSERT_EQ(control.switches.size(), 2u);
  EXPECT_EQ(control.switches[0].textOut, out());
  EXPECT_EQ(control.switches[0].enable, TRUE);
  EXPECT_EQ(control.switches[1].textOut, nullptr);
  EXPECT_EQ(control.switches[1].enable, FALSE);
  EXPECT_EQ(sim.CountCalls("TextConsoleControl.SwitchTextConsole", "ConOut 1"), 1u);
}

// Each member's fault plan, under its logged name, fails that call alone and
// changes nothing.
TEST_F(ConsoleTest, FaultPlansFailOneCallAndChangeNothing) {
  sim.Console().SetModes({{80, 25}, {128, 40}}, 0);
  sim::GraphicsOutputModel &gop = sim::InstallGraphicsOutput(sim, {{800, 600}, {1024, 768}}, 0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *g = gop.Protocol();
  sim::TextConsoleControlModel &control = sim::InstallTextConsoleControl(sim);
  auto *protocol = static_cast<TEXT_CONSOLE_CONTROL_PROTOCOL *>(control.Interface());

  // Once(1, status) makes the next call of that name fail with the status and is then used up, so
  // the second write succeeds.
  sim.FailService("ConOut.OutputString", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(out()->OutputString(out(), u"lost"), EFI_DEVICE_ERROR);
  EXPECT_EQ(out()->OutputString(out(), u"kept"), EFI_SUCCESS);
  EXPECT_EQ(sim.Console().Text(), u"kept");
  EXPECT_EQ(sim.Console().Row(0).substr(0, 4), u"kept");

  sim.FailService("ConOut.QueryMode", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  // The value 7 matches no mode, so finding it afterwards proves that the failed query left the
  // output alone.
  UINTN columns = 7, rows = 7;
  EXPECT_EQ(out()->QueryMode(out(), 1, &columns, &rows), EFI_DEVICE_ERROR);
  EXPECT_EQ(columns, 7u);
  EXPECT_EQ(out()->QueryMode(out(), 1, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 128u);

  sim.FailService("ConOut.SetMode", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(out()->SetMode(out(), 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(out()->Mode->Mode, 0);
  // The faulted SetMode is still recorded as an attempt, although the mode did not change.
  EXPECT_EQ(sim.Console().setModeCalls, (std::vector<UINTN>{1}));
  sim.FailService("ConOut.SetCursorPosition", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(out()->SetCursorPosition(out(), 10, 2), EFI_DEVICE_ERROR);
  // Column 4 is where "kept" left the cursor; the failed move to column 10 had no effect.
  EXPECT_EQ(out()->Mode->CursorColumn, 4);
  sim.FailService("ConOut.EnableCursor", sim::FaultPlan::Once(1, EFI_UNSUPPORTED));
  EXPECT_EQ(out()->EnableCursor(out(), FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->Mode->CursorVisible, TRUE);

  sim.FailService("Gop.QueryMode", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  EXPECT_EQ(g->QueryMode(g, 1, &size, &info), EFI_DEVICE_ERROR);
  EXPECT_EQ(info, nullptr);
  EXPECT_TRUE(sim::DriverLeakedNothing(sim)) << "no buffer handed out";
  sim.FailService("Gop.SetMode", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(g->SetMode(g, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(gop.CurrentMode(), 0u);
  EXPECT_EQ(g->SetMode(g, 1), EFI_SUCCESS);
  EXPECT_EQ(gop.CurrentMode(), 1u);

  sim.FailService("TextConsoleControl.SwitchTextConsole", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(protocol->SwitchTextConsole(out(), TRUE), EFI_DEVICE_ERROR);
  // Unlike SetMode, a faulted switch is not recorded, so the list counts only calls that got past
  // the fault plan.
  EXPECT_TRUE(control.switches.empty());
  EXPECT_EQ(protocol->SwitchTextConsole(out(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(control.switches.size(), 1u);
}

TEST_F(ConsoleTest, DebugCodeVariableAndHob) {
  // With no variable set the reader gives no value at all, which keeps "absent" distinct from
  // flags of 0.
  EXPECT_EQ(sim::DebugCodeFlags(sim), std::nullopt);
  sim::SetDebugCodeFlags(sim, 0x11);
  EXPECT_EQ(sim::DebugCodeFlags(sim), 0x11);
  const sim::Variable *v = sim.Variables().Find(DebugCodeVariableName, DebugCodeVariableGuid);
  ASSERT_NE(v, nullptr);
  // The non-volatile attribute is missing from the expected set, and that is why the next boot's
  // store has no such variable.
  EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // Volatile: a reboot forgets it.
  EXPECT_EQ(sim.NextBootVariables().Find(DebugCodeVariableName, DebugCodeVariableGuid), nullptr);

  sim::HobListBuilder list;
  list.DebugCodeHob().End();
  const UINT8 *hob = list.bytes().data() + list.Offsets()[0];
  EXPECT_EQ(hob[0], 4);  // a GUID extension HOB
  // The generic HOB header takes 8 bytes (type 2, length 2, reserved 4), so the GUID starts at
  // offset 8.
  EXPECT_EQ(std::memcmp(hob + 8, &DebugCodeHobGuid, sizeof(EFI_GUID)), 0);
}

}  // namespace
