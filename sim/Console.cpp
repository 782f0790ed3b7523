/*
 * Simulates firmware console protocols by pairing each function table with a pointer to the model
 * behind it. A text or graphics member casts its This pointer back to that pair, logs the call,
 * asks the fault plan and only then changes the model. The text screen is a grid of cells whose
 * size follows the current mode, so a mode change is followed by a clear. The console control
 * member has no This and searches the current simulator's handles instead. The closing functions
 * read and write the debug code's one-byte variable.
 */
#include "sim/Console.h"

#include <cstring>

#include "diag/DebugCode.h"
#include "sim/SimulatorImpl.h"
#include "uefi/Guids.h"

namespace sim {

namespace {

// Some slots of the text output table are plain VOID pointers, to which a function pointer does
// not convert by itself. The cast drops the signature, so the compiler no longer checks these
// members against the table.
template <class F>
VOID *Slot(F function) {
  return reinterpret_cast<VOID *>(function);
}

}  // namespace

// --- Text output ------------------------------------------------------------------

TextConsole &ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  // Works because protocol is the first member of Instance, so both have the same address. This
  // must be the pointer from Protocol(); a copy of the table would have no model pointer after it.
  return *reinterpret_cast<TextConsole::Instance *>(This)->model;
}

struct TextConsoleMembers {
  // Logs the call and consults the fault plan of the same name: a call that
  // fails does nothing and answers the plan's status.
  static EFI_STATUS Log(TextConsole &c, const char *member, std::string args = "") {
    // One name serves both the log and the fault plan: a console named "ConOut" resetting gives
    // "ConOut.Reset".
    const std::string name = c.name_ + "." + member;
    c.sim_.Log(name, std::move(args));
    return c.sim_.Fault(name);
  }

  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "Reset");
    if (EFI_ERROR(fault)) return fault;
    c.ClearScreen();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
    // A null argument returns before the log, so such a call leaves no trace in it.
    if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
    TextConsole &c = ConsoleOf(This);
    std::u16string text;
    for (size_t n = 0; String[n] != 0; n++) text += String[n];
    EFI_STATUS fault = Log(c, "OutputString", Utf8(text));
    if (EFI_ERROR(fault)) return fault;
    // text_ keeps the whole string, control characters included, while Put turns those into cursor
    // moves. Scrolling or clearing the screen does not shorten text_.
    c.text_ += text;
    for (char16_t ch : text) c.Put(ch);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *) {
    // The string is not examined; the answer is whatever the fault plan gives.
    return Log(ConsoleOf(This), "TestString");
  }

  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                     UINTN *Rows) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "QueryMode", std::to_string(ModeNumber));
    if (EFI_ERROR(fault)) return fault;
    // The mode is judged before the output pointers, so an unsupported mode answers
    // EFI_UNSUPPORTED even when the pointers are null.
    if (ModeNumber >= c.modes_.size()) return EFI_UNSUPPORTED;
    const TextModeSpec &m = c.modes_[ModeNumber];
    if (EFI_ERROR(m.queryStatus)) return m.queryStatus;
    if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
    *Columns = m.columns;
    *Rows = m.rows;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "SetMode", std::to_string(ModeNumber));
    // Recorded ahead of the fault check; moving it below would lose the calls that a plan fails.
    c.setModeCalls.push_back(ModeNumber);
    if (EFI_ERROR(fault)) return fault;
    if (ModeNumber >= c.modes_.size() || EFI_ERROR(c.modes_[ModeNumber].queryStatus)) return EFI_UNSUPPORTED;
    // Must precede ClearScreen, which sizes the new grid from the current mode.
    c.mode_.Mode = static_cast<INT32>(ModeNumber);
    c.ClearScreen();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "SetAttribute", HexText(Attribute));
    if (EFI_ERROR(fault)) return fault;
    // Only the mode block remembers the attribute; the screen's cells hold characters without
    // colour.
    c.mode_.Attribute = static_cast<INT32>(Attribute);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "ClearScreen");
    if (EFI_ERROR(fault)) return fault;
    c.ClearScreen();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "SetCursorPosition", std::to_string(Column) + "," + std::to_string(Row));
    if (EFI_ERROR(fault)) return fault;
    // In an 80 x 25 mode the last position accepted is 79,24. Put indexes the grid with the cursor
    // unchecked, so this test keeps it in range. Without a valid current mode both sizes are 0 and
    // every position is refused.
    if (Column >= c.Columns() || Row >= c.Rows()) return EFI_UNSUPPORTED;
    c.mode_.CursorColumn = static_cast<INT32>(Column);
    c.mode_.CursorRow = static_cast<INT32>(Row);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
    TextConsole &c = ConsoleOf(This);
    EFI_STATUS fault = Log(c, "EnableCursor", std::to_string(Visible));
    if (EFI_ERROR(fault)) return fault;
    c.mode_.CursorVisible = Visible;
    return EFI_SUCCESS;
  }
};

