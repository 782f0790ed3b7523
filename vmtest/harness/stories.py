#!/usr/bin/env python3
"""Runs the QEMU stories and checks each boot's result line.

  stories.py --list                                 story names, one a line
  stories.py --build-dir B --work-dir W --setup     install QEMU/OVMF if missing, choose the accelerator
                                                    (KVM probe once per work folder; --reprobe repeats it)
  stories.py --build-dir B --work-dir W --image default --story nvme [--path launcher|firmware|fwpcd]
  stories.py --build-dir B --work-dir W --all [-j N] [--image default --image q35] [--path ...]
  stories.py --build-dir B --work-dir W --alone [--image ...]

--path launcher (the default): the ESP's launcher loads the driver and plays
ReadyToBoot. --path firmware: the driver ships in the firmware image and the
DXE core dispatches it between the stand-in's two files; the boot manager
signals ReadyToBoot, and the ESP's reporter prints what happened. --path
fwpcd: the firmware path with the firmware's own configuration database
left in place (the stand-in's configdb=firmware): the driver finds none of
its tokens. --alone: the driver's file alone in the firmware image, no
stand-in; the ESP's launcher (mode=look) reports what anyone can see.

Exit status: 0 when every check passed, 1 when a check failed, 2 when a boot
could not be run at all.
"""

import argparse
import concurrent.futures
import io
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bmc  # noqa: E402
import formats  # noqa: E402
import hiicheck  # noqa: E402
import ipmilog  # noqa: E402
from machine import STORY_ICOUNT_SHIFT, FirmwareFault, HarnessError, Images, Machine, SataDisk, NvmeDisk, choose_accel, ensure_platform  # noqa: E402
from resultline import parse_send, parse_variable  # noqa: E402
from storylist import (ABSENT, BOOT_SCRIPT_SPACE, BY_NAME, FLASH_MAP_TOKEN, KCS_GET_DEVICE_ID, STORIES,  # noqa: E402
                       UNCHANGED, Record)

EFI_SUCCESS = 0
EFI_NOT_FOUND = 0x800000000000000E
EFI_NOT_STARTED = 0x8000000000000013

# The phase letters around the driver's channel calls of the first
# ReadyToBoot signal. Launcher: B baseline images, L driver load and start,
# R first signal, A second signal, E end. Firmware: L the driver's dispatch,
# P after it, R and S the stand-in's handlers before and after the driver's,
# A the reporter's second signal, E end.
CALL_PHASES = {"launcher": ("BLR", "AE"), "firmware": ("LPR", "SAE")}


def expected_calls(path, boot):
    before, after = CALL_PHASES[path]
    return before + boot.calls + after


class Checker:
    def __init__(self, out):
        self.out = out
        self.failures = 0

    def check(self, condition, what, detail=""):
        if not condition:
            self.failures += 1
            self.out.write(f"    FAIL {what}" + (f": {detail}" if detail else "") + "\n")
        return condition

    def equal(self, actual, expected, what):
        def show(value):
            if isinstance(value, (bytes, bytearray)):
                return value.hex(" ").upper()
            if isinstance(value, tuple):
                return "(" + ", ".join(show(item) for item in value) + ")"
            return repr(value)

        return self.check(actual == expected, what, f"expected {show(expected)}, got {show(actual)}")


def check_boot_option(checker, result, disk):
    """BootCurrent names an option whose path is the whole disk as the firmware
    found it: root bridge, PCI function, the disk's messaging node, end."""
    bootcur = result.get("bootcur", "")
    if not checker.check(not bootcur.startswith("err"), "BootCurrent readable", bootcur):
        return
    option = parse_variable(result["bootopt"])
    if not checker.check(option is not None and option[0] != "err", "Boot option readable", result["bootopt"]):
        return
    parsed = formats.parse_load_option(option[1])
    checker.check(parsed["attributes"] & 1, "boot option active")
    kinds = [(node_type, subtype) for node_type, subtype, _ in parsed["nodes"]]
    checker.equal(kinds, [(2, 1), (1, 1), disk.messaging_node, (0x7F, 0xFF)], "boot option device path nodes")
    if len(kinds) == 4 and kinds[2] == disk.messaging_node:
        body = parsed["nodes"][2][2][4:]
        if isinstance(disk, NvmeDisk):
            checker.equal(int.from_bytes(body[0:4], "little"), 1, "NVMe namespace of the boot option")
        elif isinstance(disk, SataDisk):
            checker.equal(body[0:6], bytes([0, 0, 0xFF, 0xFF, 0, 0]), "SATA port, multiplier port and LUN")


def check_shared_list(checker, result):
    """The driver publishes the SharedListProtocol, found from outside it:
    absent before the load; afterwards on one handle, an empty list head
    (forward and back link both pointing at the head itself)."""
    checker.equal(result.get("listbefore"), "absent", "SharedListProtocol absent before the driver loaded")
    after = result.get("listafter", "")
    fields = after.split(":")
    if not checker.check(len(fields) == 4, "SharedListProtocol installed after the driver loaded", after):
        return
    handles, head, forward, back = int(fields[0]), int(fields[1], 16), int(fields[2], 16), int(fields[3], 16)
    checker.equal(handles, 1, "handles carrying the SharedListProtocol")
    checker.check(head != 0, "SharedListProtocol interface address", after)
    checker.equal((forward, back), (head, head), "shared list head empty (forward and back link at the head)")


def check_bootlib_settings(checker, result):
    """No other module of the firmware publishes the BootLibSettingsProtocol,
    so the driver does: absent before the load, afterwards on one handle
    holding the defaults (bytes 0 to 4: 0, 0, 1, 1, 0; alignment zero; two
    UINT64 zero)."""
    checker.equal(result.get("settingsbefore"), "absent", "BootLibSettingsProtocol absent before the driver loaded")
    handles, _, record = result.get("settingsafter", "").partition(":")
    if not checker.check(handles.isdigit(), "BootLibSettingsProtocol installed after the driver loaded",
                         result.get("settingsafter", "")):
        return
    checker.equal(int(handles), 1, "handles carrying the BootLibSettingsProtocol")
    checker.equal(bytes.fromhex(record), bytes([0, 0, 1, 1, 0]) + bytes(19), "BootLibSettingsProtocol defaults")


