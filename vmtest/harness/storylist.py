"""The stories: a machine, the disks it boots from in turn, and what each boot
must show.

Expected values are written from what QEMU presents (its NVMe model text, the
model and serial given to ide-hd, the serial given to nvme) and from the PET
and "PetAlertCfg" layouts. The record expected after a boot is stated as the
kinds plus the disk whose identity it must hold; its bytes are built by
formats.identity_field from the record expected before, never from what a run
printed.
"""

import dataclasses

from formats import (PET_SAME, flash_device_config, identity_field, pet_changed, pet_record, sfdp_space,
                     spi_type_block)
from machine import NvmeDisk, PxeNic, SataDisk, UsbStick

# What the driver asks of the management channel during the first ReadyToBoot
# signal: the member numbers called, 8 GetStatus and 3 Send (see
# launcher/RecordingChannel.h). Each path puts its own phase letters around
# them (stories.expected_calls).
CALLS_SENT = "83"
CALLS_HELD = "8"  # status word blocks the message
CALLS_NONE = ""  # nothing asked of the channel

UNCHANGED = "unchanged"  # the record must be the same bytes as before the boot
ABSENT = None


@dataclasses.dataclass(frozen=True)
class Record:
    latest: int
    previous: int
    earlier: int
    disk: object  # the disk whose identity LastIdentity holds


@dataclasses.dataclass(frozen=True)
class Boot:
    disk: object
    message: object  # expected 18 bytes, or None: nothing sent
    record: object  # Record, UNCHANGED or ABSENT
    calls: str
    policy: object = 1  # policy HOB data byte, or None for no policy HOB
    channel: bool = True
    status: int = 0
    note: str = ""
    # A "PetAlertCfg" (Record) the stage writes before the driver runs, as
    # an operating system could, with these attributes.
    plant: object = None
    plant_attributes: int = 0x7
    tsc_table: object = None  # a TSC frequency (Hz) the stage publishes before the driver starts
    # Hold the published TSC frequency to the launcher's (or the reporter's)
    # 100 ms measurement. Only in virtual time: under plain TCG the 1 ms window
    # also holds QEMU's translation of code run for the first time.
    tsc_check: bool = False
    # Tokens of the stage's configuration database: (space GUID, number,
    # "u32" | "u64" | "ptr", value (int, or bytes for ptr), read_only).
    pcd: tuple = ()
    pcd_spaces: tuple = ()  # (space GUID, refuses enumeration) served beside the driver's own
    # Look at the S3 boot script record before and after the driver's start
    # and play a script writer against it (launcher/BootScriptProbe.h).
    boot_script: bool = False
    # The three texts of a firmware version region the stage publishes in a
    # flash map of its own (BIOS version, board identifier, core version), and
    # whether the map's digest of the region is right.
    version: tuple = None
    version_hash_ok: bool = True
    # 32- and 64-bit tokens the driver is to change: (number, value at the end).
    pcd_after: tuple = ()
    debug_code_hob: bool = False  # the debug-code HOB in the HOB list copy
    spi_flash: object = None  # JEDEC ID bytes of the SPI flash stand-in, or None: no stand-in
    sfdp: bytes = b""  # the stand-in's SFDP space
    spi_calls: str = "none"  # what the stand-in must have seen ("spicalls"), with spi_flash
    post_code: object = None  # the POST code CMOS register 0x73 must hold, or None: the stage's sentinel
    debug_code: object = None  # the two digits at the right end of the console's top row, or None: not shown
    # With a BMC: the PET whose entries this boot adds to the BMC's log (None:
    # nothing), and the requests the reporter itself sends through KCS at the end.
    logged: object = None
    kcs: tuple = ()
    chansend: bytes = b""  # a message the reporter sends through the platform's channel itself

    def config(self):
        lines = [
            ("policy", "none" if self.policy is None else str(self.policy)),
            ("channel", "on" if self.channel else "off"),
            ("status", f"0x{self.status:X}"),
        ]
        if self.plant is not None:
            lines.append(("plant", self.planted_bytes().hex().upper()))
            lines.append(("plantattr", f"0x{self.plant_attributes:X}"))
        if self.tsc_table is not None:
            lines.append(("tsctable", str(self.tsc_table)))
        for space, number, kind, value, read_only in self.pcd:
            text = value.hex().upper() if kind == "ptr" else f"0x{value:X}"
            lines.append(("pcd", f"{space},0x{number:X},{kind},{text}" + (",ro" if read_only else "")))
        for space, refuses in self.pcd_spaces:
            lines.append(("pcdspace", space + (",noenum" if refuses else "")))
        if self.boot_script:
            lines.append(("bootscript", "on"))
        if self.version is not None:
            lines.append(("version", "|".join(self.version)))
            lines.append(("versionhash", "good" if self.version_hash_ok else "bad"))
        if self.debug_code_hob:
            lines.append(("debugcodehob", "on"))
        if self.spi_flash is not None:
            lines.append(("spiflash", self.spi_flash.hex().upper()))
            lines.append(("sfdp", self.sfdp.hex().upper()))
        for request in self.kcs:
            lines.append(("kcs", request.hex().upper()))
        if self.chansend:
            lines.append(("chansend", self.chansend.hex().upper()))
        return lines

    def planted_bytes(self):
        record = self.plant
        return pet_record(record.latest, record.previous, record.earlier, identity_field(record.disk.identity))


