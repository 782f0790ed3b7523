// Reads a package list that the driver registered back through the
// firmware's own HII database and HII string protocols, for the result line.
#pragma once

#include "uefi/Hii.h"
#include "vmtest/launcher/ResultText.h"

// The utility string package list's GUID, written here from its registry
// form (55F53162-7301-48A2-892D-97ECEAD6C8F2), not taken from the driver.
inline constexpr EFI_GUID UtilityStringsListGuid = {
    0x55F53162, 0x7301, 0x48A2, {0x89, 0x2D, 0x97, 0xEC, 0xEA, 0xD6, 0xC8, 0xF2}};

// The boot-library string package list's GUID, from its registry form
// (3B4D9B23-95AC-44F6-9FCD-0E9594586C72).
inline constexpr EFI_GUID BootLibStringsListGuid = {
    0x3B4D9B23, 0x95AC, 0x44F6, {0x9F, 0xCD, 0x0E, 0x95, 0x94, 0x58, 0x6C, 0x72}};

// Fields, with Key as prefix:
//   Key=N                 lists the database holds under ListGuid (or "nodb",
//                         "errXXXXXXXXXXXXXXXX" when they cannot be listed)
//   Keyexport=SIZE:HEX    the first such list as ExportPackageLists gives it:
//                         the size the service reported, then the list's
//                         PackageLength bytes
//   Keylang=a,b,...       GetLanguages of that list, ';' shown as ','
//   Keys=LANG:ID:HEX      one per language and string ID 1 to LastId: the
//                         UCS-2 bytes without the terminator, or errXXXX...
void PutHiiPackageList(ResultText *Result, EFI_BOOT_SERVICES *Bs, const CHAR8 *Key, const EFI_GUID *ListGuid,
                       UINT16 LastId);