def expected_record(boot, before):
    """The PetAlertCfg value (attributes, bytes) or None expected after a boot."""
    if boot.record is ABSENT:
        return None
    if boot.record == UNCHANGED:
        return before
    record = boot.record
    assert isinstance(record, Record)
    previous_field = before[1][3:] if before is not None else None
    field = formats.identity_field(record.disk.identity, previous_field)
    return (formats.PET_ALERT_ATTRIBUTES, formats.pet_record(record.latest, record.previous, record.earlier, field))


# The published TSC frequency must agree with the launcher's (or the
# reporter's) own measurement over 100 ms of Stall to within this fraction.
TSC_AGREEMENT = 0.03


# Token 0x30000 of the boot script space: the address of the S3 boot script
# record. Declared 0 and writable, the driver creates the record and writes
# its address there.
BOOT_SCRIPT_STATE_TOKEN = 0x30000
RECORD_ADDRESS = "the address of a page below 4 GiB"


def token_at_end(space, number, value, read_only):
    if space == BOOT_SCRIPT_SPACE and number == BOOT_SCRIPT_STATE_TOKEN and value == 0 and not read_only:
        return RECORD_ADDRESS
    return value


def is_record_address(value):
    return value != 0 and value % 4096 == 0 and value + 4095 <= 0xFFFFFFFF


def check_story_hobs(checker, result, boot):
    """The HOB list the driver finds holds the story's HOBs, at the end as at
    the start: the policy HOB with its byte (or none), the debug-code HOB
    when the story asks for it."""
    checker.equal(result.get("debugcodehob"), "on" if boot.debug_code_hob else "off", "story's debug-code HOB choice")
    checker.equal(result.get("hobpolicy"), "absent" if boot.policy is None else f"{boot.policy:02X}",
                  "policy HOB in the HOB list (data byte 0)")
    checker.equal(result.number("hobdebug"), 1 if boot.debug_code_hob else 0, "debug-code HOB in the HOB list")


# The boot script tokens the driver reads and writes, which the firmware's
# own database does not hold (vmtest/README.md, "What the firmware's
# configuration database answers"): GetNextToken answers EFI_NOT_FOUND and
# leaves the number as it was. Asked from 0, it answers the space's first
# token.
FIRMWARE_DB_TOKENS = [(0x30000, EFI_NOT_FOUND, 0x30000), (0x30001, EFI_NOT_FOUND, 0x30001)]


def interfaces(result):
    """The database protocol's interface before the stage and at the end: (status, address) each."""
    parts = result.get("pcdiface", "").split(":")
    if len(parts) != 2:
        return None
    return [tuple(int(field, 16) for field in part.split("-")) for part in parts]


def check_firmware_db_tokens(checker, result):
    """The firmware's database, asked through GetNextToken alone: it knows the
    boot script space but holds neither of the driver's tokens there."""
    tokens = [tuple(int(field, 16) for field in text.split(":")) for text in result.all("fwdbtok")]
    checker.equal(tokens[:2], FIRMWARE_DB_TOKENS,
                  "firmware's database: tokens 0x30000 and 0x30001 not held (number, status, answer)")
    if checker.equal(len(tokens), 3, "firmware's database asked from 0 in the boot script space"):
        checker.check(tokens[2][1] == EFI_SUCCESS and tokens[2][2] not in (0, 0x30000, 0x30001),
                      "firmware's database answers another first token in the boot script space", f"{tokens[2]}")


def check_untouched_db(checker, result):
    """configdb=firmware: the stand-in swapped nothing and served nothing; the
    protocol the driver found is the firmware's own from start to end."""
    checker.equal(result.get("pcddb"), "firmware", "story leaves the firmware's database in place")
    checker.equal(result.number("pcdrefused"), 0, "no story token or space for the firmware's database")
    checker.equal(result.status("pcdswap"), EFI_NOT_STARTED, "configuration database not swapped")
    checker.equal([result.get(key) for key in ("pcdcheck", "pcdcalls", "pcdval")], [None, None, None],
                  "no stage database to check or read back")
    found = interfaces(result)
    if checker.check(found is not None, "database interface before and after", result.get("pcdiface")):
        checker.check(found[0][0] == EFI_SUCCESS and found[0][1] != 0, "firmware's database found before the stage",
                      result.get("pcdiface"))
        checker.equal(found[1], found[0], "database protocol at the end is the firmware's own (status, interface)")
    check_firmware_db_tokens(checker, result)


def check_config_db(checker, result, boot, firmware_db=False):
    """The stage's database (the launcher's, on the firmware path the
    stand-in's) took the firmware's place and serves the story's
    tokens; the 32- and 64-bit ones hold at the end what they held at first,
    but for the boot script record's address, which the driver writes, and
    what else the story expects the driver to have written. With the
    firmware's own database: check_untouched_db."""
    if firmware_db:
        check_untouched_db(checker, result)
        return
    checker.equal(result.get("pcddb"), "stage", "story swaps the stage's database in")
    found = interfaces(result)
    if checker.check(found is not None, "database interface before and after", result.get("pcdiface")):
        checker.check(found[1][0] == EFI_SUCCESS and found[1][1] not in (0, found[0][1]),
                      "the database found at the end is not the firmware's", result.get("pcdiface"))
    checker.equal(result.number("pcdrefused"), 0, "every story token and space taken by the stage's database")
    checker.equal(result.status("pcdswap"), EFI_SUCCESS, "configuration database swapped in")
    checker.equal(result.get("pcdcheck"), "ok", "the stage's database answers through the protocol")
    after = dict(boot.pcd_after)
    expected = [(number, after[number] if number in after else token_at_end(space, number, value, read_only))
                for space, number, kind, value, read_only in boot.pcd if kind != "ptr"]
    values = [tuple(int(part, 16) for part in text.split(":")) for text in result.all("pcdval")]
    if boot.version is not None:
        # The flash map's address, which the launcher added: still the map's.
        map_tokens = [value for number, value in values if number == FLASH_MAP_TOKEN]
        checker.equal(map_tokens, [int(result.get("vmap", "0"), 16)], "flash map token holds the map's address")
        values = [(number, value) for number, value in values if number != FLASH_MAP_TOKEN]
    if not checker.equal([number for number, _ in values], [number for number, _ in expected],
                         "32- and 64-bit tokens reported at the end"):
        return
    for (number, actual), (_, wanted) in zip(values, expected):
        if wanted == RECORD_ADDRESS:
            checker.check(is_record_address(actual), f"token 0x{number:X} holds {RECORD_ADDRESS}", f"0x{actual:X}")
        else:
            checker.equal(actual, wanted, f"token 0x{number:X} at the end")