# The paths a story can run on: "launcher", "firmware" (the stand-in's
# database in place of the firmware's) and "fwpcd" (the firmware path with
# the firmware's own configuration database untouched: the stand-in serves
# no token, so a story there has no pcd tokens, version region or catalogue).
WITH_FIRMWARE_DB = ("launcher", "firmware", "fwpcd")


@dataclasses.dataclass(frozen=True)
class Story:
    name: str
    summary: str
    boots: tuple
    # The launcher reads its story from the ESP's file system, which a
    # network boot does not give it: such stories run on the firmware path only.
    paths: tuple = ("launcher", "firmware")
    icount: bool = False  # boot with virtual time that advances with instructions (machine.STORY_ICOUNT_SHIFT)
    # The machine's BMC (firmware path only; the IPMI channel driver is then
    # in the firmware image and the stand-in installs no channel): None, no
    # BMC story; "ipmi_sim", OpenIPMI's simulator (vmtest/bmc/bmc.emu);
    # "ipmi_sim_nosel", the same without a System Event Log (nosel.emu);
    # "absent", no KCS device at all.
    bmc: object = None


# Token spaces of the driver, and one of the story's own.
FLASH_DEVICE_SPACE = "CBDEF572-719D-426E-8A43-75AE913CFFB2"
FLASH_TYPE_BLOCK_SPACE = "EC17A54E-FEC1-431B-AD9C-B4F0BC6E2E56"
FLASH_TEXT1_SPACE = "2F779836-610C-4615-A462-54E73EF16192"
FLASH_TEXT2_SPACE = "E9A68F2A-13F1-4505-B6A1-E182188AC49A"
BIOS_REGION_SPACE = "FFD4675E-FF47-46D9-AC24-8B331F937737"
BOOT_SCRIPT_SPACE = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"
STORY_SPACE = "0B5E1D7A-3C2F-4E91-A6D8-52F07C9B13E4"
# The configuration database token that holds the flash map's address.
FLASH_MAP_SPACE = "C51F1883-DF00-4F6A-08A0-369F6098FDAF"
FLASH_MAP_TOKEN = 0x30000017
# BIOS version, board identifier, core version: as long as their places in
# the region allow (24, 25 characters), the first and last with a blank.
VERSION_TEXTS = ("QEMU Q35 BIOS 2.04.1127 ", "BDA-Q35-BOARD-REV-C-0042", "Core 5.32 build 0815")

