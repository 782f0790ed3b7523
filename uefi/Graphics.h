// The graphics output protocol (UEFI chapter 12.9): the display's modes,
// queried one by one and switched with SetMode. Blt is never called and keeps
// its slot.
#pragma once

#include "uefi/SystemTable.h"

typedef enum {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  // Colours are named from the lowest byte up. In this format blue is byte 0, so pure red is the
  // 32-bit value 0x00FF0000; in the format above it is 0x000000FF.
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // Such a mode has no linear frame buffer to write to, so FrameBufferBase must not be used with
  // it.
  PixelBltOnly = 3,
  // A bound for range checks, not a format.
  PixelFormatMax = 4
} EFI_GRAPHICS_PIXEL_FORMAT;
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4, "enums are 32-bit in the UEFI ABI");

typedef struct {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
} EFI_PIXEL_BITMASK;
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16, "pixel bitmask layout");

typedef struct {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Meaningful only when PixelFormat is PixelBitMask; the other formats fix the layout themselves.
  EFI_PIXEL_BITMASK PixelInformation;
  // The row stride in pixels, which can exceed HorizontalResolution. With 32-bit pixels, a
  // 1366-pixel mode and a stride of 1376, row 1 starts at byte 5504, not 5464.
  UINT32 PixelsPerScanLine;
} EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16, "mode information layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "mode information layout");

// Modes are numbered 0 to MaxMode - 1; Info describes the current one.
typedef struct {
  UINT32 MaxMode;
  UINT32 Mode;
  // Owned by the firmware and not to be freed, unlike the buffer QueryMode returns.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
} EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8, "graphics mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24, "graphics mode layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40, "graphics mode layout");

// Declared ahead because the function types take a pointer to the structure that holds them.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
// *Info is a pool buffer that the firmware allocates and the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                    UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
// A successful switch changes what Mode describes, so resolution, stride and frame buffer values
// read earlier must be read again.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);
struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_UNUSED_SERVICE Blt;
  // Without the Blt slot this would be read from offset 16, taking a function's address for the
  // mode data.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8, "graphics output layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24, "graphics output layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32, "graphics output layout");
