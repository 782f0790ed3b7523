#include "vmtest/launcher/StoryConfig.h"

namespace {

// Cuts the name to Capacity - 1 characters and always ends it; Capacity must be at least 1. The
// cast through UINT8 keeps a byte such as 0xE9 as 0x00E9 where a signed CHAR8 would otherwise
// widen to 0xFFE9.
void SetName(CHAR16 *Name, UINTN Capacity, const CHAR8 *Text, UINTN Length) {
  UINTN Count = Length < Capacity - 1 ? Length : Capacity - 1;
  for (UINTN Index = 0; Index < Count; Index++) Name[Index] = (CHAR16)(UINT8)Text[Index];
  Name[Count] = 0;
}

// Matches the whole text, not a prefix: "on" against "one" passes the loop but fails at the end,
// where Word still has an "e". Word's own terminator stops the loop when Text is longer.
BOOLEAN Equals(const CHAR8 *Text, UINTN Length, const CHAR8 *Word) {
  UINTN Index = 0;
  for (; Index < Length; Index++) {
    if (Word[Index] == 0 || Word[Index] != Text[Index]) return FALSE;
  }
  return Word[Index] == 0;
}

// Decimal or 0x-prefixed hexadecimal; FALSE for anything else.
BOOLEAN ParseNumber(const CHAR8 *Text, UINTN Length, UINT64 *Value) {
  UINT64 Result = 0;
  UINTN Base = 10;
  UINTN Index = 0;
  // Needs at least one character after the prefix. A bare "0x" is therefore read as decimal and
  // refused at the "x".
  if (Length > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Index = 2;
  }
  // True only for an empty text, which would otherwise pass as 0.
  if (Index == Length) return FALSE;
  for (; Index < Length; Index++) {
    CHAR8 C = Text[Index];
    UINT64 Digit;
    if (C >= '0' && C <= '9') {
      Digit = (UINT64)(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = (UINT64)(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = (UINT64)(C - 'A' + 10);
    } else {
      return FALSE;
    }
    // For "0x1F" the result goes from 1 to 1 * 16 + 15 = 31. The caller's Value is written only
    // after the last character has passed.
    Result = Result * Base + Digit;
  }
  *Value = Result;
  return TRUE;
}

// Answers 16 for a character that is no hexadecimal digit, which the callers catch by testing for
// more than 15.
UINTN HexValue(CHAR8 C) {
  if (C >= '0' && C <= '9') return (UINTN)(C - '0');
  if (C >= 'a' && C <= 'f') return (UINTN)(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return (UINTN)(C - 'A' + 10);
  return 16;
}

// Pairs of hexadecimal digits into Data; FALSE for an odd count, another
// character or more than Capacity bytes.
BOOLEAN ParseBytes(const CHAR8 *Text, UINTN Length, UINT8 *Data, UINTN Capacity, UINTN *Size) {
  // An even length guarantees that each first digit has a second one to read, and the capacity
  // test comes before the first write. An empty text passes and gives a Size of 0.
  if (Length % 2 != 0 || Length / 2 > Capacity) return FALSE;
  for (UINTN Index = 0; Index < Length; Index += 2) {
    UINTN High = HexValue(Text[Index]), Low = HexValue(Text[Index + 1]);
    if (High > 15 || Low > 15) return FALSE;
    Data[Index / 2] = (UINT8)(High * 16 + Low);
  }
  *Size = Length / 2;
  return TRUE;
}

// 8-4-4-4-12 hexadecimal digits.
BOOLEAN ParseGuid(const CHAR8 *Text, UINTN Length, EFI_GUID *Guid) {
  // The length is tested first, so the four fixed dash positions can be read.
  if (Length != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') return FALSE;
  UINT8 Digits[16];
  UINTN Count = 0;
  for (UINTN Index = 0; Index < 36;) {
    if (Text[Index] == '-') {
      Index++;
      continue;
    }
    if (Count == 16) return FALSE;
    UINTN High = HexValue(Text[Index]), Low = HexValue(Text[Index + 1]);
    if (High > 15 || Low > 15) return FALSE;
    Digits[Count++] = (UINT8)(High * 16 + Low);
    Index += 2;
  }
  // Extra dashes in place of digits leave fewer than 16 bytes, which is refused here.
  if (Count != 16) return FALSE;
  // The first three groups are read with the most significant byte first, so "12345678" becomes
  // Data1 0x12345678. The last two groups go into Data4 byte by byte in the order written.
  Guid->Data1 = (UINT32)Digits[0] << 24 | (UINT32)Digits[1] << 16 | (UINT32)Digits[2] << 8 | Digits[3];
  Guid->Data2 = (UINT16)(Digits[4] << 8 | Digits[5]);
  Guid->Data3 = (UINT16)(Digits[6] << 8 | Digits[7]);
  for (UINTN Index = 0; Index < 8; Index++) Guid->Data4[Index] = Digits[8 + Index];
  return TRUE;
}

// The comma-separated parts of Value; answers how many (at most Capacity).
UINTN SplitCommas(const CHAR8 *Value, UINTN Length, const CHAR8 **Parts, UINTN *Lengths, UINTN Capacity) {
  UINTN Count = 0, Start = 0;
  // Index runs up to Length itself, so the end of the text closes the last part like a comma. "a,"
  // gives two parts, the second one empty, and an empty text gives one empty part.
  for (UINTN Index = 0; Index <= Length; Index++) {
    if (Index < Length && Value[Index] != ',') continue;
    // Too many parts answer Capacity + 1, so that callers can tell this from an exact fit and
    // refuse the line.
    if (Count == Capacity) return Capacity + 1;
    Parts[Count] = Value + Start;
    Lengths[Count] = Index - Start;
    Count++;
    Start = Index + 1;
  }
  return Count;
}

// Takes GUID,NUMBER,KIND,VALUE with an optional "ro" at the end. Token is filled along the way and
// may be half written on FALSE; ApplyLine counts the slot only on TRUE, so the next "pcd" line
// reuses it.
BOOLEAN ParseToken(const CHAR8 *Value, UINTN Length, ServedToken *Token) {
  const CHAR8 *Parts[5];
  UINTN Lengths[5];
  UINTN Count = SplitCommas(Value, Length, Parts, Lengths, 5);
  if (Count < 4 || Count > 5) return FALSE;
  UINT64 Number = 0;
  // Number 0 is refused; the stage uses it to mean that there is no token.
  if (!ParseGuid(Parts[0], Lengths[0], &Token->Space) || !ParseNumber(Parts[1], Lengths[1], &Number) || Number == 0) {
    return FALSE;
  }
  Token->Number = (UINTN)Number;
  Token->ReadOnly = Count == 5 && Equals(Parts[4], Lengths[4], "ro");
  // A fifth part that is not exactly "ro" spoils the line instead of quietly giving a writable
  // token.
  if (Count == 5 && !Token->ReadOnly) return FALSE;
  if (Equals(Parts[2], Lengths[2], "u32")) {
    Token->Kind = ServedUint32;
    return ParseNumber(Parts[3], Lengths[3], &Token->Value) && Token->Value <= 0xFFFFFFFFULL;
  }
  if (Equals(Parts[2], Lengths[2], "u64")) {
    Token->Kind = ServedUint64;
    return ParseNumber(Parts[3], Lengths[3], &Token->Value);
  }
  if (Equals(Parts[2], Lengths[2], "ptr")) {
    Token->Kind = ServedPointer;
    return ParseBytes(Parts[3], Lengths[3], Token->Bytes, ServedPointerCapacity, &Token->Size);
  }
  return FALSE;
}

// Three texts separated by '|', each shorter than its buffer.
BOOLEAN ParseVersionTexts(const CHAR8 *Value, UINTN Length, CHAR8 Texts[3][40]) {
  // The caller must empty the three texts first, because an empty part writes nothing, not even
  // its terminator. "B 1||C 3" is accepted and leaves the middle text as it came.
  UINTN Part = 0, Used = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Value[Index] == '|') {
      if (++Part == 3) return FALSE;
      Used = 0;
      continue;
    }
    // Refuses the character that would take the terminator's place, so a text holds up to 39
    // characters in its 40 bytes.
    if (Used + 1 == sizeof(Texts[Part])) return FALSE;
    Texts[Part][Used++] = Value[Index];
    Texts[Part][Used] = 0;
  }
  return Part == 2;
}

// Accepts a GUID alone or followed by "noenum"; another second word is refused, not ignored.
BOOLEAN ParseSpace(const CHAR8 *Value, UINTN Length, ServedSpace *Space) {
  const CHAR8 *Parts[2];
  UINTN Lengths[2];
  UINTN Count = SplitCommas(Value, Length, Parts, Lengths, 2);
  if (Count < 1 || Count > 2 || !ParseGuid(Parts[0], Lengths[0], &Space->Space)) return FALSE;
  Space->RefusesEnumeration = Count == 2 && Equals(Parts[1], Lengths[1], "noenum");
  return Count == 1 || Space->RefusesEnumeration;
}

void ApplyLine(StoryConfig *Config, const CHAR8 *Line, UINTN Length) {
  UINTN Equal = 0;
  while (Equal < Length && Line[Equal] != '=') Equal++;
  if (Length == 0) return;
  if (Equal == Length) {
    Config->UnknownKeys++;
    return;
  }
  const CHAR8 *Key = Line;
  UINTN KeyLength = Equal;
  const CHAR8 *Value = Line + Equal + 1;
  UINTN ValueLength = Length - Equal - 1;
  UINT64 Number = 0;
  if (Equals(Key, KeyLength, "mode")) {
    Config->ProbeOnly = Equals(Value, ValueLength, "probe");
    Config->PcdProbe = Equals(Value, ValueLength, "pcdprobe");
    Config->LookOnly = Equals(Value, ValueLength, "look");
  } else if (Equals(Key, KeyLength, "configdb")) {
    if (Equals(Value, ValueLength, "firmware") || Equals(Value, ValueLength, "stage")) {
      Config->FirmwareConfigDb = Equals(Value, ValueLength, "firmware");
    } else {
      Config->UnknownKeys++;
    }
  } else if (Equals(Key, KeyLength, "driver")) {
    SetName(Config->DriverName, 32, Value, Equals(Value, ValueLength, "none") ? 0 : ValueLength);
  } else if (Equals(Key, KeyLength, "baseline")) {
    SetName(Config->BaselineName, 32, Value, Equals(Value, ValueLength, "none") ? 0 : ValueLength);
  } else if (Equals(Key, KeyLength, "policy")) {
    if (Equals(Value, ValueLength, "none")) {
      Config->PolicyHobPresent = FALSE;
    } else if (ParseNumber(Value, ValueLength, &Number) && Number <= 0xFF) {
      Config->PolicyHobPresent = TRUE;
      Config->PolicyByte = (UINT8)Number;
    } else {
      Config->UnknownKeys++;
    }
  } else if (Equals(Key, KeyLength, "channel")) {
    Config->ChannelInstalled = !Equals(Value, ValueLength, "off");
    Config->ChannelForward = Equals(Value, ValueLength, "tap");
  } else if (Equals(Key, KeyLength, "status") && ParseNumber(Value, ValueLength, &Number) && Number <= 0xFFFFFFFFULL) {
    Config->ChannelStatusWord = (UINT32)Number;
  } else if (Equals(Key, KeyLength, "plant") &&
             ParseBytes(Value, ValueLength, Config->PlantData, sizeof(Config->PlantData), &Config->PlantSize)) {
    Config->PlantRecord = TRUE;
  } else if (Equals(Key, KeyLength, "plantattr") && ParseNumber(Value, ValueLength, &Number) &&
             Number <= 0xFFFFFFFFULL) {
    Config->PlantAttributes = (UINT32)Number;
  } else if (Equals(Key, KeyLength, "tsctable") && ParseNumber(Value, ValueLength, &Number)) {
    Config->TscTablePresent = TRUE;
    Config->TscTableValue = Number;
  } else if (Equals(Key, KeyLength, "profile")) {
    Config->ProfileRead = Equals(Value, ValueLength, "on");
  } else if (Equals(Key, KeyLength, "pcd") && Config->TokenCount < ServedTokenCapacity &&
             ParseToken(Value, ValueLength, &Config->Tokens[Config->TokenCount])) {
    Config->TokenCount++;
  } else if (Equals(Key, KeyLength, "version")) {
    for (UINTN Index = 0; Index < 3; Index++) Config->VersionTexts[Index][0] = 0;
    Config->VersionRegion = ParseVersionTexts(Value, ValueLength, Config->VersionTexts);
    if (!Config->VersionRegion) Config->UnknownKeys++;
  } else if (Equals(Key, KeyLength, "versionhash") &&
             (Equals(Value, ValueLength, "good") || Equals(Value, ValueLength, "bad"))) {
    Config->VersionHashBroken = Equals(Value, ValueLength, "bad");
  } else if (Equals(Key, KeyLength, "pcdspace") && Config->SpaceCount < ServedSpaceCapacity &&
             ParseSpace(Value, ValueLength, &Config->Spaces[Config->SpaceCount])) {
    Config->SpaceCount++;
  } else if (Equals(Key, KeyLength, "bootscript") &&
             (Equals(Value, ValueLength, "on") || Equals(Value, ValueLength, "off"))) {
    Config->BootScriptProbe = Equals(Value, ValueLength, "on");
  } else if (Equals(Key, KeyLength, "debugcodehob") &&
             (Equals(Value, ValueLength, "on") || Equals(Value, ValueLength, "off"))) {
    Config->DebugCodeHob = Equals(Value, ValueLength, "on");
  } else if (Equals(Key, KeyLength, "spiflash") &&
             ParseBytes(Value, ValueLength, Config->JedecId, sizeof(Config->JedecId), &Config->JedecIdSize)) {
    Config->SpiFlash = TRUE;
  } else if (Equals(Key, KeyLength, "sfdp") &&
             ParseBytes(Value, ValueLength, Config->Sfdp, sizeof(Config->Sfdp), &Config->SfdpSize)) {
  } else if (Equals(Key, KeyLength, "kcs") && Config->KcsRequestCount < 4 &&
             ParseBytes(Value, ValueLength, Config->KcsRequests[Config->KcsRequestCount],
                        sizeof(Config->KcsRequests[0]), &Config->KcsRequestSizes[Config->KcsRequestCount]) &&
             Config->KcsRequestSizes[Config->KcsRequestCount] >= 2) {
    Config->KcsRequestCount++;
  } else if (Equals(Key, KeyLength, "chansend") && ParseBytes(Value, ValueLength, Config->ChannelSend,
                                                              sizeof(Config->ChannelSend), &Config->ChannelSendSize)) {
  } else {
    Config->UnknownKeys++;
  }
}

}  // namespace

void StoryConfigDefaults(StoryConfig *Config) {
  Config->ProbeOnly = FALSE;
  Config->PcdProbe = FALSE;
  Config->LookOnly = FALSE;
  SetName(Config->DriverName, 32, "DRIVER.EFI", 10);
  SetName(Config->BaselineName, 32, "BASELINE.EFI", 12);
  Config->PolicyHobPresent = TRUE;
  Config->PolicyByte = 1;
  Config->ChannelInstalled = TRUE;
  Config->ChannelForward = FALSE;
  Config->ChannelStatusWord = 0;
  Config->PlantRecord = FALSE;
  Config->PlantAttributes = 7;
  Config->PlantSize = 0;
  Config->TscTablePresent = FALSE;
  Config->TscTableValue = 0;
  Config->ProfileRead = FALSE;
  Config->FirmwareConfigDb = FALSE;
  Config->TokenCount = 0;
  Config->SpaceCount = 0;
  Config->BootScriptProbe = FALSE;
  Config->VersionRegion = FALSE;
  for (UINTN Index = 0; Index < 3; Index++) Config->VersionTexts[Index][0] = 0;
  Config->VersionHashBroken = FALSE;
  Config->DebugCodeHob = FALSE;
  Config->SpiFlash = FALSE;
  Config->JedecIdSize = 0;
  Config->SfdpSize = 0;
  Config->KcsRequestCount = 0;
  Config->ChannelSendSize = 0;
  Config->UnknownKeys = 0;
}

void StoryConfigParse(StoryConfig *Config, const CHAR8 *Text, UINTN Length) {
  UINTN Start = 0;
  while (Start < Length) {
    UINTN End = Start;
    while (End < Length && Text[End] != '\n') End++;
    UINTN LineEnd = End;
    while (LineEnd > Start && (Text[LineEnd - 1] == '\r' || Text[LineEnd - 1] == ' ')) LineEnd--;
    // Only the end of the line was trimmed, so CRLF text works, but a leading space stays part of
    // the key and makes it unknown.
    ApplyLine(Config, Text + Start, LineEnd - Start);
    // Steps over the newline. When the last line has none, Start becomes Length + 1 and the loop
    // ends.
    Start = End + 1;
  }
}
