// The driver's two HII string package arrays, generated at build time from
// strings/Strings.txt. Each array is a UINT32 total length in bytes (these
// four bytes included) followed by one string package per language, in the
// order en-US, fr-FR, zh-TW, es-ES, zh-CN. Beside each array, NAMEList is
// the package list it makes under the GUID below (NAMEGuid, which the
// generator reads from this header): the list header, the array's packages
// and the end package, ready for the HII database as it is.
#pragma once

#include "uefi/Base.h"

// Boot-library texts: device names, boot messages, version labels, recovery
// prompts. en-US holds 1-39; fr-FR 1-9, 20, 24-39; zh-TW and es-ES 1-9,
// 24-39; zh-CN 1-9, 24-34. Strings 21 to 23 are the version texts.
extern const UINT8 BootLibStrings[];
extern const UINT8 BootLibStringsList[];
inline constexpr EFI_GUID BootLibStringsGuid = {
    0x3B4D9B23, 0x95AC, 0x44F6, {0x9F, 0xCD, 0x0E, 0x95, 0x94, 0x58, 0x6C, 0x72}};

// Password prompts: 1-6 in four languages, 1-2 in zh-CN.
extern const UINT8 UtilityLibStrings[];
extern const UINT8 UtilityLibStringsList[];
inline constexpr EFI_GUID UtilityLibStringsGuid = {
    0x55F53162, 0x7301, 0x48A2, {0x89, 0x2D, 0x97, 0xEC, 0xEA, 0xD6, 0xC8, 0xF2}};

// The IDs of the three version strings in BootLibStrings (en-US only).
inline constexpr UINT16 BootLibBiosVersionString = 21;
inline constexpr UINT16 BootLibBoardIdString = 22;
inline constexpr UINT16 BootLibCoreVersionString = 23;
