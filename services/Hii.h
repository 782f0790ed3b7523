// The driver's small HII layer: the five HII protocols located at start-up,
// package arrays joined into a package list and registered, the languages of
// a registered list, and one string set in all of its languages. Start-up
// step 17 registers the utility string package with it.
#pragma once

#include "uefi/Hii.h"
#include "uefi/SystemTable.h"

// NULL until HiiProtocolsStartup found them; only the string and database
// protocols are used.
extern EFI_HII_STRING_PROTOCOL *TheHiiString;
extern EFI_HII_DATABASE_PROTOCOL *TheHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *TheHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL *TheHiiFont;
extern EFI_HII_IMAGE_PROTOCOL *TheHiiImage;

// The UtilityLibStrings list registered by start-up step 17, or NULL.
extern EFI_HII_HANDLE UtilityLibHiiHandle;

// Start-up step 5: locates the string, database, configuration routing, font
// and image protocols in this order. A missing one leaves its pointer NULL.
// Always EFI_SUCCESS.
EFI_STATUS HiiProtocolsStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Joins the packages of one or more package arrays (each a UINT32 length that
// counts itself, then whole packages), given after DriverHandle and ended by
// a NULL pointer, into one package list named PackageListGuid, closed by an
// end package, and registers it with the HII database for DriverHandle. The
// list is freed again: the database keeps its own copy. Returns the new HII
// handle, or NULL when there is no package (first array NULL, or only empty
// arrays), an array's length word is below 4, the list would exceed 4 GiB,
// memory is short, the database protocol is missing or refuses the list.
EFI_HII_HANDLE HiiRegisterPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DriverHandle, ...);

// Registers a ready-made package list (header, packages, end package) with
// the HII database for DriverHandle as it is: nothing is built or copied, the
// database keeps its own copy. Returns the new HII handle, or NULL when the
// database protocol is missing or refuses the list.
EFI_HII_HANDLE HiiRegisterPackageList(const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle);

// The language codes of a registered list, ';'-separated, in a pool buffer
// the caller frees with PoolFree; NULL without the string protocol or when
// the list's languages cannot be read.
CHAR8 *GetPackageLanguages(EFI_HII_HANDLE HiiHandle);

// Stores Text as string StringId in every language of the list, in list
// order, passing over codes that begin with "x-UEFI". StringId 0 creates a new
// string in the first language and sets that same ID in the later ones.
// Returns the ID that holds Text, or 0 when there was no language to set or a
// language refused (the walk stops there; the languages before it keep Text).
EFI_STRING_ID SetStringInAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *Text);

// Start-up step 17: registers UtilityLibStrings (package list GUID
// 55F53162-7301-48A2-892D-97ECEAD6C8F2, its ready-made list) for the image handle and keeps its
// HII handle in UtilityLibHiiHandle. EFI_ABORTED when the registration failed.
EFI_STATUS RegisterUtilityStrings(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
