"""One QEMU q35 machine with Debian's OVMF: its disks, its variable store, its boots.

A Machine owns a work folder with a private copy of the OVMF variable store,
so non-volatile variables persist across the boots of one machine and nowhere
else. Each boot presents the folder esp/ as the boot disk (QEMU's vvfat, read
only, with a throw-away write overlay), attached as NVMe, SATA or USB storage
with bootindex=0, and captures the serial console in a log file.

Two paths bring the driver into the firmware:
- "launcher": the ESP boots the launcher, which reads \\VMTEST\\STORY.CFG, sets
  the stage, loads the driver image from the ESP and signals ReadyToBoot;
- "firmware": the firmware image is a copy of OVMF's code with the platform
  stand-in's two files and the driver's file in its DXE volume (fdimage.py);
  the DXE core dispatches them, the stand-in reads the story from QEMU's
  firmware configuration file opt/bda/story, the boot manager signals
  ReadyToBoot, and the ESP's reporter prints what happened.
"""

import ctypes
import dataclasses
import os
import signal
import shutil
import subprocess
import time
from pathlib import Path

import fdimage
from resultline import ResultLine, find_result

HARNESS_DIR = Path(__file__).resolve().parent
# The project's package installer; "demo" covers QEMU, OVMF and the build tools.
INSTALL_SCRIPT = HARNESS_DIR.parent.parent / "tools" / "install-deps.sh"

OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
QEMU = "qemu-system-x86_64"

# The model number QEMU's NVMe controller reports in Identify Controller
# (bytes 24-63, space padded); the serial is the device's serial= property.
QEMU_NVME_MODEL = "QEMU NVMe Ctrl"

# Image files as the launcher finds them on the ESP.
LAUNCHER_FILE = "BdaVmLauncher.efi"
BASELINE_FILE = "BdaVmBaseline.efi"
DRIVER_FILES = {"default": "BootDeviceAlertDxe.efi", "q35": "BootDeviceAlertDxeQ35.efi",
                "profile": "BootDeviceAlertDxeProfile.efi"}  # the profile variant, launcher path only
# The firmware path's files: the reporter application, the stand-in's two
# firmware files (dispatched right before and right after the driver's), the
# driver's firmware file, and the empty image in the driver's file's place.
REPORTER_FILE = "BdaVmReporter.efi"
STANDIN_FILES = ("BdaVmStandIn.ffs", "BdaVmStandInAfter.ffs")
BASELINE_AS_DRIVER_FILE = "BdaVmBaselineAsDriver.ffs"
# The management channel driver over IPMI KCS (ipmichannel/), one per driver
# image's settings: the firmware file added for the stories with a BMC.
CHANNEL_FILES = {"default": "IpmiChannelDxe.ffs", "q35": "IpmiChannelDxeQ35.ffs"}
PATHS = ("launcher", "firmware")
# The firmware configuration file the stand-in reads its story from.
STORY_FW_CFG_NAME = "opt/bda/story"
# QEMU's deterministic instruction counting: virtual time and the TSC advance
# with executed instructions, so figures leave out the emulator's translation.
ICOUNT_ARGS = ["-icount", "shift=0,align=off,sleep=off"]
# Stories that check the guest's own timing boot with icount at shift 3 (8 ns
# an instruction): about 9 s a boot, where shift 0 takes about 50 s. Waits for
# the host's I/O still count there, as the polling instructions they take.
STORY_ICOUNT_SHIFT = 3


def icount_args(shift):
    return ["-icount", f"shift={shift},align=off,sleep=off"]


BOOT_TIMEOUT_TCG = 120
BOOT_TIMEOUT_KVM = 60
PROBE_TIMEOUT = 20


