#!/usr/bin/env python3
"""Tests of the firmware file and volume writer and checker (fv.py), on the
built driver files and on corrupted copies of them, and of Debian's
UEFIExtract's view of the same files.

  fv_test.py --file build/host/BootDeviceAlertDxe.ffs [--file ...] --guid FILE-GUID --depex TERM...
"""

import argparse
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fv  # noqa: E402

ARGS = None  # filled by main()

GUID_A = "11111111-2222-3333-4444-555555555555"
GUID_B = "66666666-7777-8888-9999-AAAAAAAAAAAA"
GUID_C = "0FD96974-23AA-4CDC-B9CB-98D17750322A"


def refix(data, data_checksum=True):
    """The file with its header checksum (and its data checksum) computed
    again, so that only the fault a test put in remains."""
    out = bytearray(data)
    out[16] = 0
    out[17] = 0
    state = out[23]
    out[23] = 0
    out[16] = fv.checksum8(out[0:24])
    out[23] = state
    if not data_checksum:
        out[17] = data[17]
    elif out[19] & fv.FFS_ATTRIB_CHECKSUM:
        out[17] = fv.checksum8(out[24:])
    else:
        out[17] = fv.FFS_FIXED_CHECKSUM
    return bytes(out)


def first_section(data, section_type):
    parsed, _ = fv.parse_file(data)
    for item in parsed.sections:
        if item.type == section_type:
            return fv.FILE_HEADER_SIZE + item.offset
    raise AssertionError(f"no section of type {section_type:#x}")


def set_byte(offset, value, fix=True):
    def mutate(data):
        out = bytearray(data)
        out[offset(data) if callable(offset) else offset] = value
        if fix == "header":
            return refix(out, data_checksum=False)
        return refix(out) if fix else bytes(out)
    return mutate


def flip_byte(offset):
    """A stored byte made wrong whatever it was (a fixed value can be what a
    checksum of the image happens to be), checksums left as they are."""
    def mutate(data):
        out = bytearray(data)
        out[offset] ^= 0xFF
        return bytes(out)
    return mutate


def set_size(delta):
    def mutate(data):
        out = bytearray(data)
        out[20:23] = (len(data) + delta).to_bytes(3, "little")
        return refix(out)
    return mutate


def section_size(section_type, delta):
    def mutate(data):
        out = bytearray(data)
        at = first_section(data, section_type)
        word, = struct.unpack_from("<I", out, at)
        struct.pack_into("<I", out, at, (word & 0xFF000000) | ((word & 0xFFFFFF) + delta))
        return refix(out)
    return mutate


def replace_depex(terms_bytes):
    """A driver file built around other dependency expression bytes."""
    def mutate(data):
        parsed, _ = fv.parse_file(data)
        pe = parsed.section_list(fv.SECTION_PE32)[0].body
        return fv.driver_file(parsed.name, pe, terms_bytes, parsed.ui_name)
    return mutate