def record_bytes(base=0, length=0, pages=0, closed=0):
    """The 24-byte BootScriptState as the stories expect it, the other fields 0."""
    return (base.to_bytes(8, "little") + length.to_bytes(4, "little") + pages.to_bytes(2, "little") + bytes(6)
            + bytes([closed]) + bytes(3))


def check_boot_script(checker, result, path):
    """The S3 boot script record in real firmware (launcher/BootScriptProbe.h).
    OVMF has no SMM: the driver creates the record in a reserved page below
    4 GiB and publishes it in token 0x30000. On the launcher path OVMF
    installed DXE SMM ready-to-lock before the boot options ran, so the
    driver's watch closes the record at once; on the firmware path the driver
    starts during DXE dispatch, before the boot manager installs it, and the
    watch closes the record when it comes. With no script yet nothing is
    written but Closed, and the vault's answer (EFI_NOT_STARTED, no SMM
    communication protocol) changes nothing. A second ready-to-lock leaves a
    written script alone; with Closed cleared, a third closes it at
    ScriptLength 100."""
    if path == "firmware":
        checker.equal(result.get("bsbefore"), "0:0:0",
                      "before the dispatch: no DXE SMM ready-to-lock yet, no SMM base, no SMM communication")
    else:
        checker.equal(result.get("bsbefore"), "1:0:0",
                      "before the load: DXE SMM ready-to-lock installed, no SMM base, no SMM communication")
    address = int(result.get("bsaddr", "0"), 16)
    checker.check(is_record_address(address), f"token 0x30000 holds {RECORD_ADDRESS}", f"0x{address:X}")
    if result.get("pcdval") is not None:
        tokens = dict(tuple(int(part, 16) for part in text.split(":")) for text in result.all("pcdval"))
        checker.equal(tokens.get(BOOT_SCRIPT_STATE_TOKEN), address, "the database's token holds the record's address")
    checker.equal(int(result.get("bssmmaddr", "1"), 16), 0, "token 0x30001 untouched outside SMM")
    checker.equal(int(result.get("bstype", "FFFFFFFF"), 16), 0, "the record's page is EfiReservedMemoryType")
    checker.equal(bytes.fromhex(result.get("bsrec", "")), record_bytes(closed=1),
                  "record after the driver's start: closed at ready-to-lock, nothing else written")
    if not checker.equal(result.status("bsscript"), EFI_SUCCESS, "launcher's script page allocated"):
        return
    pattern = bytes(range(256))

    def view(key):
        fields = result.get(key, "").split(":")
        if not checker.check(len(fields) == 4, f"{key} field", result.get(key, "")):
            return None
        status, record, head, tail = int(fields[0], 16), bytes.fromhex(fields[1]), bytes.fromhex(fields[2]), \
            bytes.fromhex(fields[3])
        checker.equal(status, EFI_SUCCESS, f"{key}: DXE SMM ready-to-lock installed again")
        return record, head, tail

    again = view("bsagain")
    if again is None:
        return
    base = int.from_bytes(again[0][0:8], "little")
    checker.check(is_record_address(base), "the launcher's script lies below 4 GiB", f"0x{base:X}")
    checker.equal(again[0], record_bytes(base, 100, 1, closed=1), "second ready-to-lock: the record unchanged")
    checker.equal((again[1], again[2]), (pattern[0:9], pattern[100:104]),
                  "second ready-to-lock: the script left alone (bytes 0-8, 100-103)")
    reopened = view("bsreopen")
    if reopened is None:
        return
    checker.equal(reopened[0], record_bytes(base, 100, 1, closed=1), "ready-to-lock after Closed was cleared: closed")
    checker.equal((reopened[1], reopened[2]),
                  (pattern[0:5] + (103).to_bytes(4, "little"), bytes([0xFF, 0x00, 0x03]) + pattern[103:104]),
                  "closing entry FF 00 03 at byte 100, total length 103 at byte 5")


def check_version_flash(checker, result, boot):
    """The stage's flash map and version region are in place, and the driver
    checked the region through the stage's hash protocol (the only one: OVMF
    has none of its own)."""
    if boot.version is None:
        checker.equal(result.get("vflash"), None, "no flash map published")
        return
    checker.equal(result.number("hashbefore"), 0, "no hash protocol of the firmware's own")
    checker.equal(result.status("vflash"), EFI_SUCCESS, "flash map, version region and hash protocol published")
    sizes, hashes, refused = (int(part) for part in result.get("hashcalls", "0:0:0").split(":"))
    # One lookup of the region for each of the three texts.
    checker.check(hashes >= 3, "the driver hashed the version region for each text", f"{hashes} Hash calls")
    checker.equal(refused, 0, "no hash call refused")


STAGE_CMOS_SENTINEL = 0xA5


