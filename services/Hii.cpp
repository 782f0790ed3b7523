#include "services/Hii.h"

#include <stdarg.h>

#include "firmware/DriverState.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "profile/Stamp.h"
#include "strings/StringPackages.h"
#include "text/Memory.h"
#include "text/Strings.h"

DRIVER_GLOBAL EFI_HII_STRING_PROTOCOL *TheHiiString;
DRIVER_GLOBAL EFI_HII_DATABASE_PROTOCOL *TheHiiDatabase;
DRIVER_GLOBAL EFI_HII_CONFIG_ROUTING_PROTOCOL *TheHiiConfigRouting;
DRIVER_GLOBAL EFI_HII_FONT_PROTOCOL *TheHiiFont;
DRIVER_GLOBAL EFI_HII_IMAGE_PROTOCOL *TheHiiImage;
DRIVER_GLOBAL EFI_HII_HANDLE UtilityLibHiiHandle;

namespace {

constexpr UINTN PackageListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN EndPackageSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN ArrayLengthSize = sizeof(UINT32);
// The largest package contents a list can hold: PackageLength is a UINT32.
constexpr UINT64 PackageContentsLimit = 0xFFFFFFFFULL - PackageListHeaderSize - EndPackageSize;

// Sets *Interface only when the lookup succeeds.
template <class Protocol>
void LocateInto(const EFI_GUID &Guid, Protocol **Interface) {
  VOID *Found = nullptr;
  if (!EFI_ERROR(TheBootServices->LocateProtocol(&Guid, nullptr, &Found))) *Interface = static_cast<Protocol *>(Found);
}

}  // namespace

EFI_STATUS HiiProtocolsStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  LocateInto(EFI_HII_STRING_PROTOCOL_GUID, &TheHiiString);
  LocateInto(EFI_HII_DATABASE_PROTOCOL_GUID, &TheHiiDatabase);
  LocateInto(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &TheHiiConfigRouting);
  LocateInto(EFI_HII_FONT_PROTOCOL_GUID, &TheHiiFont);
  LocateInto(EFI_HII_IMAGE_PROTOCOL_GUID, &TheHiiImage);
  return EFI_SUCCESS;
}

EFI_HII_HANDLE HiiRegisterPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DriverHandle, ...) {
  // First pass: the size of all packages. An array whose length word does
  // not even count itself is refused rather than read past its end.
  va_list Arrays;
  va_start(Arrays, DriverHandle);
  UINT64 Total = 0;
  BOOLEAN Malformed = FALSE;
  const UINT8 *First = va_arg(Arrays, const UINT8 *);
  for (const UINT8 *Array = First; Array != nullptr; Array = va_arg(Arrays, const UINT8 *)) {
    UINT32 Length = LoadUint32(Array);
    // Total is 64 bits wide, so the sum cannot wrap before it is compared. At the limit of
    // 0xFFFFFFE7 content bytes, the 24 bytes of list header and end package bring the list to
    // exactly 0xFFFFFFFF, which still fits PackageLength.
    if (Length < ArrayLengthSize || Total + (Length - ArrayLengthSize) > PackageContentsLimit) {
      Malformed = TRUE;
      break;
    }
    Total += Length - ArrayLengthSize;
  }
  va_end(Arrays);
  if (First == nullptr || Malformed || Total == 0) return nullptr;

  UINTN ListSize = Total + PackageListHeaderSize + EndPackageSize;
  UINT8 *List = static_cast<UINT8 *>(PoolAllocZero(ListSize));
  if (List == nullptr) return nullptr;
  EFI_HII_PACKAGE_LIST_HEADER *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  GuidCopy(reinterpret_cast<EFI_GUID *>(List), PackageListGuid);  // the list header starts with it
  Header->PackageLength = static_cast<UINT32>(ListSize);

  // Second pass: the packages of every array, in argument order.
  UINTN Offset = PackageListHeaderSize;
  // The first pass used up the argument list, so it has to be started again from DriverHandle.
  va_start(Arrays, DriverHandle);
  for (const UINT8 *Array = va_arg(Arrays, const UINT8 *); Array != nullptr; Array = va_arg(Arrays, const UINT8 *)) {
    // Cannot drop below zero, as the first pass refused every length under 4. An array of length 4
    // copies nothing and leaves Offset where it was.
    UINT32 Length = LoadUint32(Array) - ArrayLengthSize;
    MemCopy(List + Offset, Array + ArrayLengthSize, Length);
    Offset += Length;
  }
  va_end(Arrays);
  EFI_HII_PACKAGE_HEADER *End = reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(List + Offset);
  End->Length = EndPackageSize;
  End->Type = EFI_HII_PACKAGE_END;

  EFI_HII_HANDLE HiiHandle = nullptr;
  if (TheHiiDatabase != nullptr &&
      EFI_ERROR(PROFILE_CALL(ProfileHiiNewPackageList,
                             TheHiiDatabase->NewPackageList(TheHiiDatabase, Header, DriverHandle, &HiiHandle)))) {
    // Callers see a failure only as a null handle, so whatever the failed call left here is
    // dropped.
    HiiHandle = nullptr;
  }
  // The database keeps its own copy; without a database the list is freed too.
  PoolFree(List);
  return HiiHandle;
}

