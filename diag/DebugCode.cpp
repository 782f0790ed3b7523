#include "diag/DebugCode.h"

#include "diag/TextConsoleControl.h"
#include "firmware/Hob.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "uefi/Graphics.h"
#include "uefi/Guids.h"

namespace {

constexpr CHAR16 DebugCodeLabel[] = u"Debug code = ";
// The label and two digits: the last 15 columns of the top row.
constexpr UINTN DebugCodeWidth = sizeof(DebugCodeLabel) / sizeof(CHAR16) - 1 + 2;
static_assert(DebugCodeWidth == 15, "label and two digits");

constexpr UINT32 WantedGraphicsWidth = 1024;
constexpr UINT32 WantedGraphicsHeight = 768;
constexpr UINTN WantedTextColumns = 128;
constexpr UINTN WantedTextRows = 40;
// Text modes 0 and 1 are not candidates when the display ends.
constexpr UINTN FirstRestoredTextMode = 2;
constexpr UINTN EndStallMicroseconds = 5000000;

BOOLEAN IsEndCode(UINT32 Code) {
  for (UINT32 End : DebugCodeEndCodes) {
    if (Code == End) return TRUE;
  }
  return FALSE;
}

void SetDebugCodeFlags(UINT8 Flags) {
  TheRuntimeServices->SetVariable(DebugCodeVariableName, &DebugCodeVariableGuid, DebugCodeVariableAttributes,
                                  sizeof(Flags), &Flags);
}

// SwitchTextConsole(a text output instance, Enable) when the platform has both.
void SwitchPlatformTextConsole(BOOLEAN Enable) {
  VOID *TextOut = nullptr;
  VOID *Control = nullptr;
  EFI_STATUS TextOutStatus = TheBootServices->LocateProtocol(&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, nullptr, &TextOut);
  EFI_STATUS ControlStatus = TheBootServices->LocateProtocol(&TextConsoleControlProtocolGuid, nullptr, &Control);
  if (EFI_ERROR(TextOutStatus) || EFI_ERROR(ControlStatus) || TextOut == nullptr || Control == nullptr) return;
  ((TEXT_CONSOLE_CONTROL_PROTOCOL *)Control)->SwitchTextConsole((EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)TextOut, Enable);
}

// A graphics mode's resolution; FALSE when its query fails. The firmware's
// mode information buffer is freed here.
BOOLEAN QueryGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Mode, UINT32 *Width, UINT32 *Height) {
  UINTN SizeOfInfo = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &SizeOfInfo, &Info)) || Info == nullptr) return FALSE;
  *Width = Info->HorizontalResolution;
  *Height = Info->VerticalResolution;
  PoolFree(Info);
  return TRUE;
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *LocateGraphicsOutput(void) {
  VOID *Gop = nullptr;
  if (EFI_ERROR(TheBootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &Gop))) return nullptr;
  return (EFI_GRAPHICS_OUTPUT_PROTOCOL *)Gop;
}

// Before a code is shown: 1024 x 768 graphics and 128 x 40 text, each the
// first such mode, when the current one differs.
void SwitchToDebugModes(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = LocateGraphicsOutput();
  if (Gop != nullptr && !(Gop->Mode->Info->HorizontalResolution == WantedGraphicsWidth &&
                          Gop->Mode->Info->VerticalResolution == WantedGraphicsHeight)) {
    for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
      UINT32 Width, Height;
      if (!QueryGraphicsMode(Gop, Mode, &Width, &Height)) continue;
      if (Width == WantedGraphicsWidth && Height == WantedGraphicsHeight) {
        Gop->SetMode(Gop, Mode);
        break;
      }
    }
  }

  if (ConOut == nullptr) return;
  for (INT64 Mode = 0; Mode < ConOut->Mode->MaxMode; Mode++) {
    UINTN Columns = 0, Rows = 0;
    if (EFI_ERROR(ConOut->QueryMode(ConOut, (UINTN)Mode, &Columns, &Rows))) continue;
    if (Columns == WantedTextColumns && Rows == WantedTextRows) {
      if (Mode != ConOut->Mode->Mode) ConOut->SetMode(ConOut, (UINTN)Mode);
      break;
    }
  }
}