def _die_with_parent():
    """In the child before exec: SIGTERM when the harness dies, so no machine
    outlives it (a BMC simulator it talks to is stopped the same way)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


class HarnessError(Exception):
    """The harness could not run a boot at all (not a finding about the driver)."""


class FirmwareFault(HarnessError):
    """The boot stopped in a processor exception (a finding: the stories count
    it as a failed check, not as a boot they could not run)."""


# The firmware's exception handler prints this, then its registers and the
# image the faulting address lies in, and halts: the machine never powers off.
FAULT_MARKER = b"!!!! X64 Exception"
FAULT_IMAGE_MARKER = b"!!!! Find image"


def _fault_summary(text):
    """The exception's first line, RIP and the image line, from the serial log's bytes."""
    lines = text.decode("latin-1").replace("\r", "").split("\n")
    keep = [line.strip() for line in lines if "X64 Exception" in line or line.startswith("RIP") or
            line.startswith("RAX") or "Find image" in line]
    return " | ".join(keep)


def _wait_watching(process, log, timeout):
    """Waits for QEMU to end; stops it early when the serial log shows a
    processor exception. Answers (return code or None on timeout, the
    exception's summary or None)."""
    deadline = time.monotonic() + timeout
    seen_at = None
    while True:
        try:
            return process.wait(timeout=0.25), None
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        text = log.read_bytes() if log.exists() else b""
        if seen_at is None and FAULT_MARKER in text:
            seen_at = now
        # The handler prints its dump in well under a second; the image line ends it.
        if seen_at is not None and (FAULT_IMAGE_MARKER in text[text.find(FAULT_MARKER):] or now - seen_at > 3):
            process.kill()
            process.wait()
            return None, _fault_summary(text[text.find(FAULT_MARKER):])
        if now > deadline:
            process.kill()
            process.wait()
            return None, None


# --- Boot disks ---------------------------------------------------------------


def _field(text, width):
    """The text as a fixed-width, space-padded identity field, as the device holds it."""
    return text[:width].ljust(width)


def trimmed_identity(model, serial):
    """The identity text the driver should derive: trimmed model, "_", trimmed serial."""
    return _field(model, 40).strip(" ") + "_" + _field(serial, 20).strip(" ")


@dataclasses.dataclass(frozen=True)
class NvmeDisk:
    serial: str
    kind_name = "NVMe disk"
    boot_device_kind = 2
    messaging_node = (3, 0x17)

    @property
    def model(self):
        return QEMU_NVME_MODEL

    @property
    def identity(self):
        return trimmed_identity(self.model, self.serial)

    def qemu_args(self, drive):
        return ["-device", f"nvme,drive={drive},serial={self.serial},bootindex=0"]

    def describe(self):
        return f"NVMe controller, serial={self.serial!r}"


@dataclasses.dataclass(frozen=True)
class SataDisk:
    model: str
    serial: str
    kind_name = "SATA disk"
    boot_device_kind = 2
    messaging_node = (3, 0x12)

    @property
    def identity(self):
        return trimmed_identity(self.model, self.serial)

    def ata_fields(self):
        """IDENTIFY words 10-19 and 27-46 as QEMU stores them: space padded, two
        characters per word with the first in the high byte (so swapped in memory)."""

        def words(text, width):
            padded = _field(text, width).encode("ascii")
            return bytes(padded[i ^ 1] for i in range(width))

        return words(self.serial, 20), words(self.model, 40)

    def qemu_args(self, drive):
        for text in (self.model, self.serial):
            if "," in text:
                raise HarnessError("a comma cannot pass through QEMU's option syntax")
        return [
            "-device", "ahci,id=ahci0",
            "-device", f"ide-hd,drive={drive},bus=ahci0.0,model={self.model},serial={self.serial},bootindex=0",
        ]

    def describe(self):
        return f"SATA disk on AHCI, model={self.model!r}, serial={self.serial!r}"


@dataclasses.dataclass(frozen=True)
class UsbStick:
    kind_name = "USB stick"
    boot_device_kind = 3
    messaging_node = (3, 0x05)
    identity = ""

    def qemu_args(self, drive):
        return ["-device", "qemu-xhci,id=xhci0", "-device", f"usb-storage,bus=xhci0.0,drive={drive},bootindex=0"]

    def describe(self):
        return "USB mass storage on an xHCI controller"


@dataclasses.dataclass(frozen=True)
class PxeNic:
    """A network card whose firmware PXE option (PciRoot/Pci/MAC) boots the
    ESP folder's application over QEMU's own DHCP and TFTP service. The
    guest is cut off from the host's network (restrict=on): the emulator
    answers DHCP and TFTP itself and nothing leaves it."""
    kind_name = "PXE network card"
    boot_device_kind = 1
    messaging_node = (3, 0x0B)
    identity = ""
    network = True

    def qemu_args(self, drive, esp=None):
        return [
            "-netdev", f"user,id=net0,restrict=on,tftp={esp},bootfile=EFI/BOOT/BOOTX64.EFI",
            "-device", "virtio-net-pci,netdev=net0,mac=52:54:00:12:34:56,bootindex=0",
        ]

    def describe(self):
        return "virtio network card, PXE boot over IPv4 from QEMU's built-in DHCP and TFTP (no host network)"


# --- The platform -------------------------------------------------------------


def ensure_platform():
    """Installs qemu-system-x86 and ovmf with apt-get when they are missing."""
    if shutil.which(QEMU) and OVMF_CODE.exists() and OVMF_VARS.exists():
        return
    print(f"vmtest: QEMU or OVMF missing, running {INSTALL_SCRIPT}", flush=True)
    subprocess.run(["bash", str(INSTALL_SCRIPT), "demo"], check=False, stdin=subprocess.DEVNULL)
    if not (shutil.which(QEMU) and OVMF_CODE.exists() and OVMF_VARS.exists()):
        raise HarnessError(f"{QEMU} or {OVMF_CODE} still missing after {INSTALL_SCRIPT}")


def base_qemu_args(accel, vars_file, serial_log, code=OVMF_CODE):
    return [
        QEMU,
        "-machine", f"q35,accel={accel}",
        "-m", "256", "-smp", "1",
        "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot",
        "-serial", f"file:{serial_log}",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}",
    ]