EFI_HII_HANDLE HiiRegisterPackageList(const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle) {
  EFI_HII_HANDLE HiiHandle = nullptr;
  if (TheHiiDatabase == nullptr ||
      EFI_ERROR(PROFILE_CALL(ProfileHiiNewPackageList,
                             TheHiiDatabase->NewPackageList(TheHiiDatabase, PackageList, DriverHandle, &HiiHandle)))) {
    return nullptr;
  }
  return HiiHandle;
}

CHAR8 *GetPackageLanguages(EFI_HII_HANDLE HiiHandle) {
  if (TheHiiString == nullptr) return nullptr;
  UINTN Size = 0;
  // A call without a buffer should answer EFI_BUFFER_TOO_SMALL and put the needed size in Size.
  // Any other status, success included, is taken as having no languages to read.
  if (PROFILE_CALL(ProfileHiiGetLanguages, TheHiiString->GetLanguages(TheHiiString, HiiHandle, nullptr, &Size)) !=
      EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  CHAR8 *Languages = static_cast<CHAR8 *>(PoolAllocZero(Size));
  if (Languages == nullptr) return nullptr;
  if (EFI_ERROR(PROFILE_CALL(ProfileHiiGetLanguages,
                             TheHiiString->GetLanguages(TheHiiString, HiiHandle, Languages, &Size)))) {
    PoolFree(Languages);
    return nullptr;
  }
  return Languages;
}

EFI_STRING_ID SetStringInAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *Text) {
  CHAR8 *Languages = GetPackageLanguages(HiiHandle);
  if (Languages == nullptr) return 0;
  // Remains an error when no code gets past the x-UEFI test, so such a list yields 0 and not the
  // StringId passed in.
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  CHAR8 *Code = Languages;
  while (*Code != 0) {
    CHAR8 *End = Code;
    while (*End != 0 && *End != ';') End++;
    // Must be read before the separator is overwritten, since afterwards a ';' and the end of the
    // buffer look the same. For "en-US;fr-FR" the first round cuts at offset 5 and Code moves on
    // to offset 6.
    BOOLEAN Last = *End == 0;
    *End = 0;  // the code stands alone
    if (AsciiCompareN(Code, "x-UEFI", 6) != 0) {
      if (StringId == 0) {
        // The service writes the new ID, which the later languages then set.
        Status = PROFILE_CALL(ProfileHiiNewString, TheHiiString->NewString(TheHiiString, HiiHandle, &StringId, Code,
                                                                           nullptr, Text, nullptr));
      } else {
        Status = PROFILE_CALL(ProfileHiiSetString,
                              TheHiiString->SetString(TheHiiString, HiiHandle, StringId, Code, Text, nullptr));
      }
      if (EFI_ERROR(Status)) break;
    }
    if (Last) break;
    Code = End + 1;
  }
  PoolFree(Languages);
  return EFI_ERROR(Status) ? 0 : StringId;
}

EFI_STATUS RegisterUtilityStrings(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  UtilityLibHiiHandle =
      HiiRegisterPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(UtilityLibStringsList), ImageHandle);
  return UtilityLibHiiHandle == nullptr ? EFI_ABORTED : EFI_SUCCESS;
}
