"""A BMC for the machine: OpenIPMI's simulator ipmi_sim behind QEMU's KCS interface.

QEMU's isa-ipmi-kcs device (I/O base 0xCA2, QEMU's default) talks to an
ipmi-bmc-extern BMC over a socket chardev; ipmi_sim listens on that socket
with its "VM" codec (vmtest/bmc/lan.conf, serial channel 15) and serves IPMI
over LAN (RMCP+) on 127.0.0.1, where ipmitool reads its System Event Log as
an administrator would. The simulator keeps its SEL in its state folder, so
one folder holds a machine's whole history across the boots of a story,
each boot with a simulator of its own.

Every simulator gets two ports of its own (the chardev's TCP port and the
LAN UDP port), leased under a lock file shared by every process of this
machine, so stories run in parallel. A simulator never outlives the harness:
it runs under timeout(1) with a hard limit, the harness stops it when the
boot is over (also on failure), and the kernel stops it when the harness
dies (PR_SET_PDEATHSIG).

Other BMCs a story may boot with: QEMU's own ipmi-bmc-sim (no ipmi_sim, no
LAN), or no BMC device at all.
"""

import atexit
import ctypes
import dataclasses
import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

HARNESS_DIR = Path(__file__).resolve().parent
BMC_CONFIG_DIR = HARNESS_DIR.parent / "bmc"

IPMI_SIM = "ipmi_sim"
IPMITOOL = "ipmitool"
# The LAN user of vmtest/bmc/lan.conf, an administrator.
LAN_USER = "admin"
LAN_PASSWORD = "bda-admin"
CIPHER_SUITE = 3
# QEMU's isa-ipmi-kcs default I/O base (data at the base, status and command
# at base + 1), where the channel driver looks by default.
KCS_IO_BASE = 0xCA2

# Ports are leased from this range; a lease is a lock file held while the
# simulator runs, and a port is taken only when nothing else is bound to it.
PORT_RANGE = (21000, 29000)
PORT_LOCK_DIR = Path("/tmp/bda-vmtest-ports")
# Longest any simulator may live (the longest story's boots take far less).
SIM_HARD_LIMIT_S = 900
SIM_START_TIMEOUT_S = 15
IPMITOOL_TIMEOUT_S = 20
IPMITOOL_ATTEMPTS = 3

PR_SET_PDEATHSIG = 1


class BmcError(Exception):
    """The BMC could not be started or read (not a finding about the driver)."""


def ensure_tools():
    """Installs openipmi and ipmitool with the project's installer when missing."""
    if shutil.which(IPMI_SIM) and shutil.which(IPMITOOL):
        return
    installer = HARNESS_DIR.parent.parent / "tools" / "install-deps.sh"
    subprocess.run(["bash", str(installer), "bmc"], check=False, stdin=subprocess.DEVNULL)
    if not (shutil.which(IPMI_SIM) and shutil.which(IPMITOOL)):
        raise BmcError(f"{IPMI_SIM} or {IPMITOOL} still missing after {installer} bmc")


