#!/usr/bin/env python3
"""Tests of the boot's wait (machine._wait_watching), with a shell process in
QEMU's place writing to its serial log: an exception stops the boot at once
with its lines, a run that powers off answers its exit code, one that runs
past the limit is stopped and answers neither.

  machine_test.py
"""

import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import machine  # noqa: E402

# What OVMF's exception handler printed in a boot that stopped (shortened).
FAULT_DUMP = (
    "BdsDxe: loading Boot0001\r\n"
    "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 !!!!\r\n"
    "ExceptionData - 0000000000000000\r\n"
    "RIP  - 000000000E7C210E, CS  - 0000000000000038, RFLAGS - 0000000000000297\r\n"
    "RAX  - 0000000000000000, RCX - 0078000001400000, RDX - 000000000E7CBC70\r\n"
    "RSI  - 0078000001400000, RDI - 000000000E7CBBC0\r\n"
    "!!!! Find image based on IP(0xE7C210E) (No PDB)  (ImageBase=000000000E7C1000) !!!!\r\n"
)


class WaitWatching(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.log = Path(self.folder.name) / "serial.log"

    def tearDown(self):
        self.folder.cleanup()

    def run_shell(self, script, timeout):
        process = subprocess.Popen(["sh", "-c", script, "sh", str(self.log)], stdin=subprocess.DEVNULL)
        start = time.monotonic()
        outcome = machine._wait_watching(process, self.log, timeout)
        return outcome, time.monotonic() - start, process

    def test_an_exception_stops_the_boot_with_its_lines(self):
        dump = FAULT_DUMP.replace("'", "")
        (code, fault), seconds, process = self.run_shell(f"printf '%s' '{dump}' > \"$1\"; sleep 30", 20)
        self.assertIsNone(code)
        self.assertLess(seconds, 5, "stopped once the dump was out, not at the limit")
        self.assertIsNotNone(process.returncode, "the process is gone")
        self.assertIn("X64 Exception Type - 0D(#GP - General Protection)", fault)
        self.assertIn("RIP  - 000000000E7C210E", fault)
        self.assertIn("RCX - 0078000001400000", fault)
        self.assertIn("Find image based on IP(0xE7C210E)", fault)
        self.assertNotIn("BdsDxe", fault, "only the exception's lines")

    def test_a_dump_without_its_image_line_is_taken_after_a_while(self):
        first_line = FAULT_DUMP.splitlines()[1]
        (code, fault), seconds, _ = self.run_shell(f"printf '%s\\n' '{first_line}' > \"$1\"; sleep 30", 20)
        self.assertIsNone(code)
        self.assertLess(seconds, 8)
        self.assertIn("X64 Exception", fault)

    def test_a_boot_that_powers_off_answers_its_exit_code(self):
        (code, fault), _, _ = self.run_shell("printf 'BdsDxe: starting\\r\\n' > \"$1\"; sleep 0.5; exit 3", 20)
        self.assertEqual((code, fault), (3, None))

    def test_a_boot_past_the_limit_is_stopped(self):
        (code, fault), seconds, process = self.run_shell("sleep 30", 1)
        self.assertEqual((code, fault), (None, None))
        self.assertLess(seconds, 3)
        self.assertIsNotNone(process.returncode)


if __name__ == "__main__":
    unittest.main()