def check_flash(checker, outcome, result, boot, path):
    """Flash part identification, from outside the driver: the reads the SPI
    flash stand-in saw, POST code 0x41 in CMOS register 0x73 (else the stage's
    sentinel stays), the debug code's variable and its text at the right end
    of the console's top row as the serial port shows it.

    On the firmware path the DXE core dispatches the driver before the boot
    manager connects the consoles: no text output device exists yet, so the
    display is not armed and nothing is shown (the port and CMOS outputs are
    there all the same)."""
    debug_code = boot.debug_code if path == "launcher" else None
    if boot.spi_flash is not None:
        checker.equal(result.status("spiinst"), EFI_SUCCESS, "SPI flash stand-in installed")
        checker.equal(result.get("spicalls"), boot.spi_calls, "SPI flash reads (SFDP address:count, JEDEC count)")
        checker.equal((result.number("spimore"), result.number("spicomp")), (0, 0),
                      "no reads beyond the record, all of flash component 0")
    # OVMF's memory space map has nothing at the window's base (0xFF000000):
    # the driver's EFI_MEMORY_RUNTIME change of the window is refused there and
    # the map stays as it was.
    checker.equal(result.get("flashwin"), result.get("flashwinbefore"), "flash window's memory space descriptor")
    expected_cmos = STAGE_CMOS_SENTINEL if boot.post_code is None else boot.post_code
    checker.equal(int(result.get("cmos73", "-1"), 16), expected_cmos, "CMOS register 0x73")
    variable = parse_variable(result.get("dbgcode", "absent"))
    if debug_code is None:
        checker.equal(variable, None, '"K27DebugCode" not created')
    else:
        checker.equal(variable, (6, bytes([0x11])), '"K27DebugCode" armed (attributes, value)')
    log = outcome.log_path.read_bytes() if outcome.log_path.exists() else b""
    shown = re.findall(rb"\x1b\[(\d+);(\d+)HDebug code = ([0-9A-F]{2})", log)
    if debug_code is None:
        checker.equal(shown, [], "no debug code on the console")
        return
    columns = result.get("conmode", "none").split(":")[0]
    if not checker.check(columns.isdigit(), "console mode after the driver", result.get("conmode")):
        return
    # Row 0 and column C - 15 of the driver's SetCursorPosition, 1-based on the
    # terminal; once per POST code, and the driver writes one before each SPI probe.
    probes = sum(1 for call in boot.spi_calls.split(",") if call.startswith("J") or call.startswith("S000000:"))
    expected = [(1, int(columns) - 14, debug_code)] * probes
    checker.equal([(int(row), int(column), digits.decode()) for row, column, digits in shown], expected,
                  "debug code at the right end of the top row, once per SPI probe (row, column, digits)")


def check_tsc(checker, result, boot, image):
    """Start-up step 3 in real firmware: a table published before the driver is
    used as it is; otherwise the q35 image measures against QEMU's ACPI timer
    (port 0x608) and publishes, and the default image, whose timer port 0x1808
    holds nothing on q35, gives up after its bounded wait and publishes nothing.
    "tdrventry" is StartImage on the launcher path and the dispatch from the
    image's arrival to the stand-in's second file on the firmware path: both
    hold the driver's whole entry."""
    checker.equal(result.get("tscbefore"), "absent", "no TSC frequency table before the stage's")
    per_100ms = result.number("tsc100ms")
    if boot.tsc_table is not None:
        checker.equal(result.status("tsctabinst"), EFI_SUCCESS, "stage's TSC frequency table installed")
        checker.equal(result.get("tscpub"), str(boot.tsc_table), "TSC frequency table after the driver started")
        checker.equal(result.number("tscsame"), 1, "the table is still the stage's (no new table)")
        return
    checker.equal(result.number("tscsame"), 0, "no stage table")
    if image == "default":
        checker.equal(result.get("tscpub"), "absent", "default image on q35: no timer at 0x1808, nothing published")
        return
    if image != "q35":
        return
    published = result.get("tscpub", "absent")
    if not checker.check(published.isdigit() and int(published) > 0, "q35 image published a TSC frequency",
                         published):
        return
    if boot.tsc_check:
        stall_hz = per_100ms * 10
        deviation = abs(int(published) - stall_hz) / stall_hz if stall_hz else float("inf")
        checker.check(deviation <= TSC_AGREEMENT, "published TSC frequency agrees with 100 ms of Stall",
                      f"published {int(published)} Hz, 100 ms of Stall {stall_hz} Hz ({deviation:.2%} apart)")
    # The calibration waits for 3580 ticks of the timer (1.0001 ms) whatever
    # the machine's speed: the load cannot take less.
    checker.check(result.number("tdrventry") >= per_100ms // 100, "driver start includes the 1 ms calibration",
                  f"{result.number('tdrventry')} ticks, 1 ms is {per_100ms // 100}")


def check_launcher_stage(checker, result):
    """What only the launcher does: create its event, load and start the
    baseline twice and the driver once."""
    checker.equal(result.status("rtbevent"), EFI_SUCCESS, "ReadyToBoot event created")
    for key, what in (("basewarmload", "baseline LoadImage (first)"), ("basewarmstart", "baseline StartImage (first)"),
                      ("baseload", "baseline LoadImage"), ("basestart", "baseline StartImage")):
        checker.equal(result.status(key), EFI_SUCCESS, what)
    checker.equal(result.status("drvload"), EFI_SUCCESS, "driver LoadImage")
    checker.equal(result.status("drvstart"), EFI_SUCCESS, "driver start status")