TextConsole::TextConsole(Simulator &sim, std::string name) : sim_(sim), name_(std::move(name)) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &p = instance_.protocol;
  p.Reset = TextConsoleMembers::Reset;
  p.OutputString = TextConsoleMembers::OutputString;
  p.TestString = TextConsoleMembers::TestString;
  p.QueryMode = TextConsoleMembers::QueryMode;
  p.SetMode = TextConsoleMembers::SetMode;
  p.SetAttribute = Slot(TextConsoleMembers::SetAttribute);
  p.ClearScreen = Slot(TextConsoleMembers::ClearScreen);
  p.SetCursorPosition = TextConsoleMembers::SetCursorPosition;
  p.EnableCursor = TextConsoleMembers::EnableCursor;
  // Callers read the live mode block through this pointer, so changes to the cursor or mode show
  // without another call. The pointer also ties the table to this object's address.
  p.Mode = &mode_;
  instance_.model = this;
  mode_.Attribute = 0x07;
  mode_.CursorVisible = TRUE;
  SetModes({{80, 25}}, 0);
}

// The list and the current mode are set before ClearScreen because Columns() and Rows() read both.
// If current is outside the list, both sizes are 0, the screen is empty and Put ignores output.
void TextConsole::SetModes(std::vector<TextModeSpec> modes, INT32 current) {
  modes_ = std::move(modes);
  mode_.MaxMode = static_cast<INT32>(modes_.size());
  mode_.Mode = current;
  ClearScreen();
}

size_t TextConsole::Columns() const {
  // The sign is tested before the cast, since a negative mode would otherwise turn into a huge
  // index.
  return mode_.Mode >= 0 && static_cast<size_t>(mode_.Mode) < modes_.size() ? modes_[mode_.Mode].columns : 0;
}

size_t TextConsole::Rows() const {
  return mode_.Mode >= 0 && static_cast<size_t>(mode_.Mode) < modes_.size() ? modes_[mode_.Mode].rows : 0;
}

std::u16string TextConsole::Row(size_t row) const { return row < screen_.size() ? screen_[row] : std::u16string(); }

std::u16string TextConsole::RowEnd(size_t row, size_t count) const {
  std::u16string text = Row(row);
  // For an 80-cell row and a count of 5 this starts at cell 75. A count above the row's length
  // gives the whole row, and a row off the screen gives an empty string.
  return count <= text.size() ? text.substr(text.size() - count) : text;
}

// Cells set to a space count as blank, whether cleared or printed. A screen without rows is blank
// too.
bool TextConsole::ScreenBlank() const {
  for (const std::u16string &row : screen_) {
    if (row.find_first_not_of(u' ') != std::u16string::npos) return false;
  }
  return true;
}

void TextConsole::ClearScreen() {
  screen_.assign(Rows(), std::u16string(Columns(), u' '));
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
}

// Moves down and leaves the column alone. With 25 rows, row 23 becomes 24; on row 24 the top row
// is dropped, a blank one is added at the bottom and the cursor stays at 24, so the grid keeps its
// height.
void TextConsole::NewLine() {
  if (static_cast<size_t>(mode_.CursorRow) + 1 < Rows()) {
    mode_.CursorRow++;
  } else if (!screen_.empty()) {
    screen_.erase(screen_.begin());
    screen_.push_back(std::u16string(Columns(), u' '));
  }
}