NVME_A = NvmeDisk(serial="BDA-NVME-0001")
NVME_B = NvmeDisk(serial="BDA-NVME-0002")
# Leading and trailing spaces on both, an odd-length model text and mixed case,
# so that a wrong byte-pair order, a missing trim or a case change all show.
SATA = SataDisk(model="  Bda Sata Disk 7Xq  ", serial="  SN-4421z  ")
USB = UsbStick()
PXE = PxeNic()

STORIES = [
    Story("nvme", "NVMe disk: first boot, the same disk again, then another serial on the same machine", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, note="first boot: no record yet"),
        Boot(NVME_A, PET_SAME, UNCHANGED, CALLS_SENT, note="same disk again"),
        Boot(NVME_B, pet_changed(2, 2, 2), Record(2, 2, 2, NVME_B), CALLS_SENT, note="another NVMe serial"),
    ), paths=WITH_FIRMWARE_DB),
    Story("sata", "SATA disk with padded model and serial: first boot, then again with status word 0x180", (
        Boot(SATA, PET_SAME, Record(2, 2, 2, SATA), CALLS_SENT, note="first boot"),
        Boot(SATA, PET_SAME, UNCHANGED, CALLS_SENT, status=0x180, note="same disk, status bits 7 and 8 set"),
    ), paths=WITH_FIRMWARE_DB),
    Story("usb", "USB stick after an NVMe disk, and the same stick again", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, note="first boot from the disk"),
        Boot(USB, pet_changed(3, 2, 2), Record(3, 2, 2, USB), CALLS_SENT, note="USB stick after the disk"),
        Boot(USB, pet_changed(3, 3, 2), Record(3, 3, 2, USB), CALLS_SENT, note="the same stick again"),
    ), paths=WITH_FIRMWARE_DB),
    Story("planted", "a PetAlertCfg with runtime access planted before the driver: replaced by the driver's own", (
        # Believed, the planted history would make this boot a change from a
        # removable device (critical 02 03 01).
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, plant=Record(3, 1, 127, NVME_B),
             note="record planted with attributes 7"),
        Boot(NVME_A, PET_SAME, UNCHANGED, CALLS_SENT, note="same disk again: the driver's record is read"),
    ), paths=WITH_FIRMWARE_DB),
    Story("policy0", "policy HOB data byte 0: no alert", (
        Boot(NVME_A, None, ABSENT, CALLS_NONE, policy=0),
    ), paths=WITH_FIRMWARE_DB),
    Story("nopolicy", "no policy HOB at all: no alert", (
        Boot(NVME_A, None, ABSENT, CALLS_NONE, policy=None),
    ), paths=WITH_FIRMWARE_DB),
    Story("nochannel", "no management channel: nothing sent, the record still written", (
        Boot(NVME_A, None, Record(2, 2, 2, NVME_A), CALLS_NONE, channel=False),
    ), paths=WITH_FIRMWARE_DB),
    Story("busychannel", "status word 0x200: nothing sent, the record still written", (
        Boot(NVME_A, None, Record(2, 2, 2, NVME_A), CALLS_HELD, status=0x200),
    )),
    Story("tscmeasure", "the driver's 1 ms calibration against QEMU's ACPI timer, in virtual time", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, tsc_check=True,
             note="published frequency against 100 ms of Stall"),
    ), icount=True),
    Story("tsctable", "a TSC frequency table published before the driver loads: used as it is, nothing measured", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, tsc_table=2_000_000_000,
             note="the stage publishes 2 GHz first"),
    )),
    Story("version", "a flash map with a firmware version region: its texts in BootLibStrings, unless its hash fails", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, version=VERSION_TEXTS,
             note="strings 21 to 23 take the region's texts"),
        Boot(NVME_A, PET_SAME, UNCHANGED, CALLS_SENT, version=VERSION_TEXTS, version_hash_ok=False,
             note="the region's digest does not match: the defaults stay"),
    )),
    Story("configdb", "the stage's configuration database serves the story's tokens in the driver's spaces", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, pcd=(
            (FLASH_DEVICE_SPACE, 0x20000001, "u32", 0x12345678, False),
            (FLASH_DEVICE_SPACE, 0x12345678, "ptr", bytes(range(1, 25)), False),
            (FLASH_DEVICE_SPACE, 0x40, "ptr", b"\xEF\x40\x18", True),
            (BOOT_SCRIPT_SPACE, 0x30000, "u64", 0, False),
            (BOOT_SCRIPT_SPACE, 0x30001, "u64", 0x7E000000, True),
        ), pcd_spaces=((STORY_SPACE, True),), note="tokens of three kinds, one space refusing enumeration"),
    )),
    Story("bootscript", "the S3 boot script record in real firmware: created below 4 GiB, closed at DXE SMM ready-to-lock", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, boot_script=True, pcd=(
            (BOOT_SCRIPT_SPACE, 0x30000, "u64", 0, False),
            (BOOT_SCRIPT_SPACE, 0x30001, "u64", 0, False),
        ), note="both tokens declared, no record yet; no SMM on this firmware"),
    )),
]

