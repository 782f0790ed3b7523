// Whether a boot option, given by its number, is one of three special kinds
// (a USB device, a DVD/CD-ROM, a USB network adapter), from the boot type of
// its file path list; the tables that pair the kind codes with their tests
// and with description texts.
#pragma once

#include "uefi/DevicePath.h"

// A new pool copy of the whole file path list (all instances) of the load
// option Boot#### (the caller frees it with PoolFree); NULL when the
// variable is missing or ill-formed or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *ReadBootOptionFilePaths(UINT16 OptionNumber);

typedef BOOLEAN (*BootOptionKindTest)(UINT16 OptionNumber);

// 0x2001: the file paths classify as USB and do not begin with a USB class node.
BOOLEAN BootOptionIsUsbDevice(UINT16 OptionNumber);
// 0x2002: the file paths classify as CD-ROM media.
BOOLEAN BootOptionIsDvdCdRom(UINT16 OptionNumber);
// 0x2004: never; nothing is read.
BOOLEAN BootOptionIsUsbNetworkAdapter(UINT16 OptionNumber);

inline constexpr UINT32 BootOptionKindUsbDevice = 0x2001;
inline constexpr UINT32 BootOptionKindDvdCdRom = 0x2002;
inline constexpr UINT32 BootOptionKindUsbNetworkAdapter = 0x2004;

struct BootOptionKindEntry {
  UINT32 Kind;
  BootOptionKindTest Test;
};

struct BootOptionKindTextEntry {
  UINT32 Kind;
  const CHAR16 *Text;
};

inline constexpr UINTN BootOptionKindCount = 3;
extern const BootOptionKindEntry BootOptionKindTable[BootOptionKindCount];
extern const BootOptionKindTextEntry BootOptionKindText[BootOptionKindCount];