@dataclasses.dataclass
class BootOutcome:
    log_path: Path
    seconds: float
    exit_code: int
    result: ResultLine
    story_size: int  # bytes of the story text the boot was given


class Images:
    """The built images a machine boots: for the launcher path the launcher,
    the baseline and the driver on the ESP; for the firmware path a firmware
    image with the stand-in's files and the driver's file (or, with
    `in_driver_place="baseline"`, the empty image in the driver's file's
    place), and the reporter on the ESP. With `channel="ipmi"` the firmware
    image also holds the IPMI channel driver's file of the same settings."""

    def __init__(self, build_dir, image, path="launcher", in_driver_place="driver", channel=None, stand_in=True):
        self.build_dir = Path(build_dir)
        if image not in DRIVER_FILES:
            raise HarnessError(f"unknown image {image!r}; choose from {sorted(DRIVER_FILES)}")
        if path not in PATHS:
            raise HarnessError(f"unknown path {path!r}; choose from {PATHS}")
        self.image = image
        self.path = path
        self.launcher = self.build_dir / LAUNCHER_FILE
        self.baseline = self.build_dir / BASELINE_FILE
        self.driver = self.build_dir / DRIVER_FILES[image]
        self.reporter = self.build_dir / REPORTER_FILE
        self.driver_file = self.driver.with_suffix(".ffs")
        if in_driver_place == "baseline":
            self.driver_file = self.build_dir / BASELINE_AS_DRIVER_FILE
        self.in_driver_place = in_driver_place
        # stand_in=False (firmware path): the driver's file alone in the
        # firmware image, as a platform that takes it as it is has it; the
        # ESP's application is then the launcher in mode=look.
        self.stand_in = stand_in
        self.firmware_files = [self.build_dir / STANDIN_FILES[0], self.driver_file, self.build_dir / STANDIN_FILES[1]]
        if not stand_in:
            self.firmware_files = [self.driver_file]
        self.channel = channel
        if channel == "ipmi":
            if path != "firmware" or image not in CHANNEL_FILES:
                raise HarnessError("the IPMI channel driver ships in the firmware image of the default or q35 settings")
            self.firmware_files.append(self.build_dir / CHANNEL_FILES[image])
        elif channel is not None:
            raise HarnessError(f"unknown channel driver {channel!r}")
        needed = [self.launcher, self.baseline, self.driver]
        if path == "firmware":
            needed = [self.reporter if stand_in else self.launcher] + self.firmware_files
        for file in needed:
            if not file.exists():
                raise HarnessError(f"{file} is missing: build the project first (cmake --build)")
        self._firmware = None

    @property
    def label(self):
        label = self.image if self.in_driver_place == "driver" else f"{self.image}-{self.in_driver_place}"
        label += "-ipmi" if self.channel else ""
        return label if self.stand_in else f"{label}-alone"

    def firmware(self, work_dir):
        """The firmware image to boot (OVMF's own code for the launcher path),
        built once per set of inputs and shared by the machines of a work folder."""
        if self.path == "launcher":
            return OVMF_CODE
        if self._firmware is None:
            out = Path(work_dir) / "firmware" / f"OVMF_CODE_BDA_{self.label}.fd"
            try:
                self._firmware = fdimage.cached_image(OVMF_CODE, self.firmware_files, out)
            except (fdimage.ImageError, OSError) as error:
                raise HarnessError(f"building the firmware image failed: {error}")
        return self._firmware


