// The Human Interface Infrastructure as far as string packages go: package
// headers, package lists, string blocks, and the HII database and HII string
// protocols. Written from the UEFI 2.x specification (chapter 33 "HII
// Overview", 34 "HII Protocols"). The package layouts are byte-packed as the
// standard stores them; every offset is checked below.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

// --- Packages ---------------------------------------------------------------

#pragma pack(push, 1)

// Every package starts with this header: a 24-bit length of the whole
// package (header included) and an 8-bit type.
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header layout");

#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

// A package list: this header, then packages back to back, closed by an end
// package (a bare header of length 4 and type EFI_HII_PACKAGE_END).
// PackageLength is the size of the whole list, header and end included.
typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header layout");
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16, "package list header layout");

// A string package: the header below, whose Language is an ASCII RFC 4646
// code with its terminator (HdrSize covers it), then string blocks from
// StringInfoOffset on, up to an EFI_HII_SIBT_END block.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;  // the string that names the language
  CHAR8 Language[1];           // NUL-terminated, HdrSize - 46 bytes
} EFI_HII_STRING_PACKAGE_HDR;
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46, "string package header layout");
#define EFI_HII_STRING_PACKAGE_FIXED_SIZE 46

// String block types. Each block starts with its one-byte type; the string
// IDs of a package are numbered from 1 in block order.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32

typedef struct {
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;
static_assert(sizeof(EFI_HII_STRING_BLOCK) == 1, "string block layout");

// One string: the block type, then a NUL-terminated UCS-2 text at an odd
// offset (the text is not aligned).
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_BLOCK;
static_assert(offsetof(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText) == 1, "UCS-2 string block layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK;
static_assert(offsetof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK, StringText) == 2, "UCS-2 font string block layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_BLOCK;
static_assert(offsetof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, StringText) == 3, "UCS-2 strings block layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK;
static_assert(offsetof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringText) == 4, "UCS-2 font strings block layout");

// The string of the block repeats the string StringId.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
} EFI_HII_SIBT_DUPLICATE_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3, "duplicate block layout");

// SkipCount string IDs that this package does not hold.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
} EFI_HII_SIBT_SKIP2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3, "skip2 block layout");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
} EFI_HII_SIBT_SKIP1_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2, "skip1 block layout");

// Extended blocks carry their whole length; readers step over them.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
} EFI_HII_SIBT_EXT1_BLOCK;
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
} EFI_HII_SIBT_EXT2_BLOCK;
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
} EFI_HII_SIBT_EXT4_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3, "ext1 block layout");
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4, "ext2 block layout");
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6, "ext4 block layout");

#pragma pack(pop)

// Glyph width controls inside a string: the characters after 0xFFF1 are drawn
// as wide glyphs, those after 0xFFF0 as narrow ones (the default).
#define EFI_NARROW_GLYPH_CHAR 0xFFF0
#define EFI_WIDE_GLYPH_CHAR 0xFFF1

// Font description passed with strings (NULL: the default font).
typedef UINT32 EFI_HII_FONT_STYLE;
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;
static_assert(offsetof(EFI_FONT_INFO, FontSize) == 4, "font info layout");
static_assert(offsetof(EFI_FONT_INFO, FontName) == 6, "font info layout");

// --- HII database protocol (34.8) --------------------------------------------
struct EFI_HII_DATABASE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_UNUSED_SERVICE UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_UNUSED_SERVICE RegisterPackageNotify;
  EFI_UNUSED_SERVICE UnregisterPackageNotify;
  EFI_UNUSED_SERVICE FindKeyboardLayouts;
  EFI_UNUSED_SERVICE GetKeyboardLayout;
  EFI_UNUSED_SERVICE SetKeyboardLayout;
  EFI_UNUSED_SERVICE GetPackageListHandle;
};
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, ListPackageLists) == 24, "HII database layout");
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists) == 32, "HII database layout");
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88, "HII database layout");

// --- HII string protocol (34.3) ----------------------------------------------
struct EFI_HII_STRING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                               UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Languages receives the package list's language codes separated by ';',
// NUL-terminated; sizes in bytes, terminator included.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_UNUSED_SERVICE GetSecondaryLanguages;
};
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, SetString) == 16, "HII string layout");
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24, "HII string layout");
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40, "HII string layout");

// Located with the others but never called; their members are not described.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
struct EFI_HII_FONT_PROTOCOL;
struct EFI_HII_IMAGE_PROTOCOL;

inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};