def _die_with_parent():
    """In the child before exec: SIGTERM when the harness process dies, so
    timeout(1) passes it on and the simulator ends with it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _port_free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


class PortLease:
    """Ports nobody else on this machine uses while the lease is held."""

    def __init__(self, count):
        PORT_LOCK_DIR.mkdir(parents=True, exist_ok=True)
        self.ports = []
        self._locks = []
        candidates = list(range(*PORT_RANGE))
        random.SystemRandom().shuffle(candidates)
        for port in candidates:
            if len(self.ports) == count:
                break
            lock = open(PORT_LOCK_DIR / f"{port}.lock", "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            if not _port_free(port):
                lock.close()
                continue
            self.ports.append(port)
            self._locks.append(lock)
        if len(self.ports) != count:
            self.release()
            raise BmcError(f"no {count} free ports in {PORT_RANGE}")

    def release(self):
        for lock in self._locks:
            lock.close()
        self._locks = []


# Every simulator this process started and has not stopped yet: stopped at
# exit and on SIGTERM/SIGINT whatever else happens.
_RUNNING = set()
_RUNNING_LOCK = threading.Lock()


def _stop_all():
    with _RUNNING_LOCK:
        running = list(_RUNNING)
    for sim in running:
        sim.stop()


def _on_signal(number, _frame):
    _stop_all()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


atexit.register(_stop_all)
if threading.current_thread() is threading.main_thread():
    for _number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        if signal.getsignal(_number) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(_number, _on_signal)


def _listening_tcp(port):
    """True when something listens on 127.0.0.1:port (read from /proc, so the
    simulator sees no connection of ours)."""
    wanted = f"0100007F:{port:04X}"
    try:
        lines = Path("/proc/net/tcp").read_text().splitlines()[1:]
    except OSError:
        return False
    return any(line.split()[1] == wanted and line.split()[3] == "0A" for line in lines)


@dataclasses.dataclass
class SelEvent:
    """One line of `ipmitool sel elist`, split at its bars: record ID, then
    what follows the date and time columns."""
    record_id: int
    columns: tuple  # sensor, event, direction or the OEM record's fields
    text: str  # the line as printed

    @property
    def sensor(self):
        return self.columns[0] if self.columns else ""


def parse_elist(text):
    events = []
    for line in text.splitlines():
        parts = [part.strip() for part in line.split("|")]
        if len(parts) < 4 or not parts[0].strip().isalnum():
            continue
        try:
            record_id = int(parts[0], 16)
        except ValueError:
            continue
        events.append(SelEvent(record_id, tuple(parts[3:]), line.rstrip()))
    return events


class IpmiSim:
    """One ipmi_sim process on the state folder `state_dir`, configured from
    vmtest/bmc/ (`variant` names the command file: bmc.emu, or another one
    for a BMC set up differently)."""

    def __init__(self, run_dir, state_dir, variant="bmc.emu", log_name="ipmi_sim.log"):
        self.run_dir = Path(run_dir)
        self.state_dir = Path(state_dir)
        self.variant = variant
        self.log_path = self.run_dir / log_name
        self.process = None
        self.lease = None
        self.serial_port = self.lan_port = None

    # -- life ------------------------------------------------------------------

    def start(self):
        ensure_tools()
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.lease = PortLease(2)
        self.serial_port, self.lan_port = self.lease.ports
        template = (BMC_CONFIG_DIR / "lan.conf").read_text()
        config = self.run_dir / "lan.conf"
        config.write_text(template.replace("@LAN_PORT@", str(self.lan_port))
                          .replace("@SERIAL_PORT@", str(self.serial_port))
                          .replace("@LAN_USER@", LAN_USER).replace("@LAN_PASSWORD@", LAN_PASSWORD))
        command = ["timeout", "--kill-after=5", str(SIM_HARD_LIMIT_S), IPMI_SIM, "-c", str(config),
                   "-f", str(BMC_CONFIG_DIR / self.variant), "-s", str(self.state_dir), "-n"]
        (self.run_dir / "ipmi_sim.cmd").write_text(" ".join(command) + "\n")
        log = open(self.log_path, "ab")
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            preexec_fn=_die_with_parent)
        finally:
            log.close()
        with _RUNNING_LOCK:
            _RUNNING.add(self)
        try:
            self._wait_ready()
        except BmcError:
            self.stop()
            raise
        return self

    def _wait_ready(self):
        deadline = time.monotonic() + SIM_START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise BmcError(f"ipmi_sim exited with {self.process.returncode}; log {self.log_path}")
            if _listening_tcp(self.serial_port):
                # The simulator reads its LAN socket once it listens on the
                # serial one; a short retransmission time for this first look.
                run = self._ipmitool(["-N", "1", "-R", "2", "mc", "info"], attempts=1, check=False)
                if run.returncode == 0:
                    return
            time.sleep(0.05)
        raise BmcError(f"ipmi_sim did not answer within {SIM_START_TIMEOUT_S} s; log {self.log_path}")

    def stop(self):
        process, self.process = self.process, None
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        with _RUNNING_LOCK:
            _RUNNING.discard(self)
        if self.lease is not None:
            self.lease.release()
            self.lease = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()

    # -- the machine's side ----------------------------------------------------

    def qemu_args(self):
        return [
            "-chardev", f"socket,id=ipmi0,host=127.0.0.1,port={self.serial_port},reconnect=10",
            "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmi0",
            "-device", "isa-ipmi-kcs,bmc=bmc0",
        ]

    # -- the administrator's side ------------------------------------------------

    def ipmitool_command(self, arguments):
        # Cipher suite 3 (RMCP+ with HMAC-SHA1 and AES-CBC-128) named: without
        # it ipmitool asks the BMC for its suites first, which ipmi_sim does
        # not answer, and waits 10 s for it.
        return [IPMITOOL, "-I", "lanplus", "-C", str(CIPHER_SUITE), "-H", "127.0.0.1", "-p", str(self.lan_port),
                "-U", LAN_USER, "-P", LAN_PASSWORD] + list(arguments)

    def _ipmitool(self, arguments, attempts=IPMITOOL_ATTEMPTS, check=True):
        run = None
        for _ in range(attempts):
            try:
                run = subprocess.run(self.ipmitool_command(arguments), stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=IPMITOOL_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                continue
            if run.returncode == 0:
                return run
            time.sleep(0.5)  # a lost UDP datagram: the session is set up again
        if check:
            detail = run.stderr.strip() if run is not None else "timed out"
            raise BmcError(f"ipmitool {' '.join(arguments)} failed: {detail}")
        return run if run is not None else subprocess.CompletedProcess(arguments, 1, "", "timed out")

    def ipmitool(self, *arguments):
        """stdout of one ipmitool command over LAN."""
        return self._ipmitool(arguments).stdout

    def sel_elist_text(self):
        return self.ipmitool("sel", "elist")

    def sel_elist(self):
        return parse_elist(self.sel_elist_text())


def qemu_builtin_bmc_args():
    """QEMU's own BMC model behind the same KCS interface."""
    return ["-device", "ipmi-bmc-sim,id=bmc0", "-device", "isa-ipmi-kcs,bmc=bmc0"]