def check_firmware_stage(checker, outcome, result):
    """What the firmware path shows: the reporter found the stand-in's
    record, the stand-in read the whole story, the DXE core loaded the
    driver from its firmware file once, between the stand-in's two files,
    and left it loaded (its entry succeeded), and the boot manager signalled
    ReadyToBoot once before it started the reporter."""
    checker.equal(result.get("path"), "firmware", "result line from the reporter")
    if not checker.equal(result.status("standin"), EFI_SUCCESS, "stand-in record found"):
        return
    checker.equal(result.number("storysize"), outcome.story_size, "story file read whole from fw_cfg")
    checker.equal(result.number("drvseen"), 1, "driver image loaded once from its firmware file")
    checker.equal(result.number("afterran"), 1, "stand-in's second file dispatched after the driver")
    checker.equal(result.status("drvresident"), EFI_SUCCESS, "driver image still loaded after its entry")
    checker.equal((result.number("rtbruns0"), result.number("rtbruns1")), (1, 1),
                  "ReadyToBoot signalled once by the boot manager before the reporter")
    checker.equal(result.status("rtbevent"), EFI_SUCCESS, "reporter's ReadyToBoot event created")
    checker.equal(result.number("rtbrunsall"), 2, "reporter's own ReadyToBoot signal reached the stand-in")


# What the firmware prints when a processor exception stops it.
FAULT_TEXTS = (b"X64 Exception", b"!!!!")


def check_no_fault(checker, outcome):
    log = outcome.log_path.read_bytes() if outcome.log_path.exists() else b""
    checker.equal([text.decode() for text in FAULT_TEXTS if text in log], [], "no exception text in the serial log")


def check_reserved_page(checker, result, boot, firmware_db):
    """The reserved memory the driver took during its start-up: the page a
    one-page EfiReservedMemoryType allocation below 4 GiB gets right before
    and right after the driver's start (launcher/BootScriptProbe.h) moves down
    when the driver made the boot script record, which it does only when the
    database holds the record's token (declared 0 and writable), and stays
    otherwise: a record no other module could find is not made, and the
    firmware's own database holds no such token."""
    declared = not firmware_db and any(
        token_at_end(space, number, value, read_only) == RECORD_ADDRESS
        for space, number, kind, value, read_only in boot.pcd)
    fields = result.get("rsvpage", "").split(":")
    if not checker.check(len(fields) == 2, "reserved page probe around the driver's start", result.get("rsvpage")):
        return
    before, after = (int(field, 16) for field in fields)
    checker.check(is_record_address(before) and (after == 0 or is_record_address(after)),
                  "reserved page probe below 4 GiB", result.get("rsvpage"))
    if declared:
        checker.check(after < before, "the driver took a reserved page at start-up (the boot script record)",
                      result.get("rsvpage"))
        if result.get("bsaddr") is not None:
            checker.equal(int(result["bsaddr"], 16), before, "the record is the page the probe saw free before")
    else:
        checker.check(after == before, "no reserved page taken at start-up (no boot script record)",
                      f"the probe's page moved from 0x{before:X} to 0x{after:X}")


def check_boot(checker, outcome, boot, before, path="launcher", image=None, firmware_db=False):
    """Checks one boot; answers the record expected after it."""
    result = outcome.result
    check_no_fault(checker, outcome)
    if not checker.check(result.crc_ok, "result line CRC", "the line was damaged on the way"):
        return expected_record(boot, before)
    checker.equal(result.get("overflow"), "0", "result line complete")
    checker.equal(result.status("cfg"), EFI_SUCCESS, "story read")
    checker.equal(result.number("unknown"), 0, "story keys understood")
    checker.equal(result.status("hob"), EFI_SUCCESS, "HOB list copy installed")
    if boot.channel:
        checker.equal(result.status("chaninst"), EFI_SUCCESS, "management channel installed")
    if path == "firmware":
        check_firmware_stage(checker, outcome, result)
    else:
        check_launcher_stage(checker, result)
    check_story_hobs(checker, result, boot)
    check_tsc(checker, result, boot, image)
    if boot.boot_script:
        check_boot_script(checker, result, path)
    check_version_flash(checker, result, boot)
    check_config_db(checker, result, boot, firmware_db)
    check_reserved_page(checker, result, boot, firmware_db)
    check_flash(checker, outcome, result, boot, path)
    hiicheck.check_utility_strings(checker, result)
    # Strings 21 to 23 take the region's texts only when its hash matches.
    version = None
    if boot.version is not None and boot.version_hash_ok:
        version = dict(zip((21, 22, 23), boot.version))
    hiicheck.check_bootlib_strings(checker, result, version)
    check_shared_list(checker, result)
    check_bootlib_settings(checker, result)

    checker.equal(result["calls"], expected_calls(path, boot),
                  "management channel calls in order (phase letters, member numbers)")
    checker.equal(result.number("nullstatus"), 0, "GetStatus given a status pointer")
    sends = [parse_send(value) for value in result.all("send")]
    expected_sends = [] if boot.message is None else [boot.message]
    checker.equal(result.number("sends"), len(expected_sends), "number of Send calls")
    for index, (send, message) in enumerate(zip(sends, expected_sends)):
        checker.equal(send["phase"], "R", f"send {index} during the first ReadyToBoot signal")
        checker.equal((send["channel"], send["length"], send["retries"], send["mode"]), (0, 18, 1, 2),
                      f"send {index} arguments (0, message, 18, 1, 2)")
        checker.equal(send["message"], message, f"send {index} PET message")

    if boot.plant is not None:
        # The driver must not believe a record it did not write: it starts
        # from nothing, as on a first boot.
        checker.equal(result.status("plant"), EFI_SUCCESS, "PetAlertCfg planted with runtime access")
        before_driver, before = (boot.plant_attributes, boot.planted_bytes()), None
    else:
        before_driver = before
    checker.equal(parse_variable(result["cfgbefore"]), before_driver, "PetAlertCfg before the driver ran")
    after = expected_record(boot, before)
    checker.equal(parse_variable(result["cfgafter"]), after, "PetAlertCfg after ReadyToBoot (attributes, bytes)")

    check_boot_option(checker, result, boot.disk)
    if isinstance(boot.disk, SataDisk):
        # What the disk presents, read apart from the driver: the padded,
        # byte-swapped ATA strings the identity check relies on.
        fields = result["diskid"].split(":")
        if checker.check(len(fields) == 3 and int(fields[0]) >= 94, "ATA IDENTIFY data of the boot disk",
                         result["diskid"]):
            serial, model = boot.disk.ata_fields()
            checker.equal(bytes.fromhex(fields[1]), serial, "ATA serial words as QEMU presents them")
            checker.equal(bytes.fromhex(fields[2]), model, "ATA model words as QEMU presents them")
    return after


