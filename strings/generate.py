#!/usr/bin/env python3
"""Builds the driver's HII string package arrays from the string table.

The table (Strings.txt) holds one line per string: package, string ID,
language and the text between double quotes. For each package this script
builds a package array: a UINT32 total length in bytes (the four bytes
included), then one HII string package per language, in the order en-US,
fr-FR, zh-TW, es-ES, zh-CN; and each package's ready-made package list
(NAMEList): the list header with the GUID that StringPackages.h gives the
package (NAMEGuid), the same string packages and the end package, as the HII
database takes it, so that registering it builds and copies nothing. Each
string package has a 52-byte header
(HdrSize and StringInfoOffset 52, a zero LanguageWindow, LanguageName 1, the
language code), one UCS-2 string block per string in ascending ID order, a
SKIP2 block over each run of IDs the language lacks, and an END block. In the
Chinese packages every run of Chinese characters is framed by the wide-glyph
control 0xFFF1 and the narrow-glyph control 0xFFF0.

    generate.py --table Strings.txt --header StringPackages.h --output StringPackages.cpp

Standard library only; the QEMU harness imports read_table and
package_texts to know what the packages hold.
"""

import argparse
import re
import struct
import sys

PACKAGES = ("BootLibStrings", "UtilityLibStrings")
LANGUAGES = ("en-US", "fr-FR", "zh-TW", "es-ES", "zh-CN")
WIDE_LANGUAGES = ("zh-TW", "zh-CN")

HII_PACKAGE_STRINGS = 0x04
HII_PACKAGE_END = 0xDF
SIBT_END = 0x00
SIBT_STRING_UCS2 = 0x14
SIBT_SKIP2 = 0x21
NARROW_GLYPH = 0xFFF0
WIDE_GLYPH = 0xFFF1
HEADER_FIXED_SIZE = 46  # package header, HdrSize, StringInfoOffset, window, name

LINE = re.compile(r'^(\S+)\s+(\d+)\s+(\S+)\s+"((?:[^"\\]|\\["\\])*)"\s*$')


class TableError(Exception):
    pass


class Entry:
    def __init__(self, package, string_id, language, text, line):
        self.package = package
        self.string_id = string_id
        self.language = language
        self.text = text
        self.line = line


def read_table(path):
    """The table's entries in file order; TableError names a bad line."""
    entries = []
    seen = set()
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, start=1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            match = LINE.match(line)
            if not match:
                raise TableError(f"{path}:{number}: not 'package id language \"text\"'")
            package, string_id, language, quoted = match.groups()
            string_id = int(string_id)
            text = re.sub(r'\\(["\\])', r"\1", quoted)
            where = f"{path}:{number}"
            if package not in PACKAGES:
                raise TableError(f"{where}: unknown package {package}")
            if language not in LANGUAGES:
                raise TableError(f"{where}: unknown language {language}")
            if not 1 <= string_id <= 0xFFFF:
                raise TableError(f"{where}: string ID {string_id} out of range")
            if (package, string_id, language) in seen:
                raise TableError(f"{where}: {package} {string_id} {language} given twice")
            for char in text:
                code = ord(char)
                if code > 0xFFFF or code < 0x20 or 0xD800 <= code <= 0xDFFF or code >= 0xFFF0:
                    raise TableError(f"{where}: character U+{code:04X} has no place in a UCS-2 text")
            seen.add((package, string_id, language))
            entries.append(Entry(package, string_id, language, text, number))
    for package in PACKAGES:
        for language in LANGUAGES:
            ids = [e.string_id for e in entries if e.package == package and e.language == language]
            if ids and 1 not in ids:
                raise TableError(f"{path}: {package} {language} lacks string 1, the language's name")
    return entries


def is_chinese(char):
    """Characters drawn as wide glyphs: CJK ideographs and the full-width
    punctuation written with them."""
    code = ord(char)
    return (0x2E80 <= code <= 0x2FDF or 0x3000 <= code <= 0x303F or 0x3400 <= code <= 0x4DBF
            or 0x4E00 <= code <= 0x9FFF or 0xF900 <= code <= 0xFAFF or 0xFE30 <= code <= 0xFE4F
            or 0xFF00 <= code <= 0xFF60 or 0xFFE0 <= code <= 0xFFE6)


