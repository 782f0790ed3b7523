// Device paths as readable CHAR16 text for diagnostics. The firmware's
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL does the work when it is present;
// otherwise each node is rendered in the driver's own short form
// ('Pci(1F|2)/Sata(0,0)/HD(Part1,Sig...)') through NodeTextTable, and the
// pieces are glued together in a TextBuilder.
#pragma once

#include "uefi/DevicePath.h"

// The text under construction; all fields zero at the start.
struct TextBuilder {
  CHAR16 *Text;    // EfiBootServicesData pool text, NULL while there is none
  UINTN Count;     // characters, terminator excluded
  UINTN Capacity;  // bytes of the buffer Text points to
};

// Appends one node's text. The walker calls a handler only for a node at
// least as long as its row's MinLength, so a handler reads nothing beyond
// the node.
typedef VOID (*NodeTextHandler)(TextBuilder *Builder, const EFI_DEVICE_PATH_PROTOCOL *Node);

struct NodeTextEntry {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;  // bytes, header included: the end of the last field the handler reads
  NodeTextHandler Handler;
};

inline constexpr UINTN NodeTextRowCount = 36;
// The rows in lookup order, closed by an entry whose Handler is NULL.
extern const NodeTextEntry NodeTextTable[NodeTextRowCount + 1];

// A new pool string (the caller frees it with PoolFree), or NULL when memory
// runs out. A NULL path and a path that is only an End Entire node give an
// empty string. The path must be well formed (DevPathIsValid); a node too
// short for its kind prints "?", and a node shorter than its header prints
// "?" and ends the walk.
CHAR16 *DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// The first row for Type and SubType, or NULL when the table has none.
const NodeTextEntry *NodeTextLookup(UINT8 Type, UINT8 SubType);

// Formats one piece (at most 2047 characters) and appends it while the text
// stays below TextPieceLimit bytes with its terminator; a piece that would
// reach it is dropped. Returns Text; NULL after a failed growth, which
// releases the text and leaves the builder empty.
inline constexpr UINTN TextPieceLimit = 960;
CHAR16 *TextBuilderAppend(TextBuilder *Builder, const CHAR16 *Format, ...);
// The sizing append: formats straight into the text, growing it as needed,
// with no length limit. Returns Text; NULL after a failed growth, as above.
CHAR16 *TextBuilderAppendSized(TextBuilder *Builder, const CHAR16 *Format, ...);