# The flash part catalogue of a platform without an SPI controller: a JEDEC
# SPI part that is not there (C2 20 17) and the generic entry, whose
# geometry the part's SFDP tables give. The SPI flash stand-in answers for a
# 16 MiB part: JEDEC ID EF 40 18, uniform 4 KiB erase with opcode 0x20.
LAST_FLASH_DEVICE = 0x20000001
SFDP_ENTRY = 0x12345678
ABSENT_PART = 0x100
BIOS_REGION_TOKEN = 0x101026
BIOS_REGION_SENTINEL = 0x5A5A5A5A  # no controller: the driver writes nothing here
FLASH_PART_ID = bytes([0xEF, 0x40, 0x18])
FLASH_PART_SFDP = sfdp_space(density=0x07FFFFFF)


def flash_catalogue(last):
    return (
        (FLASH_DEVICE_SPACE, LAST_FLASH_DEVICE, "u32", last, False),
        (FLASH_DEVICE_SPACE, ABSENT_PART, "ptr", flash_device_config(3, 0x001720C2, 0, 16, 4096), True),
        (FLASH_TYPE_BLOCK_SPACE, ABSENT_PART, "ptr", spi_type_block(), True),
        (FLASH_TEXT1_SPACE, ABSENT_PART, "ptr", b"Other vendor", True),
        (FLASH_TEXT2_SPACE, ABSENT_PART, "ptr", b"Absent part", True),
        (FLASH_DEVICE_SPACE, SFDP_ENTRY, "ptr", flash_device_config(3, SFDP_ENTRY), True),
        (FLASH_TYPE_BLOCK_SPACE, SFDP_ENTRY, "ptr", spi_type_block(), True),
        (FLASH_TEXT1_SPACE, SFDP_ENTRY, "ptr", b"Generic", True),
        (FLASH_TEXT2_SPACE, SFDP_ENTRY, "ptr", b"SFDP part", True),
        (BIOS_REGION_SPACE, BIOS_REGION_TOKEN, "u32", BIOS_REGION_SENTINEL, False),
    )


# The SFDP header at 0, then the nine double words of the basic table at 0x30.
SFDP_READS = "S000000:16,S000030:36"
FLASH_BOOT = dict(debug_code_hob=True, spi_flash=FLASH_PART_ID, sfdp=FLASH_PART_SFDP, post_code=0x41,
                  debug_code="41", pcd_after=((LAST_FLASH_DEVICE, SFDP_ENTRY),))

STORIES.append(Story(
    "flashpart", "flash part identification without an SPI controller: the absent JEDEC part, then the SFDP entry", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, pcd=flash_catalogue(0),
             spi_calls="J3," + SFDP_READS, note="no remembered part: the walk, then the generic entry", **FLASH_BOOT),
        Boot(NVME_A, PET_SAME, UNCHANGED, CALLS_SENT, pcd=flash_catalogue(SFDP_ENTRY), spi_calls=SFDP_READS,
             note="the generic entry remembered: only it is probed", **FLASH_BOOT),
    )))