# Corruptions of a shipped driver file, each with the words of the problem the
# checker must report for it.
CORRUPTIONS = [
    ("header checksum byte", flip_byte(16), "header checksum"),
    ("a name byte, checksums left", set_byte(3, 0x5A, fix=False), "header checksum"),
    ("a PE byte, checksums left", set_byte(lambda d: first_section(d, fv.SECTION_PE32) + 0x200, 0x77, fix=False),
     "data checksum"),
    ("data checksum byte", flip_byte(17), "data checksum"),
    ("State written without the erase polarity (0x07)", set_byte(23, 0x07, fix=False), "State byte"),
    ("State: header valid, data not (0xFC)", set_byte(23, 0xFC, fix=False), "State byte"),
    ("State: marked deleted (0xE8)", set_byte(23, 0xE8, fix=False), "State byte"),
    ("size field 8 bytes too large", set_size(8), "runs outside"),
    ("size field 8 bytes short", set_size(-8), "buffer holds"),
    ("file type APPLICATION", set_byte(18, fv.FILETYPE_APPLICATION), "not DRIVER"),
    ("checksum attribute cleared, data still summed", set_byte(19, 0x00, fix="header"), "must be 0xaa"),
    ("DXE_DEPEX section size past the file", section_size(fv.SECTION_DXE_DEPEX, 0x10000), "outside"),
    ("DXE_DEPEX section 2 bytes short: PE32 unaligned", section_size(fv.SECTION_DXE_DEPEX, -2), "depex"),
    ("PE32 section turned RAW", set_byte(lambda d: first_section(d, fv.SECTION_PE32) + 3, fv.SECTION_RAW),
     "0 PE32 sections"),
    ("unknown section type", set_byte(lambda d: first_section(d, fv.SECTION_USER_INTERFACE) + 3, 0x7E),
     "unknown type"),
    ("UI string without its terminator",
     set_byte(lambda d: len(d) - 2, 0x41), "NUL-terminated"),
    ("PE32 without its MZ header", set_byte(lambda d: first_section(d, fv.SECTION_PE32) + 4 + 1, 0x58),
     "MZ header"),
    ("PE machine i386", set_byte(lambda d: first_section(d, fv.SECTION_PE32) + 4 + pe_offset(d) + 4, 0x4C),
     "not x86-64"),
    ("depex opcode unknown", replace_depex(bytes([0x02]) + bytes(16) + bytes([0x0C, 0x08])), "unknown opcode"),
    ("depex without END", replace_depex(bytes([0x02]) + bytes(16)), "no END"),
]


def pe_offset(data):
    at = first_section(data, fv.SECTION_PE32) + 4
    return struct.unpack_from("<I", data, at + 0x3C)[0]


# Dependency expressions: the terms, and a word of the problem expected (None: valid).
DEPEX_CASES = [
    ([("PUSH", GUID_A)], None),
    ([("PUSH", GUID_A), ("PUSH", GUID_B), "AND", ("PUSH", GUID_C), "OR", "NOT"], None),
    (["TRUE"], None),
    (["SOR", ("PUSH", GUID_A)], None),
    ([("BEFORE", GUID_A)], None),
    ([("AFTER", GUID_B)], None),
    ([("PUSH", GUID_A), "AND"], "needs two operands"),
    (["NOT"], "needs an operand"),
    ([("PUSH", GUID_A), ("PUSH", GUID_B)], "values left on the stack"),
    ([("BEFORE", GUID_A), ("PUSH", GUID_B), "AND"], "must stand alone"),
    ([("PUSH", GUID_A), "SOR"], "SOR may only be the first"),
    ([], "no value"),
]


