// The launcher's own configuration database in place of the firmware's.
//
// The firmware's EFI_PCD_PROTOCOL knows none of the driver's token spaces
// and answers unrelated values (or hangs) for them. The shim takes the
// firmware's interface, builds a copy of its 18-member table whose Get32,
// Get64, GetPtr, GetSize, Set32, Set64 and GetNextToken serve the spaces
// below from the story's tokens and pass every other space to the firmware's
// members, and swaps it in with ReinstallProtocolInterface.
//
// Served spaces: the driver's seven token spaces (written here from their
// registry form, not taken from the driver's headers) and any the story adds.
// In a served space a token the story did not give reads as 0 (NULL, size 0),
// refuses writes with EFI_NOT_FOUND and ends enumeration with EFI_NOT_FOUND.
#pragma once

#include "uefi/Pcd.h"
#include "uefi/SystemTable.h"

enum ServedTokenKind : UINT8 { ServedUint32 = 1, ServedUint64 = 2, ServedPointer = 3 };

inline constexpr UINTN ServedTokenCapacity = 32;
inline constexpr UINTN ServedSpaceCapacity = 16;
inline constexpr UINTN ServedPointerCapacity = 64;

struct ServedToken {
  EFI_GUID Space;
  UINTN Number;
  UINT8 Kind;
  BOOLEAN ReadOnly;
  UINT64 Value;  // 32- and 64-bit tokens
  UINT8 Bytes[ServedPointerCapacity];
  UINTN Size;  // pointer tokens
};

struct ServedSpace {
  EFI_GUID Space;
  BOOLEAN RefusesEnumeration;  // GetNextToken answers EFI_UNSUPPORTED
};

struct ConfigDbShim {
  ServedToken Tokens[ServedTokenCapacity];
  UINTN TokenCount;
  ServedSpace Spaces[ServedSpaceCapacity];
  UINTN SpaceCount;
  EFI_PCD_PROTOCOL *Firmware;  // the firmware's interface, NULL before the swap
  EFI_PCD_PROTOCOL Table;      // the copy swapped in
  UINTN ServedCalls;           // calls answered by the shim
  UINTN PassedCalls;           // calls passed to the firmware
};

extern ConfigDbShim TheConfigDbShim;

// Empties the shim and serves the driver's seven spaces.
void ConfigDbShimReset(void);
// FALSE when the shim is full.
BOOLEAN ConfigDbShimAddSpace(const EFI_GUID *Space, BOOLEAN RefusesEnumeration);
BOOLEAN ConfigDbShimAddToken(const ServedToken *Token);
// Finds the firmware's protocol and swaps the shim's table in; answers the
// status of the step that failed, or of ReinstallProtocolInterface.
EFI_STATUS ConfigDbShimInstall(EFI_BOOT_SERVICES *Bs);
// The launcher's own check of the swapped-in database, through the protocol
// as the driver finds it: every story token reads back, every served space
// enumerates in ascending order (or refuses), another space reaches the
// firmware. Answers NULL when all held, else a short text of what failed.
// The call counters are reset afterwards.
const CHAR8 *ConfigDbShimSelfCheck(EFI_BOOT_SERVICES *Bs);