STORIES.append(Story(
    "nocatalogue", "the SPI flash stand-in and the debug-code HOB, but no flash part catalogue: nothing probed", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, debug_code_hob=True, spi_flash=FLASH_PART_ID,
             sfdp=FLASH_PART_SFDP, spi_calls="none",
             note="no catalogue token held: no JEDEC or SFDP read, no POST code, LastFlashDeviceToken not written"),
    ), paths=WITH_FIRMWARE_DB))

STORIES.append(Story(
    "pxe", "the firmware's PXE option after an NVMe disk: its path leads to no file system, so nothing is sent", (
        Boot(NVME_A, PET_SAME, Record(2, 2, 2, NVME_A), CALLS_SENT, note="first boot from the disk"),
        Boot(PXE, None, UNCHANGED, CALLS_NONE, note="PXE option PciRoot/Pci/MAC: no message, record unchanged"),
    ), paths=("firmware", "fwpcd")))

# Requests the reporter sends to the BMC itself (network function and LUN
# byte, command, data): Get Device ID; a Platform Event Message of the BIOS
# (System Firmware Progress, offset 2, "starting the OS boot"); Add SEL Entry
# with a system event record of the same fields.
KCS_GET_DEVICE_ID = bytes([0x06 << 2, 0x01])
KCS_PLATFORM_EVENT = bytes([0x04 << 2, 0x02, 0x01, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF])
KCS_ADD_SEL_ENTRY = bytes([0x0A << 2, 0x44, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x04, 0x0F, 0x00, 0x6F, 0xC2,
                           0x13, 0xFF])
# A boot with the platform's own channel driver: nothing reaches the
# stand-in's recording channel (there is none), the reporter asks the BMC
# for its identity to time a real exchange.
BMC_BOOT = dict(channel=False, kcs=(KCS_GET_DEVICE_ID,))

STORIES += [
    Story("bmcnvme", "a real BMC behind KCS: NVMe disk, the same disk, then a USB stick; its log read with ipmitool", (
        Boot(NVME_A, None, Record(2, 2, 2, NVME_A), CALLS_NONE, logged=PET_SAME, note="first boot: one plain event",
             **BMC_BOOT),
        Boot(NVME_A, None, UNCHANGED, CALLS_NONE, logged=PET_SAME, note="same disk: a second plain event", **BMC_BOOT),
        Boot(USB, None, Record(3, 2, 2, USB), CALLS_NONE, logged=pet_changed(3, 2, 2),
             note="USB stick: a changed-device event with kinds 3 2 2", **BMC_BOOT),
    ), paths=("firmware",), bmc="ipmi_sim"),
    Story("bmcpolicy0", "a real BMC behind KCS, policy byte 0: nothing in its log", (
        Boot(NVME_A, None, ABSENT, CALLS_NONE, policy=0, **BMC_BOOT),
    ), paths=("firmware",), bmc="ipmi_sim"),
    Story("bmcabsent", "the IPMI channel driver on a machine without a BMC: not ready, nothing sent, a short delay", (
        Boot(NVME_A, None, Record(2, 2, 2, NVME_A), CALLS_NONE, chansend=PET_SAME,
             note="no KCS device: the status port reads 0xFF", **BMC_BOOT),
    ), paths=("firmware",), bmc="absent", icount=True),
    Story("bmcerror", "a BMC without a System Event Log: it answers an error completion code, nothing is logged", (
        Boot(NVME_A, None, Record(2, 2, 2, NVME_A), CALLS_NONE, channel=False,
             kcs=(KCS_GET_DEVICE_ID, KCS_PLATFORM_EVENT, KCS_ADD_SEL_ENTRY), chansend=PET_SAME,
             note="ipmi_sim with its SEL never enabled"),
    ), paths=("firmware",), bmc="ipmi_sim_nosel"),
]

BY_NAME = {story.name: story for story in STORIES}