class DriverFiles(unittest.TestCase):
    def test_built_files_pass_every_check(self):
        for path in ARGS.file:
            with self.subTest(file=path):
                data = Path(path).read_bytes()
                parsed, problems = fv.check_driver_file(data)
                self.assertEqual(problems, [])
                self.assertEqual(parsed.name, ARGS.guid.upper())
                self.assertEqual(parsed.type, fv.FILETYPE_DRIVER)
                self.assertEqual(parsed.state, 0xF8)
                self.assertTrue(parsed.attributes & fv.FFS_ATTRIB_CHECKSUM)
                self.assertEqual([item.type for item in parsed.sections],
                                 [fv.SECTION_DXE_DEPEX, fv.SECTION_PE32, fv.SECTION_USER_INTERFACE])
                terms, depex_problems = fv.parse_depex(parsed.sections[0].body)
                self.assertEqual(depex_problems, [])
                expected = [(word.split(":")[0], word.split(":")[1].upper()) if ":" in word else word
                            for word in ARGS.depex]
                self.assertEqual(terms, expected)
                self.assertEqual(parsed.ui_name, ARGS.name)
                pe_path = Path(path).with_suffix(".efi")
                self.assertEqual(parsed.sections[1].body, pe_path.read_bytes(), "PE32 section holds the image")

    def test_each_corruption_is_refused(self):
        data = Path(ARGS.file[0]).read_bytes()
        for what, mutate, words in CORRUPTIONS:
            with self.subTest(corruption=what):
                damaged = mutate(data)
                self.assertNotEqual(damaged, data)
                _, problems = fv.check_driver_file(damaged)
                self.assertTrue(any(words in problem for problem in problems), f"{words!r} not in {problems}")

    def test_depex_round_trip_and_faults(self):
        for terms, fault in DEPEX_CASES:
            with self.subTest(terms=terms):
                parsed, problems = fv.parse_depex(fv.depex(terms))
                if fault is None:
                    self.assertEqual(problems, [])
                    self.assertEqual(parsed, terms)
                else:
                    self.assertTrue(any(fault in problem for problem in problems), f"{fault!r} not in {problems}")

    def test_depex_bytes_after_end_and_cut_guid(self):
        self.assertIn("1 bytes after END", fv.parse_depex(fv.depex(["TRUE"]) + b"\x08")[1][0])
        self.assertIn("cut off", fv.parse_depex(bytes([fv.DEPEX_PUSH]) + bytes(7))[1][0])

    def test_checksums_and_state_as_the_format_defines(self):
        data = fv.ffs_file(GUID_A, fv.FILETYPE_DRIVER, b"\x01\x02\x03\x04")
        self.assertEqual(data[23], 0xF8)
        self.assertEqual(sum(data[0:16]) + data[16] + sum(data[18:23]) & 0xFF, 0)
        self.assertEqual((sum(data[24:]) + data[17]) & 0xFF, 0)
        plain = fv.ffs_file(GUID_A, fv.FILETYPE_RAW, b"\x01", erase_polarity=0, attributes=0)
        self.assertEqual((plain[17], plain[23]), (0xAA, 0x07))
        self.assertEqual(fv.parse_file(plain, 0, erase_polarity=0)[1], [])
        self.assertIn("State byte", fv.parse_file(plain, 0, erase_polarity=1)[1][0])


