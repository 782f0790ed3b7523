// The console models of the simulator: text output consoles with modes and a
// screen of cells (the system table's ConOut is one), the graphics output
// protocol with its modes, the platform's text console control protocol, and
// the on-screen debug code's variable (its HOB: HobListBuilder::DebugCodeHob).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diag/TextConsoleControl.h"
#include "sim/Simulator.h"
#include "uefi/Graphics.h"

namespace sim {

// --- Text output ------------------------------------------------------------------

struct TextModeSpec {
  UINTN columns;
  UINTN rows;
  // An error here fails QueryMode and SetMode of this mode.
  EFI_STATUS queryStatus = EFI_SUCCESS;
};

// An EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL instance. Its members log as
// "<name>.OutputString", "<name>.QueryMode", ... and act as UEFI describes:
// QueryMode and SetMode refuse a mode outside 0..MaxMode-1 (EFI_UNSUPPORTED)
// or one whose queryStatus is an error; SetMode clears the screen and homes
// the cursor; SetCursorPosition refuses a position outside the current mode;
// OutputString puts characters at the cursor (carriage return, line feed and
// backspace move it; the last column wraps; the last row scrolls). Each
// member checks the fault plan of its logged name ("ConOut.OutputString"): a
// failing call changes nothing (SetMode still shows in setModeCalls).
class TextConsole {
 public:
  TextConsole(Simulator &sim, std::string name);
  TextConsole(const TextConsole &) = delete;
  TextConsole &operator=(const TextConsole &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &instance_.protocol; }
  const std::string &Name() const { return name_; }

  // Replaces the mode list (MaxMode becomes its size) and makes `current` the
  // current mode with a blank screen. Defaults: one mode, 80 x 25.
  void SetModes(std::vector<TextModeSpec> modes, INT32 current = 0);
  const std::vector<TextModeSpec> &Modes() const { return modes_; }
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }

  // The screen of the current mode: Columns() characters per row, blanks as spaces.
  size_t Columns() const;
  size_t Rows() const;
  std::u16string Row(size_t row) const;
  // The last `count` cells of a row.
  std::u16string RowEnd(size_t row, size_t count) const;
  bool ScreenBlank() const;
  // Everything OutputString received, in order.
  const std::u16string &Text() const { return text_; }
  // Every SetMode argument, refused ones included.
  std::vector<UINTN> setModeCalls;

 private:
  struct Instance {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    TextConsole *model;
  };
  friend TextConsole &ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *);
  friend struct TextConsoleMembers;
  void ClearScreen();
  void Put(char16_t c);
  void NewLine();

  Simulator &sim_;
  std::string name_;
  Instance instance_{};
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::vector<TextModeSpec> modes_;
  std::vector<std::u16string> screen_;
  std::u16string text_;
};

// A further text output device on a new handle, kept by the simulator.
TextConsole &AddTextConsole(Simulator &sim, const std::string &name, std::vector<TextModeSpec> modes,
                            INT32 current = 0);
// Takes the system table's ConOut off its handle: no text output device is
// left to find (the system table still points at it).
void RemoveConOutDevice(Simulator &sim);

// --- Graphics output --------------------------------------------------------------

struct GraphicsModeSpec {
  UINT32 width;
  UINT32 height;
  // An error here fails QueryMode (with it) and SetMode (EFI_DEVICE_ERROR) of this mode.
  EFI_STATUS queryStatus = EFI_SUCCESS;
};

// EFI_GRAPHICS_OUTPUT_PROTOCOL, members logged as "Gop.QueryMode" and
// "Gop.SetMode". QueryMode hands out a pool buffer with the mode's
// information, as firmware does: the caller owns and frees it. Both check
// the fault plan of their logged name; a failing QueryMode hands out nothing.
class GraphicsOutputModel {
 public:
  GraphicsOutputModel(Simulator &sim, std::vector<GraphicsModeSpec> modes, UINT32 current);
  GraphicsOutputModel(const GraphicsOutputModel &) = delete;
  GraphicsOutputModel &operator=(const GraphicsOutputModel &) = delete;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol() { return &instance_.protocol; }
  UINT32 CurrentMode() const { return mode_.Mode; }
  EFI_HANDLE handle = nullptr;
  std::vector<UINT32> queryCalls;
  std::vector<UINT32> setModeCalls;  // refused ones included

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    GraphicsOutputModel *model;
  };
  friend struct GraphicsMembers;
  void Select(UINT32 mode);

  Simulator &sim_;
  Instance instance_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  std::vector<GraphicsModeSpec> modes_;
};

GraphicsOutputModel &InstallGraphicsOutput(Simulator &sim, std::vector<GraphicsModeSpec> modes, UINT32 current = 0);

// --- The platform's text console control --------------------------------------------

struct ConsoleSwitch {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *textOut;
  BOOLEAN enable;
};

// TEXT_CONSOLE_CONTROL_PROTOCOL with SwitchTextConsole at byte 1164, logged
// as "TextConsoleControl.SwitchTextConsole"; every other byte of the
// interface is 0xCC, so a call through any other offset crashes the test.
// The member receives no interface pointer: it acts on the first control
// protocol installed in the current simulator. Its fault plan, under the
// logged name, answers the plan's status and records no switch.
class TextConsoleControlModel {
 public:
  TextConsoleControlModel();
  VOID *Interface() { return &instance_.protocol; }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS result = EFI_SUCCESS;
  std::vector<ConsoleSwitch> switches;

 private:
  struct Instance {
    TEXT_CONSOLE_CONTROL_PROTOCOL protocol;
    TextConsoleControlModel *model;
  };
  friend TextConsoleControlModel *CurrentConsoleControl();
  Instance instance_;
};

TextConsoleControlModel &InstallTextConsoleControl(Simulator &sim);

// --- The debug code's inputs ---------------------------------------------------------

// "K27DebugCode": its one byte, or nothing when it is missing (or not one byte).
std::optional<uint8_t> DebugCodeFlags(const Simulator &sim);
// Creates it as the driver does: boot-service and runtime access, volatile.
void SetDebugCodeFlags(Simulator &sim, uint8_t flags);

}  // namespace sim
