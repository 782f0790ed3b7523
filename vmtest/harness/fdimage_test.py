#!/usr/bin/env python3
"""Tests of the firmware image tool (fdimage.py) on Debian's OVMF code image:
the files land in the DXE volume in order, the image keeps its size and
passes our own checks and UEFIExtract's, and damaged inputs or images are
refused.

  fdimage_test.py --build-dir build/host
"""

import argparse
import struct
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent.parent / "tools" / "fv"))

import fdimage  # noqa: E402
import fv  # noqa: E402
import fv_test  # noqa: E402
from machine import OVMF_CODE, STANDIN_FILES  # noqa: E402

BUILD = None


def dxe_volume(image):
    volumes, problems = fv.walk(image)
    found = [(volume, data) for _, volume, data in volumes if volume.name == fdimage.DXE_VOLUME_NAME]
    assert len(found) == 1, problems
    return found[0]


def lzma_payload(image):
    outer, _ = fv.parse_volume(image, 0)
    section = fdimage._compressed_file(outer).sections[0]
    data_offset, = struct.unpack_from("<H", section.body, 16)
    return outer, section, section.body[data_offset - section.header_size:]


class FirmwareImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.code = OVMF_CODE.read_bytes()
        cls.files = [(BUILD / name).read_bytes() for name in (STANDIN_FILES[0], "BootDeviceAlertDxe.ffs",
                                                              STANDIN_FILES[1])]
        cls.image = fdimage.build_image(cls.code, cls.files)

    def test_files_in_the_dxe_volume_in_order_and_checks_pass(self):
        self.assertEqual(len(self.image), len(self.code))
        self.assertEqual(self.image[len(self.image) - 0x34000:], self.code[len(self.code) - 0x34000:],
                         "the SEC volume is untouched")
        self.assertEqual(fdimage.check_image(self.image, self.files), [])
        original, _ = dxe_volume(self.code)
        volume, data = dxe_volume(self.image)
        self.assertEqual(volume.length, original.length)
        self.assertEqual([item.name for item in volume.files[:len(original.files)]],
                         [item.name for item in original.files])
        added = volume.files[len(original.files):]
        self.assertEqual([item.name for item in added], [fv.guid_text(data[0:16]) for data in self.files])
        for item, file_data in zip(added, self.files):
            self.assertEqual(item.offset % 8, 0)
            self.assertEqual(data[item.offset:item.offset + item.size], file_data)
        self.assertLess(volume.length + fv.SECTION_HEADER_SIZE, 0xFFFFFF, "below the extended section header")

    def test_lzma_header_holds_the_real_size_and_the_original_properties(self):
        _, _, payload = lzma_payload(self.image)
        _, _, original = lzma_payload(self.code)
        size, = struct.unpack_from("<Q", payload, 5)
        self.assertNotEqual(size, 0xFFFFFFFFFFFFFFFF)
        self.assertEqual(size, len(fv.decompress_lzma(payload)))
        self.assertEqual(payload[0:5], original[0:5])

    def test_uefiextract_reports_no_error_and_lists_the_files(self):
        messages, report = fv_test.uefiextract(self.image, "firmware.fd")
        self.assertEqual(messages, [])
        for data, name in zip(self.files, ("BdaVmStandIn", "BootDeviceAlertDxe", "BdaVmStandInAfter")):
            rows = [line for line in report.splitlines() if fv.guid_text(data[0:16]) in line]
            self.assertEqual(len(rows), 1)
            self.assertIn("DXE driver", rows[0])
            self.assertIn(name, rows[0])

    def test_damaged_or_doubled_files_are_refused(self):
        bad_state = bytearray(self.files[1])
        bad_state[23] = 0x07
        for what, files, words in [("State byte without the erase polarity", [bytes(bad_state)], "State byte"),
                                   ("the same file twice", [self.files[1], self.files[1]], "already holds"),
                                   ("a file larger than the free space",
                                    [fv.ffs_file(fv_test.GUID_A, fv.FILETYPE_FREEFORM,
                                                 fv.section(fv.SECTION_RAW, bytes(0x800000)))], "no room")]:
            with self.subTest(case=what):
                with self.assertRaisesRegex(fdimage.ImageError, words):
                    fdimage.build_image(self.code, files)

    def test_damage_in_a_built_image_is_found(self):
        outer, section, payload = lzma_payload(self.image)
        inner = bytearray(fv.decompress_lzma(payload))
        volume, data = dxe_volume(self.image)
        at = inner.find(data)
        driver = volume.files[-2]
        inner[at + driver.offset + 23] = 0x07  # the driver's State byte, erase polarity ignored
        item = fdimage._compressed_file(outer)
        guided = section.body[0:section.body.index(payload)]
        body = guided + fv.compress_lzma_like(bytes(inner), payload)
        new_file = fv.ffs_file(item.name, item.type, struct.pack("<I", (4 + len(body)) | (fv.SECTION_GUID_DEFINED << 24))
                               + body, 1, item.attributes)
        damaged = bytearray(self.image)
        damaged[item.offset:item.offset + len(new_file)] = new_file
        problems = fdimage.check_image(bytes(damaged), [])
        self.assertTrue(any("State byte" in problem for problem in problems), problems)

        truncated = bytearray(self.image)
        start = item.offset + fv.FILE_HEADER_SIZE + section.header_size + len(guided) + 13
        truncated[start:start + 64] = bytes(64)
        self.assertTrue(any("header checksum" in p or "data checksum" in p or "decompress" in p
                            for p in fdimage.check_image(bytes(truncated), [])))


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    args, rest = parser.parse_known_args()
    BUILD = args.build_dir
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