def timing_summary(result, path="launcher"):
    try:
        per_ms = result.number("tsc20ms") / 20.0
        parts = []
        published = result.get("tscpub", "absent")
        if published.isdigit():
            parts.append(f"TSC {int(published) / 1e6:.1f} MHz published, {result.number('tsc100ms') / 1e5:.1f} MHz "
                         "over 100 ms")
        if path == "firmware":
            parts.append(f"driver entry as dispatched {result.number('tdrventry') / per_ms:.2f} ms, "
                         f"its ReadyToBoot handler {result.number('tdrvrtb') / per_ms:.2f} ms")
            return "; ".join(parts)
        figures = [("load+start", "tbaseload", "tdrvload"), ("start", "tbaseentry", "tdrventry"),
                   ("ReadyToBoot", "tbasertb", "tdrvrtb")]
        for label, base_key, driver_key in figures:
            base, driver = result.number(base_key), result.number(driver_key)
            ratio = driver / base if base else float("inf")
            parts.append(f"{label} {driver / per_ms:.2f} ms vs baseline {base / per_ms:.2f} ms (x{ratio:.2f})")
        return "; ".join(parts)
    except (KeyError, ValueError, ZeroDivisionError):
        return "no timing figures"


# The IPMI channel driver's status word (ipmichannel/README.md): bits 7 and
# 8 together say ready; bit 0: no KCS device (the status port reads 0xFF);
# bit 3: the BMC answered a completion code other than 0, which bits 16-23
# hold.
CHANNEL_READY = 0x180
CHANNEL_NO_DEVICE = 0x1
CHANNEL_COMPLETION_CODE = 0x8

# The reporter's KCS exchanges (vmtest/reporter/KcsProbe.h).
KCS_DONE, KCS_NO_DEVICE = 0, 1
KCS_PHASES = ("write start", "write byte", "write end", "BMC's work", "read byte", "idle")


def parse_kcs(text):
    end, phase, first, last, ticks, total, response = text.split(":")
    return {"end": int(end), "phase": int(phase), "first": int(first, 16), "last": int(last, 16),
            "ticks": [int(value) for value in ticks.split(",")], "total": int(total), "response": bytes.fromhex(response)}


def kcs_summary(result):
    """The reporter's KCS exchanges in microseconds per phase (longest wait)."""
    try:
        per_us = result.number("tsc20ms") / 20000.0
        parts = []
        for text in result.all("kcs"):
            exchange = parse_kcs(text)
            if exchange["end"] != KCS_DONE:
                parts.append(f"end {exchange['end']}")
                continue
            phases = ",".join(f"{ticks / per_us:.1f}" for ticks in exchange["ticks"])
            code = exchange["response"][2] if len(exchange["response"]) > 2 else None
            parts.append(f"CC {code:02X} phases {phases} us, total {exchange['total'] / per_us:.1f} us")
        return "KCS " + "; ".join(parts) if parts else ""
    except (KeyError, ValueError, ZeroDivisionError, TypeError):
        return "KCS figures unreadable"


def parse_channel_status(text):
    status, _, word = (text or "").partition(":")
    try:
        return int(status, 16), int(word, 16)
    except ValueError:
        return None


# Without a BMC, one GetStatus or Send of the channel may take at most this
# long in virtual time (icount): it finds the status port at 0xFF and gives up.
ABSENT_BMC_CALL_BOUND_US = 50


def check_platform_channel(checker, result, boot, story, exchanges):
    """The IPMI channel driver's protocol, as another module finds it after
    the driver's handler ran: on one handle, and what its GetStatus says;
    with a message of the reporter's own, what Send answers and GetStatus
    says after it."""
    checker.equal(result.number("chanhandles"), 1, "handles carrying the platform's ManagementChannelProtocol")
    codes = {exchange["response"][2] for exchange in exchanges
             if exchange["end"] == KCS_DONE and len(exchange["response"]) > 2} - {0}
    per_us = result.number("tsc20ms") / 20000.0
    checked = [("chanstatus", "after the driver's handler")]
    if boot.chansend:
        checked.append(("chanafter", "after the reporter's Send"))
        sent = result.status("chansend")
        if story.bmc == "ipmi_sim":
            checker.equal(sent, EFI_SUCCESS, "reporter's Send through the channel")
        else:
            checker.check(sent >> 63, "reporter's Send through the channel fails", f"status 0x{sent:016X}")
    for key, when in checked:
        answer = parse_channel_status(result.get(key))
        if not checker.check(answer is not None, f"channel's GetStatus answered {when}", result.get(key)):
            continue
        status, word = answer
        checker.equal(status, EFI_SUCCESS, f"channel's GetStatus status {when}")
        if story.bmc == "ipmi_sim":
            checker.equal(word, CHANNEL_READY, f"channel ready (bits 7 and 8, nothing else) {when}")
        elif story.bmc == "absent":
            checker.check(word & CHANNEL_NO_DEVICE and word & CHANNEL_READY != CHANNEL_READY,
                          f"channel not ready {when}: no KCS device (bit 0)", f"status word 0x{word:08X}")
        elif story.bmc == "ipmi_sim_nosel":
            checker.check(word & CHANNEL_COMPLETION_CODE and word & CHANNEL_READY != CHANNEL_READY,
                          f"channel not ready {when}: the BMC answered an error completion code (bit 3)",
                          f"status word 0x{word:08X}")
            checker.check((word >> 16) & 0xFF in codes,
                          f"the completion code in bits 16-23 {when} is one this BMC answers",
                          f"0x{(word >> 16) & 0xFF:02X}, the BMC answered "
                          f"{sorted(f'0x{code:02X}' for code in codes)}")
    if story.bmc == "absent" and story.icount and per_us:
        for key, what in (("tchanstatus", "GetStatus"), ("tchansend", "Send")):
            micros = result.number(key) / per_us
            checker.check(micros <= ABSENT_BMC_CALL_BOUND_US,
                          f"{what} without a BMC within {ABSENT_BMC_CALL_BOUND_US} us (icount)", f"{micros:.2f} us")


