/*
 * Answers whether a numbered boot option is of a given kind by loading its variable, cutting out
 * the file path list and classifying it with DevicePathBootType. The two kinds that read anything
 * go through ReadBootOptionFilePaths, so an option that is missing, ill-formed or could not be
 * copied counts as not of the kind. Each of these tests frees the copy it was given.
 */
#include "devicepath/BootOptionKind.h"

#include "bootalert/LoadOption.h"
#include "devicepath/BootType.h"
#include "devicepath/DevPath.h"
#include "firmware/Pool.h"
#include "text/Format.h"
#include "text/Memory.h"
#include "uefi/Guids.h"

namespace {

// Attributes (UINT32) and FilePathListLength (UINT16) precede the description.
constexpr UINTN LoadOptionHeaderSize = 6;
// "Boot####" and its terminator fit in 20 bytes.
constexpr UINTN OptionNameBytes = 20;

BOOLEAN BeginsWithUsbClass(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return DevPathNodeType(Path) == MESSAGING_DEVICE_PATH && DevPathNodeSubType(Path) == MSG_USB_CLASS_DP;
}

}  // namespace

constexpr BootOptionKindEntry BootOptionKindTable[BootOptionKindCount] = {
    {BootOptionKindUsbDevice, BootOptionIsUsbDevice},
    {BootOptionKindDvdCdRom, BootOptionIsDvdCdRom},
    {BootOptionKindUsbNetworkAdapter, BootOptionIsUsbNetworkAdapter},
};

constexpr BootOptionKindTextEntry BootOptionKindText[BootOptionKindCount] = {
    {BootOptionKindUsbDevice, u"EFI USB Device"},
    {BootOptionKindDvdCdRom, u"EFI DVD/CDROM"},
    {BootOptionKindUsbNetworkAdapter, u"USB Network Adapter (UEFI)"},
};

EFI_DEVICE_PATH_PROTOCOL *ReadBootOptionFilePaths(UINT16 OptionNumber) {
  CHAR16 Name[OptionNameBytes / sizeof(CHAR16)];
  // The engine's hexadecimal digits are upper case: option 10 is Boot000A.
  Ucs2Format(Name, sizeof(Name), u"Boot%04x", (UINT32)OptionNumber);
  UINTN Size = 0;
  UINT8 *Option = (UINT8 *)ReadWholeVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, &Size);
  if (Option == nullptr) return nullptr;
  // The offsets computed below rest on this check, so it must pass before the description is
  // measured or the list copied.
  if (!ValidateLoadOption(Option, Size)) {
    PoolFree(Option);
    return nullptr;
  }
  const UINTN FilePathListLength = LoadUint16(Option + sizeof(UINT32));
  // The check found the description's terminator inside the variable.
  const UINTN DescriptionSize =
      DescriptionSizeWithin((const CHAR16 *)(Option + LoadOptionHeaderSize), Size - LoadOptionHeaderSize);
  // The description "Option" takes 14 bytes with its terminator, so its list starts at 6 + 14 =
  // 20. If the copy fails, NULL is returned, and the variable's buffer is freed either way.
  EFI_DEVICE_PATH_PROTOCOL *Copy =
      (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocCopy(FilePathListLength, Option + LoadOptionHeaderSize + DescriptionSize);
  PoolFree(Option);
  return Copy;
}

BOOLEAN BootOptionIsUsbDevice(UINT16 OptionNumber) {
  EFI_DEVICE_PATH_PROTOCOL *Paths = ReadBootOptionFilePaths(OptionNumber);
  if (Paths == nullptr) return FALSE;
  // The first node needs its own test: a USB class node followed by a USB node decides nothing, so
  // such a path still classifies as USB.
  const BOOLEAN Answer = !BeginsWithUsbClass(Paths) && DevicePathBootType(Paths) == BootTypeUsb;
  PoolFree(Paths);
  return Answer;
}

BOOLEAN BootOptionIsDvdCdRom(UINT16 OptionNumber) {
  EFI_DEVICE_PATH_PROTOCOL *Paths = ReadBootOptionFilePaths(OptionNumber);
  if (Paths == nullptr) return FALSE;
  const BOOLEAN Answer = DevicePathBootType(Paths) == BootTypeCdRom;
  PoolFree(Paths);
  return Answer;
}

BOOLEAN BootOptionIsUsbNetworkAdapter(UINT16) { return FALSE; }