// When the display ends: the largest graphics mode and the largest text mode
// from mode 2 up (mode 0 when none qualifies), the lowest number winning a tie.
void RestoreLargestModes(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = LocateGraphicsOutput();
  if (Gop != nullptr) {
    UINT32 Best = 0;
    UINT32 BestArea = 0;
    for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
      UINT32 Width, Height;
      if (!QueryGraphicsMode(Gop, Mode, &Width, &Height)) continue;
      UINT32 Area = Width * Height;  // 32-bit product
      if (Area > BestArea) {
        Best = Mode;
        BestArea = Area;
      }
    }
    if (Best != Gop->Mode->Mode) Gop->SetMode(Gop, Best);
  }

  if (ConOut == nullptr) return;
  UINTN Best = 0;
  UINT64 BestArea = 0;
  for (INT64 Mode = FirstRestoredTextMode; Mode < ConOut->Mode->MaxMode; Mode++) {
    UINTN Columns = 0, Rows = 0;
    if (EFI_ERROR(ConOut->QueryMode(ConOut, (UINTN)Mode, &Columns, &Rows))) continue;
    UINT64 Area = (UINT64)Columns * Rows;
    if (Area > BestArea) {
      Best = (UINTN)Mode;
      BestArea = Area;
    }
  }
  // Set even when it is the current mode.
  ConOut->SetMode(ConOut, Best);
}

// "Debug code = XX" on the last 15 columns of row 0. Nothing is written when
// the current mode's width can't be learnt or is below 15 columns.
void WriteDebugCode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, const CHAR16 *Digits) {
  if (ConOut == nullptr) return;
  ConOut->EnableCursor(ConOut, FALSE);
  UINTN Columns = 0, Rows = 0;
  if (EFI_ERROR(ConOut->QueryMode(ConOut, (UINTN)ConOut->Mode->Mode, &Columns, &Rows))) return;
  if (Columns < DebugCodeWidth) return;
  ConOut->SetCursorPosition(ConOut, Columns - DebugCodeWidth, 0);
  ConOut->OutputString(ConOut, DebugCodeLabel);
  ConOut->OutputString(ConOut, Digits);
}

}  // namespace

void DebugCodeDigits(UINT16 Code, CHAR16 Digits[3]) {
  for (int Index = 0; Index < 2; Index++) {
    UINT16 Value = (Code >> (Index == 0 ? 4 : 0)) & 0xF;
    Digits[Index] = (CHAR16)(Value < 10 ? u'0' + Value : u'A' + Value - 10);
  }
  Digits[2] = 0;
}

EFI_STATUS ShowDebugCode(UINT32 Code) {
  if (TheBootServices == nullptr || TheRuntimeServices == nullptr) return EFI_SUCCESS;
  if (FindGuidHob(&DebugCodeHobGuid) == nullptr) return EFI_SUCCESS;

  UINT8 Flags = DebugCodeOff;
  UINTN Size = sizeof(Flags);
  if (EFI_ERROR(
          TheRuntimeServices->GetVariable(DebugCodeVariableName, &DebugCodeVariableGuid, nullptr, &Size, &Flags))) {
    // Not armed in this boot (or unreadable): arm it when there is a text
    // output device to show the codes on.
    Flags = DebugCodeOff;
    UINTN HandleCount = 0;
    EFI_HANDLE *Handles = nullptr;
    if (!EFI_ERROR(TheBootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, nullptr,
                                                       &HandleCount, &Handles))) {
      if (Handles != nullptr) PoolFree(Handles);
      Flags = DebugCodeArmedFlags;
      SetDebugCodeFlags(Flags);
      SwitchPlatformTextConsole(TRUE);
    }
  }
  if (Flags == DebugCodeOff) return EFI_SUCCESS;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = TheSystemTable->ConOut;
  if (Flags & DebugCodeSwitchModes) SwitchToDebugModes(ConOut);

  CHAR16 Digits[3];
  DebugCodeDigits((UINT16)Code, Digits);
  WriteDebugCode(ConOut, Digits);

  if (IsEndCode(Code)) {
    SetDebugCodeFlags(DebugCodeOff);
    TheBootServices->Stall(EndStallMicroseconds);
    SwitchPlatformTextConsole(FALSE);
    RestoreLargestModes(ConOut);
  }
  return EFI_SUCCESS;
}
