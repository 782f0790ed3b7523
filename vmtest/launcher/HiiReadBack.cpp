/*
 * Searches the firmware's HII database for a package list by GUID and writes what it finds to the
 * result line as keyed fields. The search exports one list after another into a single static
 * buffer to compare GUIDs, then exports the first match again and prints its bytes, languages and
 * strings. A failed lookup ends the output early, while a string that cannot be read gets an error
 * in its own field and the loop goes on.
 */
#include "vmtest/launcher/HiiReadBack.h"

#include "text/Memory.h"

namespace {

EFI_HII_HANDLE Handles[512];
// Room for the larger list, BootLibStrings (about 7.8 KiB as exported).
UINT8 Export[16384];
CHAR8 Languages[256];
CHAR16 Text[1024];

// The length test keeps one byte for the terminator, so a joined name is cut after 31 characters.
void PutField(ResultText *Result, const CHAR8 *Key, const CHAR8 *Suffix) {
  CHAR8 Name[32];
  UINTN Length = 0;
  const CHAR8 *Parts[2] = {Key, Suffix};
  for (const CHAR8 *Part : Parts) {
    for (; *Part != 0 && Length + 1 < sizeof(Name); Part++) Name[Length++] = *Part;
  }
  Name[Length] = 0;
  ResultPutKey(Result, Name);
}

void PutError(ResultText *Result, EFI_STATUS Status) {
  ResultPutText(Result, "err");
  ResultPutHex(Result, Status, 16);
}

}  // namespace

void PutHiiPackageList(ResultText *Result, EFI_BOOT_SERVICES *Bs, const CHAR8 *Key, const EFI_GUID *ListGuid,
                       UINT16 LastId) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  PutField(Result, Key, "");
  if (EFI_ERROR(Bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, (VOID **)&Database))) {
    ResultPutText(Result, "nodb");
    return;
  }
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status = Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles);
  if (EFI_ERROR(Status)) {
    PutError(Result, Status);
    return;
  }
  // Only lists that fit the buffer can be ours; larger ones are passed over.
  EFI_HII_HANDLE Found = nullptr;
  UINTN FoundSize = 0, Matches = 0;
  // Size now holds the bytes the service filled in: with 8-byte handles, 24 means three lists.
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HII_HANDLE); Index++) {
    // Set afresh on each round, because the call replaces it with the size of the list.
    UINTN ExportSize = sizeof(Export);
    if (EFI_ERROR(Database->ExportPackageLists(Database, Handles[Index], &ExportSize,
                                               (EFI_HII_PACKAGE_LIST_HEADER *)Export))) {
      continue;
    }
    if (!GuidEqual((const EFI_GUID *)Export, ListGuid)) continue;
    if (Matches++ == 0) {
      Found = Handles[Index];
      FoundSize = ExportSize;
    }
  }
  ResultPutDecimal(Result, Matches);
  if (Found == nullptr) return;
  UINTN ExportSize = sizeof(Export);
  // The search went on exporting later lists over this buffer to count matches, so the first match
  // has to be fetched again.
  Database->ExportPackageLists(Database, Found, &ExportSize, (EFI_HII_PACKAGE_LIST_HEADER *)Export);
  // The list's own PackageLength says how much of the buffer it fills; the
  // size the service reports is shown beside it.
  UINT32 ListLength = LoadUint32(Export + 16);
  PutField(Result, Key, "export");
  ResultPutDecimal(Result, FoundSize);
  ResultPutChar(Result, ':');
  ResultPutBytes(Result, Export, ListLength < sizeof(Export) ? ListLength : sizeof(Export));

  PutField(Result, Key, "lang");
  Size = sizeof(Languages);
  if (EFI_ERROR(Bs->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, (VOID **)&Strings))) {
    ResultPutText(Result, "nostring");
    return;
  }
  Status = Strings->GetLanguages(Strings, Found, Languages, &Size);
  if (EFI_ERROR(Status)) {
    PutError(Result, Status);
    return;
  }
  // Printed before the loop below, which writes terminators into this buffer.
  for (UINTN Index = 0; Languages[Index] != 0; Index++)
    ResultPutChar(Result, Languages[Index] == ';' ? ',' : Languages[Index]);

  CHAR8 *Code = Languages;
  while (*Code != 0) {
    CHAR8 *End = Code;
    while (*End != 0 && *End != ';') End++;
    // GetString wants one terminated code, so the separator is saved and overwritten. With
    // "en-US;fr-FR" the first round uses "en-US" and moves on to "fr-FR", whose Separator is 0 and
    // ends the loop.
    CHAR8 Separator = *End;
    *End = 0;
    for (UINT16 Id = 1; Id <= LastId; Id++) {
      PutField(Result, Key, "s");
      ResultPutText(Result, Code);
      ResultPutChar(Result, ':');
      ResultPutDecimal(Result, Id);
      ResultPutChar(Result, ':');
      UINTN TextSize = sizeof(Text);
      Status = Strings->GetString(Strings, Code, Found, Id, Text, &TextSize, nullptr);
      if (EFI_ERROR(Status)) {
        PutError(Result, Status);
      } else {
        // TextSize counts the terminator: a three-character string gives 8 bytes and prints 6. The
        // test keeps the unsigned subtraction from wrapping.
        ResultPutBytes(Result, Text, TextSize >= sizeof(CHAR16) ? TextSize - sizeof(CHAR16) : 0);
      }
    }
    if (Separator == 0) break;
    Code = End + 1;
  }
}