def stored_text(text, language):
    """The UCS-2 code units of a text as the package stores it."""
    units = []
    wide = False
    for char in text:
        chinese = language in WIDE_LANGUAGES and is_chinese(char)
        if chinese and not wide:
            units.append(WIDE_GLYPH)
        elif wide and not chinese:
            units.append(NARROW_GLYPH)
        wide = chinese
        units.append(ord(char))
    if wide:
        units.append(NARROW_GLYPH)
    return units


def package_texts(entries, package):
    """{language: {string ID: text}} of one package, languages in package order."""
    texts = {}
    for language in LANGUAGES:
        strings = {e.string_id: e.text for e in entries if e.package == package and e.language == language}
        if strings:
            texts[language] = strings
    return texts


def string_package(language, strings):
    blocks = bytearray()
    next_id = 1
    for string_id in sorted(strings):
        gap = string_id - next_id
        while gap > 0:
            count = min(gap, 0xFFFF)
            blocks += struct.pack("<BH", SIBT_SKIP2, count)
            gap -= count
        blocks.append(SIBT_STRING_UCS2)
        for unit in stored_text(strings[string_id], language) + [0]:
            blocks += struct.pack("<H", unit)
        next_id = string_id + 1
    blocks.append(SIBT_END)
    code = language.encode("ascii") + b"\0"
    header_size = HEADER_FIXED_SIZE + len(code)
    length = header_size + len(blocks)
    if length > 0xFFFFFF:
        raise TableError(f"the {language} package is {length} bytes, more than a package can hold")
    header = struct.pack("<I", length | (HII_PACKAGE_STRINGS << 24))
    header += struct.pack("<II", header_size, header_size)
    header += bytes(32)  # LanguageWindow
    header += struct.pack("<H", 1)  # LanguageName: string 1
    return header + code + bytes(blocks)


def package_array(entries, package):
    body = b"".join(string_package(language, strings) for language, strings in package_texts(entries, package).items())
    return struct.pack("<I", 4 + len(body)) + body


GUID = re.compile(r"inline constexpr EFI_GUID (\w+)Guid = \{\s*(0x[0-9A-Fa-f]+), (0x[0-9A-Fa-f]+), (0x[0-9A-Fa-f]+),\s*"
                  r"\{((?:0x[0-9A-Fa-f]+, ){7}0x[0-9A-Fa-f]+)\}\};")


def read_guids(path):
    """{package: the 16 bytes of its list GUID} from the header's NAMEGuid constants."""
    with open(path, encoding="utf-8") as header:
        text = header.read()
    guids = {}
    for match in GUID.finditer(text):
        name, data1, data2, data3, rest = match.groups()
        tail = bytes(int(byte, 16) for byte in rest.split(", "))
        guids[name] = struct.pack("<IHH", int(data1, 16), int(data2, 16), int(data3, 16)) + tail
    for package in PACKAGES:
        if package not in guids:
            raise TableError(f"{path}: no {package}Guid")
    return guids


def package_list(array, guid):
    """The package list of one array: header (GUID, total length), the array's
    packages, the end package."""
    body = array[4:] + struct.pack("<I", 4 | (HII_PACKAGE_END << 24))
    return guid + struct.pack("<I", 20 + len(body)) + body


def cpp_array(name, data, align=4):
    rows = []
    for start in range(0, len(data), 16):
        rows.append("    " + ", ".join(f"0x{b:02X}" for b in data[start:start + 16]) + ",")
    return (f"alignas({align}) extern const UINT8 {name}[{len(data)}] = {{\n" + "\n".join(rows) + "\n};\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        entries = read_table(args.table)
        arrays = [(package, package_array(entries, package)) for package in PACKAGES]
        guids = read_guids(args.header)
    except TableError as error:
        print(f"generate.py: {error}", file=sys.stderr)
        return 1
    source = ["// Generated by strings/generate.py from strings/Strings.txt at build time. Do not edit:",
              "// change the table instead.",
              '#include "strings/StringPackages.h"', ""]
    for package, data in arrays:
        source.append(cpp_array(package, data))
        source.append(cpp_array(package + "List", package_list(data, guids[package]), align=8))
    with open(args.output, "w", encoding="utf-8") as out:
        out.write("\n".join(source))
    return 0


if __name__ == "__main__":
    sys.exit(main())