def check_kcs_exchanges(checker, result, boot, story):
    """The reporter's own requests: answered by a BMC (network function of
    the response, command, completion code), or met with no device at all."""
    exchanges = [parse_kcs(text) for text in result.all("kcs")]
    if not checker.equal(len(exchanges), len(boot.kcs), "reporter's KCS exchanges"):
        return exchanges
    for request, exchange in zip(boot.kcs, exchanges):
        name = f"KCS request {request[0] >> 2:02X}/{request[1]:02X}"
        if story.bmc == "absent":
            checker.equal((exchange["end"], exchange["first"]), (KCS_NO_DEVICE, 0xFF),
                          f"{name}: no device, the status port reads 0xFF")
            continue
        if not checker.equal(exchange["end"], KCS_DONE, f"{name}: exchange completed"):
            continue
        response = exchange["response"]
        checker.equal(tuple(response[0:2]), (request[0] + 4, request[1]), f"{name}: response network function, command")
        checker.equal(exchange["last"] & 0xC3, 0, f"{name}: interface idle, buffers empty afterwards")
        if request == KCS_GET_DEVICE_ID:
            checker.equal(response[2:3], b"\0", f"{name}: completion code 0")
    return exchanges


def check_bmc_boot(checker, result, boot, story, sim, logged):
    """A boot of a BMC story: the platform's channel, the reporter's own
    exchanges, and the BMC's whole log as `ipmitool sel elist` prints it."""
    exchanges = check_kcs_exchanges(checker, result, boot, story)
    check_platform_channel(checker, result, boot, story, exchanges)
    if sim is None:
        return ""
    text = sim.sel_elist_text()
    entries = [event.columns for event in bmc.parse_elist(text)]
    checker.equal(entries, ipmilog.expected_history(logged), "the BMC's log (ipmitool sel elist, after date and time)")
    return text


# Each story path's image kind and the prefix of its run folders.
PATH_IMAGES = {"launcher": "launcher", "firmware": "firmware", "fwpcd": "firmware"}
RUN_PREFIX = {"launcher": "", "firmware": "fw-", "fwpcd": "fwpcd-"}


def run_story(story, images, work_dir, accel, out, path=None):
    path = path or images.path
    checker = Checker(out)
    machine = Machine(Path(work_dir) / "runs" / f"{RUN_PREFIX[path]}{story.name}-{images.image}", images, accel,
                      firmware_dir=work_dir, icount_shift=STORY_ICOUNT_SHIFT if story.icount else None)
    mode = accel + (f" icount shift={STORY_ICOUNT_SHIFT}" if story.icount and accel == "tcg" else "")
    where = "firmware path, the firmware's own database" if path == "fwpcd" else f"{path} path"
    out.write(f"story {story.name} [{where}, {images.image} image, accel={mode}]: {story.summary}\n")
    before = None  # a fresh variable store holds no record
    logged = []  # the PETs whose entries the BMC's log must hold by now
    for number, boot in enumerate(story.boots, start=1):
        out.write(f"  boot {number}: {boot.disk.describe()}" + (f"; {boot.note}" if boot.note else "") + "\n")
        failures_before = checker.failures
        sim = None
        devices = []
        if story.bmc in ("ipmi_sim", "ipmi_sim_nosel"):
            # A simulator of its own for each boot, on the machine's one state folder.
            variant = "nosel.emu" if story.bmc == "ipmi_sim_nosel" else "bmc.emu"
            try:
                sim = bmc.IpmiSim(machine.work_dir / f"bmc{number}", machine.work_dir / "bmc-state", variant).start()
            except bmc.BmcError as error:
                raise HarnessError(str(error))
            devices = sim.qemu_args()
        config = boot.config() + ([("configdb", "firmware")] if path == "fwpcd" else [])
        try:
            outcome = machine.boot(boot.disk, config, devices=devices)
            before = check_boot(checker, outcome, boot, before, images.path, images.image, firmware_db=path == "fwpcd")
            logged.append(boot.logged)
            elist = ""
            if story.bmc is not None:
                elist = check_bmc_boot(checker, outcome.result, boot, story, sim, logged)
        except bmc.BmcError as error:
            raise HarnessError(str(error))
        finally:
            if sim is not None:
                sim.stop()
        verdict = "ok" if checker.failures == failures_before else "FAILED"
        figures = "; ".join(part for part in (timing_summary(outcome.result, images.path), kcs_summary(outcome.result))
                            if part)
        out.write(f"    {verdict} in {outcome.seconds:.1f} s; {figures}; log {outcome.log_path}\n")
        if sim is not None:
            out.write("    ipmitool sel elist:\n" + "".join(f"      {line}\n" for line in elist.splitlines()
                                                        if "|" in line))
    return checker.failures