class Machine:
    def __init__(self, work_dir, images, accel, firmware_dir=None, icount=False, icount_shift=None):
        self.work_dir = Path(work_dir)
        self.images = images
        self.accel = accel
        self.extra_args = ICOUNT_ARGS if icount else []
        if icount_shift is not None and accel == "tcg":
            self.extra_args = icount_args(icount_shift)
        if self.work_dir.exists():
            shutil.rmtree(self.work_dir)
        (self.work_dir / "esp" / "EFI" / "BOOT").mkdir(parents=True)
        boot_application = self.work_dir / "esp" / "EFI" / "BOOT" / "BOOTX64.EFI"
        if images.path == "firmware" and images.stand_in:
            self.code = images.firmware(firmware_dir or self.work_dir.parent)
            shutil.copyfile(images.reporter, boot_application)
        elif images.path == "firmware":
            self.code = images.firmware(firmware_dir or self.work_dir.parent)
            (self.work_dir / "esp" / "VMTEST").mkdir()
            shutil.copyfile(images.launcher, boot_application)
        else:
            self.code = OVMF_CODE
            (self.work_dir / "esp" / "VMTEST").mkdir()
            shutil.copyfile(images.launcher, boot_application)
            shutil.copyfile(images.driver, self.work_dir / "esp" / "VMTEST" / "DRIVER.EFI")
            shutil.copyfile(images.baseline, self.work_dir / "esp" / "VMTEST" / "BASELINE.EFI")
        self.vars_file = self.work_dir / "OVMF_VARS.fd"
        shutil.copyfile(OVMF_VARS, self.vars_file)
        self.boots = 0

    def boot(self, disk, config, marker="@@BDA-RESULT@@", timeout=None, devices=()):
        """Boots once from `disk` with the story `config` (a dict, or (key,
        value) pairs when a key repeats: the launcher's STORY.CFG, or the
        stand-in's firmware configuration file), and the QEMU arguments
        `devices` (a BMC, for instance); answers the outcome with the parsed
        result line."""
        self.boots += 1
        pairs = config.items() if isinstance(config, dict) else config
        lines = [f"{key}={value}" for key, value in pairs]
        story_text = "\n".join(lines) + "\n"
        log = self.work_dir / f"boot{self.boots}.log"
        args = base_qemu_args(self.accel, self.vars_file, log, self.code) + self.extra_args + list(devices)
        if self.images.path == "firmware" and self.images.stand_in:
            story = self.work_dir / f"story{self.boots}.txt"
            story.write_text(story_text)
            args += ["-fw_cfg", f"name={STORY_FW_CFG_NAME},file={story}"]
        else:
            (self.work_dir / "esp" / "VMTEST" / "STORY.CFG").write_text(story_text)
        if getattr(disk, "network", False):
            args += disk.qemu_args("esp", self.work_dir / "esp")
        else:
            args += ["-drive", f"file=fat:{self.work_dir / 'esp'},format=raw,if=none,id=esp,snapshot=on"]
            args += disk.qemu_args("esp")
        (self.work_dir / f"boot{self.boots}.cmd").write_text(" ".join(args) + "\n")
        if timeout is None:
            timeout = BOOT_TIMEOUT_KVM if self.accel == "kvm" else BOOT_TIMEOUT_TCG
        start = time.monotonic()
        output_path = self.work_dir / f"boot{self.boots}.out"
        with open(output_path, "wb") as output_file:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=output_file, stderr=subprocess.STDOUT,
                                       preexec_fn=_die_with_parent)
            returncode, fault = _wait_watching(process, log, timeout)
        seconds = time.monotonic() - start
        if fault is not None:
            raise FirmwareFault(f"boot {self.boots}: the firmware stopped with a processor exception after "
                                f"{seconds:.1f} s: {fault}; serial log: {log}")
        if returncode is None:
            raise HarnessError(f"boot {self.boots} did not power off within {timeout} s; serial log: {log}")
        output = output_path.read_bytes().decode(errors="replace").strip()
        if returncode != 0:
            raise HarnessError(f"QEMU exited with {returncode}: {output}")
        text = log.read_bytes().decode("latin-1") if log.exists() else ""
        result = find_result(text, marker)
        if result is None:
            raise HarnessError(f"boot {self.boots}: no result line in {log}")
        return BootOutcome(log, seconds, returncode, result, len(story_text.encode("ascii")))


