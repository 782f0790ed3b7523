"""What the firmware's HII services must give back of the driver's string
package lists: the expectation is built from the string table with the same
code that builds the packages (strings/generate.py), so the table is the one
source of every text; the layout checks read the exported bytes themselves."""

import importlib.util
import struct
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_source = importlib.util.spec_from_file_location("bda_strings_generate", ROOT / "strings" / "generate.py")
generate = importlib.util.module_from_spec(_source)
_source.loader.exec_module(generate)

EFI_NOT_FOUND = 0x800000000000000E
EFI_INVALID_LANGUAGE = 0x8000000000000020

UTILITY_GUID = "55F53162-7301-48A2-892D-97ECEAD6C8F2"
BOOTLIB_GUID = "3B4D9B23-95AC-44F6-9FCD-0E9594586C72"


def guid_bytes(text):
    parts = text.split("-")
    return (struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16))
            + bytes.fromhex(parts[3] + parts[4]))


def table_texts(package, replaced=None):
    """{language: {id: text}} of the string table, with the (language, id)
    texts of `replaced` put in place of the table's or added (strings that
    start-up sets)."""
    texts = generate.package_texts(generate.read_table(ROOT / "strings" / "Strings.txt"), package)
    for (language, string_id), text in (replaced or {}).items():
        texts[language][string_id] = text
    return texts


def expected_reads(package, last_id, replaced=None):
    """{(language, id): bytes or status} as GetString must answer for IDs 1 to last_id."""
    texts = table_texts(package, replaced)
    everywhere = set().union(*(strings.keys() for strings in texts.values()))
    reads = {}
    for language, strings in texts.items():
        for string_id in range(1, last_id + 1):
            if string_id in strings:
                units = generate.stored_text(strings[string_id], language)
                reads[(language, string_id)] = struct.pack(f"<{len(units)}H", *units)
            else:
                # Held by another language: the string exists but not in this one.
                reads[(language, string_id)] = EFI_INVALID_LANGUAGE if string_id in everywhere else EFI_NOT_FOUND
    return list(texts), reads


def as_exported(package, replaced=None):
    """The package list as the firmware's database exports it: the packages as
    built (with the texts start-up replaced), except that a language whose IDs
    end below the list's highest ID carries one SKIP2 block over the rest
    before its END block (OVMF reserves every ID of the list in every
    language)."""
    texts = table_texts(package, replaced)
    highest = max(max(strings) for strings in texts.values())
    body = b""
    for language, strings in texts.items():
        built = generate.string_package(language, strings)
        gap = highest - max(strings)
        if gap:
            built = built[:-1] + struct.pack("<BH", generate.SIBT_SKIP2, gap) + bytes([generate.SIBT_END])
            header = struct.unpack_from("<I", built, 0)[0]
            built = struct.pack("<I", (header & 0xFF000000) | len(built)) + built[4:]
        body += built
    return body


def check_package_list(checker, result, key, package, guid, last_id, replaced=None):
    """The list is registered once, exported as built, and every string of
    every language reads back as the table has it (`replaced`: texts that
    start-up put in place of the table's, {(language, id): text})."""
    if not checker.equal(result[key], "1", f"{package}: lists registered under {guid}"):
        return
    reported, _, exported = result[f"{key}export"].partition(":")
    exported = bytes.fromhex(exported)
    body = as_exported(package, replaced)
    expected = guid_bytes(guid) + struct.pack("<I", len(body) + 24) + body + bytes([4, 0, 0, 0xDF])
    checker.equal(exported[:16], guid_bytes(guid), f"{package}: exported list GUID")
    checker.check(exported == expected, f"{package}: the firmware holds the packages as built",
                  f"{len(exported)} bytes exported, {len(expected)} expected; ExportPackageLists reported {reported}")

    languages, reads = expected_reads(package, last_id, replaced)
    checker.equal(result[f"{key}lang"], ",".join(languages), f"{package}: GetLanguages")
    seen = {}
    for value in result.all(f"{key}s"):
        language, string_id, text = value.split(":")
        seen[(language, int(string_id))] = int(text[3:], 16) if text.startswith("err") else bytes.fromhex(text)
    for (language, string_id), expected in reads.items():
        what = f"{package}: GetString {language} {string_id}"
        actual = seen.get((language, string_id))
        if isinstance(expected, bytes):
            checker.check(actual == expected, what,
                          f"expected {expected.decode('utf-16-le')!r}, got "
                          + (actual.decode("utf-16-le", "replace") if isinstance(actual, bytes) else repr(actual)))
        else:
            checker.equal(actual, expected, what + " (status)")
    checker.equal(len(seen), len(reads), f"{package}: strings read back")


def check_utility_strings(checker, result):
    check_package_list(checker, result, "hu", "UtilityLibStrings", UTILITY_GUID, 7)


def check_bootlib_strings(checker, result, version_texts=None):
    """BootLibStrings as registered; version_texts maps string IDs 21 to 23 to
    the texts start-up put into them. Without it the table's defaults must
    still be there.

    The driver sets each text in the list's languages in order and stops at
    the first that refuses. OVMF refuses none: its SetString stores an ID
    that a language's package only skips (as it reserves every ID of the list
    in every language), so all five languages take the texts, and the
    exported packages hold them in place of the SKIP2 blocks over 21 to 23."""
    replaced = {(language, string_id): text for string_id, text in (version_texts or {}).items()
                for language in generate.LANGUAGES}
    check_package_list(checker, result, "hb", "BootLibStrings", BOOTLIB_GUID, 40, replaced)