void TextConsole::Put(char16_t c) {
  // Without cells there is nothing to index, so output is dropped before the cursor is used.
  if (Columns() == 0 || Rows() == 0) return;
  switch (c) {
    case u'\r':
      mode_.CursorColumn = 0;
      return;
    case u'\n':
      NewLine();
      return;
    case u'\b':
      // Backspace stops at column 0 and erases nothing; the next character overwrites the cell.
      if (mode_.CursorColumn > 0) mode_.CursorColumn--;
      return;
    default:
      break;
  }
  screen_[mode_.CursorRow][mode_.CursorColumn] = c;
  // Wraps as soon as the last cell is filled: in 80 columns, writing at 79 makes the column 80,
  // which becomes 0 on the next row. The column is thus a valid index on each entry, and filling
  // the bottom right cell scrolls at once.
  if (static_cast<size_t>(++mode_.CursorColumn) == Columns()) {
    mode_.CursorColumn = 0;
    NewLine();
  }
}

TextConsole &AddTextConsole(Simulator &sim, const std::string &name, std::vector<TextModeSpec> modes, INT32 current) {
  TextConsole &console = sim.Own<TextConsole>(sim, name);
  // The modes are in place before the protocol is installed, so whoever finds it sees the final
  // list and not the default one.
  console.SetModes(std::move(modes), current);
  sim.InstallProtocol(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, console.Protocol());
  return console;
}

void RemoveConOutDevice(Simulator &sim) {
  EFI_SYSTEM_TABLE *st = sim.SystemTable();
  sim.UninstallProtocol(st->ConsoleOutHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, st->ConOut);
}

// --- Graphics output --------------------------------------------------------------

struct GraphicsMembers {
  static GraphicsOutputModel &Of(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
    return *reinterpret_cast<GraphicsOutputModel::Instance *>(This)->model;
  }

  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
    GraphicsOutputModel &g = Of(This);
    g.sim_.Log("Gop.QueryMode", std::to_string(ModeNumber));
    g.queryCalls.push_back(ModeNumber);
    EFI_STATUS fault = g.sim_.Fault("Gop.QueryMode");
    if (EFI_ERROR(fault)) return fault;
    if (SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= g.modes_.size()) return EFI_INVALID_PARAMETER;
    const GraphicsModeSpec &m = g.modes_[ModeNumber];
    if (EFI_ERROR(m.queryStatus)) return m.queryStatus;
    void *buffer = nullptr;
    // The buffer comes from the simulator's own pool, so it is accounted for like other pool
    // memory. On failure neither output pointer is written.
    if (EFI_ERROR(g.sim_.impl().AllocatePoolFor(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                                &buffer, "Gop.QueryMode"))) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
    // Pool memory is cleared first, so the fields not set below read as zero.
    std::memset(info, 0, sizeof(*info));
    info->HorizontalResolution = m.width;
    info->VerticalResolution = m.height;
    info->PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info->PixelsPerScanLine = m.width;
    *SizeOfInfo = sizeof(*info);
    *Info = info;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
    GraphicsOutputModel &g = Of(This);
    g.sim_.Log("Gop.SetMode", std::to_string(ModeNumber));
    g.setModeCalls.push_back(ModeNumber);
    EFI_STATUS fault = g.sim_.Fault("Gop.SetMode");
    if (EFI_ERROR(fault)) return fault;
    // A mode outside the list is unsupported, while a listed mode with a bad query status answers
    // as a device failure. Neither changes the current mode.
    if (ModeNumber >= g.modes_.size()) return EFI_UNSUPPORTED;
    if (EFI_ERROR(g.modes_[ModeNumber].queryStatus)) return EFI_DEVICE_ERROR;
    g.Select(ModeNumber);
    return EFI_SUCCESS;
  }
};

GraphicsOutputModel::GraphicsOutputModel(Simulator &sim, std::vector<GraphicsModeSpec> modes, UINT32 current)
    : sim_(sim), modes_(std::move(modes)) {
  instance_.protocol.QueryMode = GraphicsMembers::QueryMode;
  instance_.protocol.SetMode = GraphicsMembers::SetMode;
  instance_.protocol.Mode = &mode_;
  instance_.model = this;
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  // Points at info_, which Select rewrites in place, so a caller holding the mode block sees the
  // new resolution after SetMode.
  mode_.Info = &info_;
  mode_.SizeOfInfo = sizeof(info_);
  mode_.FrameBufferBase = 0x80000000;
  Select(current);
}