class Volumes(unittest.TestCase):
    def setUp(self):
        self.driver = Path(ARGS.file[0]).read_bytes()
        self.other = fv.ffs_file(GUID_B, fv.FILETYPE_FREEFORM, fv.section(fv.SECTION_RAW, b"raw bytes"))

    def test_files_written_in_order_on_8_byte_boundaries(self):
        volume = fv.volume([self.other, self.driver], 0x10000, GUID_A)
        parsed, problems = fv.parse_volume(volume)
        self.assertEqual(problems, [])
        self.assertEqual(parsed.name, GUID_A)
        self.assertEqual([item.name for item in parsed.files], [GUID_B, ARGS.guid.upper()])
        self.assertTrue(all(item.offset % 8 == 0 for item in parsed.files))
        self.assertEqual(volume[parsed.files[1].offset:parsed.files[1].offset + len(self.driver)], self.driver)

    def test_declared_data_alignment_is_met_with_a_pad_file(self):
        aligned = fv.ffs_file(GUID_C, fv.FILETYPE_FREEFORM, fv.section(fv.SECTION_RAW, bytes(40)),
                              attributes=fv.FFS_ATTRIB_CHECKSUM | fv.data_alignment_attributes(4096))
        volume = fv.volume([self.other, aligned], 0x10000, GUID_A)
        parsed, problems = fv.parse_volume(volume)
        self.assertEqual(problems, [])
        self.assertEqual([item.type for item in parsed.files], [fv.FILETYPE_FREEFORM, fv.FILETYPE_PAD,
                                                                 fv.FILETYPE_FREEFORM])
        self.assertEqual((parsed.files[2].offset + fv.FILE_HEADER_SIZE) % 4096, 0)

    def test_volume_faults_are_found(self):
        good = fv.volume([self.driver, self.other], 0x10000, GUID_A)
        parsed, _ = fv.parse_volume(good)
        second = parsed.files[1].offset

        def unaligned(data):
            out = bytearray(data)
            out[second:second + len(self.other)] = b"\xFF" * len(self.other)
            out[second + 4:second + 4 + len(self.other)] = self.other
            return out

        def dirty_free_space(data):
            out = bytearray(data)
            out[-100] = 0x00
            return out

        def header_checksum(data):
            out = bytearray(data)
            out[50] ^= 1
            return out

        def second_copy(data):
            out = bytearray(data)
            out[second:second + 16] = fv.guid_bytes(ARGS.guid)
            return refix_at(out, second, len(self.other))

        def block_map(data):
            out = bytearray(data)
            struct.pack_into("<I", out, 56, 8)  # 8 blocks of 4 KiB for a 64 KiB volume
            struct.pack_into("<H", out, 50, 0)
            struct.pack_into("<H", out, 50, fv.checksum16(bytes(out[0:72])))
            return out

        for what, mutate, words in [("a file 4 bytes off its boundary", unaligned, "not erased"),
                                    ("a zero byte in the free space", dirty_free_space, "not erased"),
                                    ("volume header checksum", header_checksum, "header checksum"),
                                    ("two files with one name", second_copy, "a second file named"),
                                    ("block map shorter than the volume", block_map, "block map covers")]:
            with self.subTest(fault=what):
                _, problems = fv.parse_volume(bytes(mutate(good)))
                self.assertTrue(any(words in problem for problem in problems), f"{words!r} not in {problems}")

    def test_insertion_refuses_taken_names_damaged_files_and_no_room(self):
        volume = fv.volume([self.driver], 0x10000, GUID_A)
        with self.assertRaisesRegex(ValueError, "already holds"):
            fv.insert_files(volume, [self.driver])
        with self.assertRaisesRegex(ValueError, "does not pass"):
            fv.insert_files(volume, [set_byte(16, 0, fix=False)(self.other)])
        # A volume of whole 4 KiB blocks that is smaller than the file.
        with self.assertRaisesRegex(ValueError, "no room"):
            fv.volume([self.driver], len(self.driver) // 0x1000 * 0x1000 or 0x1000, GUID_A)


def refix_at(buffer, offset, size):
    buffer[offset:offset + size] = refix(bytes(buffer[offset:offset + size]))
    return buffer


def uefiextract(data, name):
    """UEFIExtract's messages and report for `data` (its exit status says nothing)."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / name
        path.write_bytes(data)
        run = subprocess.run(["UEFIExtract", str(path), "report"], capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL)
        report_path = Path(str(path) + ".report.txt")
        report = report_path.read_text() if report_path.exists() else ""
    # A bare volume is no flash image, so UEFIExtract notes that it has no volume top file.
    messages = [line for line in (run.stdout + run.stderr).splitlines()
                if line.strip() and "not a single Volume Top File" not in line]
    return messages, report


class IndependentParser(unittest.TestCase):
    def test_uefiextract_reports_no_error_and_sees_the_driver(self):
        for path in ARGS.file:
            with self.subTest(file=path):
                volume = fv.volume([Path(path).read_bytes()], 0x20000, GUID_A)
                messages, report = uefiextract(volume, "driver.fv")
                self.assertEqual(messages, [])
                rows = [line for line in report.splitlines() if ARGS.guid.upper() in line]
                self.assertEqual(len(rows), 1, report)
                self.assertIn("DXE driver", rows[0])
                self.assertIn(ARGS.name, rows[0])
                for kind in ("DXE dependency section", "PE32 image section", "UI section"):
                    self.assertIn(kind, report)

    def test_uefiextract_flags_what_it_checks(self):
        data = Path(ARGS.file[0]).read_bytes()
        for what, mutate in [("header checksum", flip_byte(16)), ("data checksum", flip_byte(17))]:
            with self.subTest(fault=what):
                messages, _ = uefiextract(fv.volume([], 0x20000, GUID_A)[:0x60] + mutate(data)
                                          + b"\xFF" * (0x20000 - 0x60 - len(data)), "damaged.fv")
                self.assertTrue(any("checksum" in message for message in messages), messages)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", action="append", required=True)
    parser.add_argument("--guid", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--depex", nargs="+", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