def run_alone(images, work_dir, accel, out):
    """The driver's file alone in the firmware image, as a platform that takes
    the file as it is has it: no stand-in, no policy HOB, no channel, no
    token of the driver's in the firmware's database. The boot must reach the
    boot manager (it starts the ESP's launcher, mode=look), with no exception
    text on the serial port, and show the driver's start-up done: its two
    protocols, its string lists as built (version strings at their defaults),
    for the q35 image a TSC frequency; nothing written ("PetAlertCfg",
    "K27DebugCode"), no POST code."""
    checker = Checker(out)
    machine = Machine(Path(work_dir) / "runs" / f"fwalone-{images.image}", images, accel, firmware_dir=work_dir)
    out.write(f"alone [the driver's file alone in the firmware image, {images.image} image, accel={accel}]\n")
    outcome = machine.boot(NvmeDisk("BDA-NVME-0001"), {"mode": "look"})
    result = outcome.result
    check_no_fault(checker, outcome)
    if checker.check(result.crc_ok, "result line CRC", "the line was damaged on the way"):
        checker.equal(result.get("overflow"), "0", "result line complete")
        checker.equal(result.status("cfg"), EFI_SUCCESS, "the ESP's launcher started by the boot manager")
        checker.equal((result.get("path"), result.number("unknown")), ("look", 0), "launcher in mode=look")
        after = result.get("listafter", "").split(":")
        if checker.check(len(after) == 4, "SharedListProtocol installed by the driver", result.get("listafter")):
            checker.equal(int(after[0]), 1, "handles carrying the SharedListProtocol")
            checker.equal((after[2], after[3]), (after[1], after[1]), "shared list head empty")
        handles, _, record = result.get("settingsafter", "").partition(":")
        if checker.check(handles.isdigit(), "BootLibSettingsProtocol installed by the driver",
                         result.get("settingsafter")):
            checker.equal((int(handles), bytes.fromhex(record)), (1, bytes([0, 0, 1, 1, 0]) + bytes(19)),
                          "BootLibSettingsProtocol on one handle with the defaults")
        hiicheck.check_utility_strings(checker, result)
        hiicheck.check_bootlib_strings(checker, result, None)
        published = result.get("tscpub", "absent")
        if images.image == "q35":
            checker.check(published.isdigit() and int(published) > 0, "q35 image published a TSC frequency", published)
        else:
            checker.equal(published, "absent", "default image on q35: nothing published")
        checker.equal(parse_variable(result["cfgafter"]), None, "no policy HOB: no PetAlertCfg written")
        checker.equal(parse_variable(result.get("dbgcode", "absent")), None, '"K27DebugCode" not created')
        # QEMU powers CMOS register 0x73 on as 0, and nothing else of OVMF writes it.
        checker.equal(int(result.get("cmos73", "-1"), 16), 0, "CMOS register 0x73 untouched: no POST code")
        check_firmware_db_tokens(checker, result)
        check_boot_option(checker, result, NvmeDisk("BDA-NVME-0001"))
    verdict = "ok" if checker.failures == 0 else "FAILED"
    out.write(f"    {verdict} in {outcome.seconds:.1f} s; log {outcome.log_path}\n")
    return checker.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--image", action="append", choices=["default", "q35"])
    parser.add_argument("--path", action="append", choices=sorted(PATH_IMAGES))
    parser.add_argument("--alone", action="store_true",
                        help="the driver's file alone in the firmware image (with each --image, default both)")
    parser.add_argument("--story", action="append", choices=sorted(BY_NAME))
    parser.add_argument("--all", action="store_true", help="every story (with each --image, default both)")
    parser.add_argument("-j", "--jobs", type=int, default=2)
    parser.add_argument("--setup", action="store_true")
    parser.add_argument("--reprobe", action="store_true", help="with --setup: probe KVM again, ignoring the cache")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()

    if args.list:
        paths = args.path or ["launcher"]
        print("\n".join(story.name for story in STORIES if all(path in story.paths for path in paths)))
        return 0
    if args.build_dir is None:
        parser.error("--build-dir is needed")
    work_dir = args.work_dir or args.build_dir / "vmtest"
    try:
        ensure_platform()
        if args.setup:
            accel, reason = choose_accel(work_dir, Images(args.build_dir, "default"), refresh=args.reprobe)
            print(f"vmtest: accel={accel} ({reason})")
            # The firmware images of the firmware path, built once here rather
            # than by the first stories that need them.
            for image in ("default", "q35"):
                for channel in (None, "ipmi"):
                    firmware = Images(args.build_dir, image, "firmware", channel=channel).firmware(work_dir)
                    print(f"vmtest: firmware image {firmware}")
            # The BMC stories' simulator and the administrator's tool.
            bmc.ensure_tools()
            return 0
        image_names = args.image or ["default", "q35"]
        paths = args.path or ["launcher"]
        stories = STORIES if args.all else [BY_NAME[name] for name in (args.story or [])]
        if not stories and not args.alone:
            parser.error("name a --story, give --all or --alone")
        jobs = [(story, Images(args.build_dir, image, PATH_IMAGES[path], channel="ipmi" if story.bmc else None), path)
                for path in paths for story in stories for image in image_names if path in story.paths]
        if args.alone:
            jobs += [(None, Images(args.build_dir, image, "firmware", stand_in=False), "alone") for image in image_names]
        accel, reason = choose_accel(work_dir, jobs[0][1])
        print(f"vmtest: accel={accel} ({reason})", flush=True)

        def one(job):
            out = io.StringIO()
            try:
                if job[0] is None:
                    failures = run_alone(job[1], work_dir, accel, out)
                else:
                    failures = run_story(job[0], job[1], work_dir, accel, out, job[2])
            except FirmwareFault as error:
                out.write(f"    FAIL {error}\n")
                failures = 1
            except HarnessError as error:
                out.write(f"    HARNESS ERROR: {error}\n")
                failures = -1
            except (KeyError, ValueError) as error:  # a result line without a field it must carry
                out.write(f"    FAIL result line unreadable: {error!r}\n")
                failures = 1
            return out.getvalue(), failures

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            outcomes = list(pool.map(one, jobs))
    except HarnessError as error:
        print(f"vmtest: {error}", file=sys.stderr)
        return 2
    failed = harness = 0
    for text, failures in outcomes:
        sys.stdout.write(text)
        harness += failures < 0
        failed += failures > 0
    print(f"vmtest: {len(outcomes)} story runs, {failed} with failed checks, {harness} could not run")
    return 2 if harness else (1 if failed else 0)


if __name__ == "__main__":
    sys.exit(main())