# --- Accelerator choice ----------------------------------------------------------


KVM_UNAVAILABLE = "KVM unavailable, software emulation"


def probe_kvm(work_dir, images):
    """(True, how long the probe took) when /dev/kvm exists and a short probe
    boot really completes under KVM; otherwise (False, why not)."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False, f"{KVM_UNAVAILABLE} (no usable /dev/kvm)"
    machine = Machine(Path(work_dir) / "kvm-probe", images, "kvm")
    try:
        outcome = machine.boot(NvmeDisk("BDA-PROBE"), {"mode": "probe"}, marker="@@BDA-PROBE@@",
                               timeout=PROBE_TIMEOUT)
    except HarnessError:
        return False, (f"{KVM_UNAVAILABLE} (a probe boot under /dev/kvm did not finish within {PROBE_TIMEOUT} s; "
                       f"its log: {machine.work_dir / 'boot1.log'})")
    if not outcome.result.crc_ok:
        return False, f"{KVM_UNAVAILABLE} (the probe boot's result line was damaged)"
    return True, f"KVM probe boot took {outcome.seconds:.1f} s"


def choose_accel(work_dir, images, refresh=False):
    """The accelerator for this work folder and why: BDA_VM_ACCEL if set, else
    the cached probe result, else a new probe (KVM when it works, otherwise
    TCG)."""
    forced = os.environ.get("BDA_VM_ACCEL")
    if forced:
        return forced, "set by BDA_VM_ACCEL"
    cache = Path(work_dir) / "accel"
    if cache.exists() and not refresh:
        lines = cache.read_text().splitlines()
        accel = lines[0].strip() if lines else "tcg"
        reason = lines[1] if len(lines) > 1 else (KVM_UNAVAILABLE if accel == "tcg" else "KVM")
        return accel, f"{reason}; decided before, kept in {cache}"
    works, reason = probe_kvm(work_dir, images)
    accel = "kvm" if works else "tcg"
    Path(work_dir).mkdir(parents=True, exist_ok=True)
    cache.write_text(f"{accel}\n{reason}\n")
    return accel, reason