// Keeps the mode number even when it is outside the list. In that case the information stays
// zeroed and the frame buffer size comes out as 0.
void GraphicsOutputModel::Select(UINT32 mode) {
  mode_.Mode = mode;
  info_ = {};
  if (mode < modes_.size()) {
    info_.HorizontalResolution = modes_[mode].width;
    info_.VerticalResolution = modes_[mode].height;
    info_.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info_.PixelsPerScanLine = modes_[mode].width;
  }
  // Four bytes per pixel: 1920 x 1080 gives 8294400. Widening to UINTN before the multiplication
  // keeps the product from wrapping at 32 bits on a 64-bit build.
  mode_.FrameBufferSize = static_cast<UINTN>(info_.PixelsPerScanLine) * info_.VerticalResolution * 4;
}

GraphicsOutputModel &InstallGraphicsOutput(Simulator &sim, std::vector<GraphicsModeSpec> modes, UINT32 current) {
  GraphicsOutputModel &gop = sim.Own<GraphicsOutputModel>(sim, std::move(modes), current);
  gop.handle = sim.InstallProtocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop.Protocol());
  return gop;
}

// --- The platform's text console control --------------------------------------------

TextConsoleControlModel *CurrentConsoleControl() {
  Simulator &s = CurrentSimulator("TextConsoleControl.SwitchTextConsole");
  for (EFI_HANDLE h : s.HandlesWith(TextConsoleControlProtocolGuid)) {
    void *interface = s.ProtocolOn(h, TextConsoleControlProtocolGuid);
    if (interface != nullptr) return reinterpret_cast<TextConsoleControlModel::Instance *>(interface)->model;
  }
  return nullptr;
}

namespace {

EFI_STATUS EFIAPI SwitchTextConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut, BOOLEAN Enable) {
  Simulator &s = CurrentSimulator("TextConsoleControl.SwitchTextConsole");
  s.Log("TextConsoleControl.SwitchTextConsole", std::string(TextOut == nullptr                   ? "(null)"
                                                            : TextOut == s.SystemTable()->ConOut ? "ConOut"
                                                                                                 : "other") +
                                                    " " + std::to_string(Enable));
  TextConsoleControlModel *m = CurrentConsoleControl();
  // Checked before the fault plan, so a call made while the protocol is missing does not use up a
  // planned failure.
  if (m == nullptr) {
    s.NoteMisuse("TextConsoleControl.SwitchTextConsole with the protocol uninstalled");
    return EFI_NOT_READY;
  }
  EFI_STATUS fault = s.Fault("TextConsoleControl.SwitchTextConsole");
  if (EFI_ERROR(fault)) return fault;  // not switched
  // The switch is recorded before result is returned, so a test that sets result to an error still
  // sees the request in switches.
  m->switches.push_back({TextOut, Enable});
  return m->result;
}

}  // namespace

TextConsoleControlModel::TextConsoleControlModel() {
  // The fill must come before the member is set, or it would overwrite it. It covers only the
  // protocol, not the model pointer stored after it.
  std::memset(&instance_.protocol, 0xCC, sizeof(instance_.protocol));
  instance_.protocol.SwitchTextConsole = SwitchTextConsole;
  instance_.model = this;
}

TextConsoleControlModel &InstallTextConsoleControl(Simulator &sim) {
  TextConsoleControlModel &control = sim.Own<TextConsoleControlModel>();
  control.handle = sim.InstallProtocol(nullptr, TextConsoleControlProtocolGuid, control.Interface());
  return control;
}

// --- The debug code's variable ---------------------------------------------------------

std::optional<uint8_t> DebugCodeFlags(const Simulator &sim) {
  const Variable *v = sim.Variables().Find(DebugCodeVariableName, DebugCodeVariableGuid);
  // A missing variable and one of the wrong size both give nullopt, which keeps them apart from a
  // stored value of 0.
  if (v == nullptr || v->data.size() != 1) return std::nullopt;
  return v->data[0];
}

void SetDebugCodeFlags(Simulator &sim, uint8_t flags) {
  // Writes exactly one byte, the only size DebugCodeFlags accepts when reading it back.
  sim.Variables().Set(DebugCodeVariableName, DebugCodeVariableGuid, DebugCodeVariableAttributes, {flags});
}

}  // namespace sim
