#!/usr/bin/env python3
"""Demonstration: the driver in real UEFI firmware (QEMU q35 + OVMF).

Builds the images (cmake --preset image) and a firmware image: a copy of
OVMF's code with the driver's firmware file in its DXE volume, between the
two files of the test platform's stand-in (which provides the policy HOB and
a recording management channel), and the IPMI channel driver's file. The
machine has a BMC: OpenIPMI's simulator ipmi_sim behind QEMU's KCS device.
Then boots the machine twice: first from an NVMe disk, then from a USB stick
(or another disk, see --second). The DXE core dispatches the driver, the boot
manager signals ReadyToBoot, the driver's PET message passes the stand-in's
recording channel on its way to the IPMI channel and the BMC, and the ESP's
reporter prints what happened. For each boot the demo shows the boot option
the firmware started (number, description, device path nodes decoded here),
the device kind and identity the driver worked out, the PET message it sent
decoded field by field beside the BMC's log as `ipmitool sel elist` prints
it, and the "PetAlertCfg" record before and after.

  vmtest/demo.py [--second usb|sata|nvme] [--image default|q35] [--no-build] [--bmc none] [--path launcher]

--bmc none boots without a BMC and shows the recording channel alone.
--path launcher shows the quick path instead: the ESP's launcher loads the
driver image and signals ReadyToBoot itself (no BMC).
"""

import argparse
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "harness"))

import bmc  # noqa: E402
import formats  # noqa: E402
import ipmilog  # noqa: E402
from machine import KVM_UNAVAILABLE, HarnessError, Images, Machine, NvmeDisk, SataDisk, UsbStick, choose_accel, ensure_platform  # noqa: E402
from resultline import parse_send, parse_variable  # noqa: E402

STATUS_NAMES = {0: "EFI_SUCCESS", 0x8000000000000002: "EFI_INVALID_PARAMETER", 0x8000000000000003: "EFI_UNSUPPORTED",
                0x8000000000000006: "EFI_NOT_READY", 0x8000000000000007: "EFI_DEVICE_ERROR",
                0x8000000000000012: "EFI_TIMEOUT", 0x800000000000000E: "EFI_NOT_FOUND"}

SECOND_DISKS = {
    "usb": UsbStick(),
    "sata": SataDisk(model="  Demo SATA Disk  ", serial=" DEMO-SATA-77 "),
    "nvme": NvmeDisk(serial="BDA-DEMO-0002"),
}


CALL_PHASES = {
    "launcher": {"B": "baseline image", "L": "driver load and start", "R": "first ReadyToBoot",
                 "A": "second ReadyToBoot", "E": "end"},
    "firmware": {"L": "driver dispatch", "P": "rest of start-up", "R": "ReadyToBoot from the boot manager",
                 "S": "after the driver's handler", "A": "second ReadyToBoot", "E": "end"},
}
SHOWN_PHASES = {"launcher": ("L", "R", "A"), "firmware": ("L", "P", "R", "A")}
CALL_MEMBERS = {"8": "GetStatus", "3": "Send"}


def calls_text(log, path):
    """The channel's call log in words: what the driver asked of the channel, per phase."""
    phases = CALL_PHASES[path]
    parts = []
    phase = None
    seen = {}
    for entry in log:
        if entry in phases:
            phase = entry
            seen.setdefault(phase, [])
        elif phase is not None:
            seen[phase].append(CALL_MEMBERS.get(entry, f"member {entry}"))
    for phase in SHOWN_PHASES[path]:
        calls = seen.get(phase, [])
        parts.append(f"{phases[phase]}: {', '.join(calls) if calls else 'nothing'}")
    return "; ".join(parts)


def status_text(value):
    return STATUS_NAMES.get(value, f"status {value:#018x}")


def build(build_dir):
    for command in (["cmake", "--preset", "image"], ["cmake", "--build", "--preset", "image"]):
        print("$ " + " ".join(command), flush=True)
        subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    print(f"built {build_dir}\n")


def report_bmc(elist_text, sends, shown_before, sim):
    """The BMC's whole log after this boot, the entries this boot added marked."""
    events = bmc.parse_elist(elist_text)
    command = " ".join(sim.ipmitool_command(["sel", "elist"]))
    print(f"BMC's System Event Log, as the administrator reads it ($ {command}):")
    if not events:
        print("    (no entries)")
    for index, event in enumerate(events):
        print(("  + " if index >= shown_before else "    ") + event.text.strip())
    added = [event.columns for event in events[shown_before:]]
    expected = ipmilog.expected_history([send["message"] for send in sends if send["message"] is not None])
    if sends and added == expected:
        print(f"    (+ this boot's {len(added)} entr{'y' if len(added) == 1 else 'ies'}, as the PET above maps to them: "
              "ipmichannel/README.md)")
    elif sends:
        print(f"    (this boot added {len(added)} entries; its PET maps to {len(expected)}: see the channel's status)")
    for kinds in ipmilog.kinds_from_entries(added):
        print(f"    OEM record: device kind now {kinds[0]} ({formats.kind_name(kinds[0])}), stored before "
              f"{kinds[1]} ({formats.kind_name(kinds[1])}) and {kinds[2]} ({formats.kind_name(kinds[2])})")
    return len(events)


def report(number, total, disk, outcome, path):
    result = outcome.result
    print(f"=== Boot {number} of {total}: {disk.describe()} ===")
    if not result.crc_ok:
        print(f"(the result line was damaged; see {outcome.log_path})")
        return None

    current = result["bootcur"]
    option = parse_variable(result.get("bootopt", "absent"))
    if option is None or option[0] == "err":
        print(f"Boot option: BootCurrent {current}, option unreadable")
    else:
        parsed = formats.parse_load_option(option[1])
        active = "active" if parsed["attributes"] & 1 else "inactive"
        print(f"Boot option: Boot{current} \"{parsed['description']}\" ({active}, attributes {parsed['attributes']:#x})")
        print("  device path, node by node:")
        for index, (node_type, subtype, node) in enumerate(parsed["nodes"], start=1):
            print(f"    {index}. {formats.describe_node(node_type, subtype, node)}")

    before = parse_variable(result["cfgbefore"])
    after = parse_variable(result["cfgafter"])
    sends = [parse_send(value) for value in result.all("send")]
    written = after != before
    if path == "firmware":
        loaded = result.number("drvseen")
        print(f"Driver: dispatched by the DXE core from its firmware file ({loaded} image loaded, "
              f"{'still loaded after its entry' if result.status('drvresident') == 0 else 'unloaded after its entry'});"
              f" ReadyToBoot signalled by the boot manager {result.number('rtbruns0')} time(s) before the reporter")
        if result["channel"] == "tap":
            forwarded = result.get("chanfwd", "0:0:0").split(":")
            answer = (f"its GetStatus word {forwarded[2]} (00000180: ready), its last answer "
                      f"{status_text(int(forwarded[1], 16))}") if forwarded[0] != "0" else "never reached"
            print(f"Platform stand-in: policy byte {result['policy']}; its recording channel in front of the IPMI "
                  f"channel driver: {answer}")
        else:
            print(f"Platform stand-in: policy byte {result['policy']}; channel {result['channel']} "
                  f"(status word {result['status']})")
    else:
        print(f"Driver: start {status_text(result.status('drvstart'))}; policy byte {result['policy']}; "
              f"channel {result['channel']} (status word {result['status']})")
    print(f"Channel calls: {calls_text(result['calls'], path)}")
    record_ok = after is not None and after[0] != "err"
    if written and record_ok:
        kind, kind_from = after[1][0], "LatestKind of the record just written"
    elif sends and sends[0]["message"] is not None and sends[0]["message"][8] == 0x10:
        kind, kind_from = sends[0]["message"][15], "Event Data 3 of the critical message"
    elif sends:
        kind, kind_from = 2, "the plain message (the stored hard disk again)"
    else:
        kind, kind_from = None, "nothing sent and no record written"
    print(f"Device kind: {kind_from}: " + ("unknown" if kind is None else f"{kind} ({formats.kind_name(kind)})"))
    if record_ok:
        identity = after[1][3:].split(b"\0", 1)[0].decode("ascii", errors="replace")
        source = "written to the record" if written else "as stored (record not rewritten)"
        print(f"Identity read: {identity!r} ({source}); QEMU presents {disk_presentation(disk)}")
    for send in sends:
        print(f"PET message: Send({send['channel']}, message, {send['length']}, {send['retries']}, {send['mode']}) "
              f"during ReadyToBoot:")
        for line in formats.decode_pet(send["message"] or b""):
            print("    " + line)
    if not sends:
        print("PET message: none sent")
    return sends, before, after, written


def report_end(outcome, result, before, after, written, path):
    print("PetAlertCfg before:" + describe_variable(before))
    print("PetAlertCfg after:" + describe_variable(after) + ("" if written else "  (unchanged)"))
    per_ms = result.number("tsc20ms") / 20.0
    if path == "firmware":
        print(f"Timing: driver entry as the DXE core ran it {result.number('tdrventry') / per_ms:.2f} ms, its "
              f"ReadyToBoot handler {result.number('tdrvrtb') / per_ms:.2f} ms; boot took {outcome.seconds:.1f} s")
        print(f"Serial log: {outcome.log_path}\n")
        return
    print(f"Timing: driver LoadImage+StartImage {result.number('tdrvload') / per_ms:.2f} ms "
          f"(empty image {result.number('tbaseload') / per_ms:.2f} ms), ReadyToBoot "
          f"{result.number('tdrvrtb') / per_ms:.2f} ms (empty image {result.number('tbasertb') / per_ms:.2f} ms); "
          f"boot took {outcome.seconds:.1f} s")
    print(f"Serial log: {outcome.log_path}\n")


def disk_presentation(disk):
    if isinstance(disk, (NvmeDisk, SataDisk)):
        return f"model {disk.model!r}, serial {disk.serial!r}"
    return "no disk identity (not a hard disk)"


def describe_variable(value):
    if value is None:
        return " absent"
    if value[0] == "err":
        return f" unreadable ({status_text(value[1])})"
    attributes, data = value
    lines = [f" attributes {attributes:#x}, {len(data)} bytes"]
    lines += ["    " + line for line in formats.decode_record(data)]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--second", choices=sorted(SECOND_DISKS), default="usb")
    parser.add_argument("--image", choices=["default", "q35"], default="q35")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "image")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--path", choices=["firmware", "launcher"], default="firmware")
    parser.add_argument("--bmc", choices=["ipmi_sim", "none"], default="ipmi_sim")
    args = parser.parse_args()
    try:
        if not args.no_build:
            build(args.build_dir)
        ensure_platform()
        work_dir = args.build_dir / "vmtest"
        with_bmc = args.bmc == "ipmi_sim" and args.path == "firmware"
        if with_bmc:
            bmc.ensure_tools()
        images = Images(args.build_dir, args.image, args.path, channel="ipmi" if with_bmc else None)
        accel, reason = choose_accel(work_dir, Images(args.build_dir, args.image))
        machine = Machine(work_dir / "demo", images, accel, firmware_dir=work_dir)
        print(f"QEMU q35 with OVMF: {'KVM' if accel == 'kvm' else KVM_UNAVAILABLE}; driver image: {images.driver.name}")
        if args.path == "firmware":
            print(f"Firmware image: {machine.code}, OVMF's code with these files added to its DXE volume:")
            for file in images.firmware_files:
                print(f"    {file.name}")
        if with_bmc:
            print("BMC: OpenIPMI's ipmi_sim (vmtest/bmc/) behind QEMU's KCS interface at I/O port 0xCA2, "
                  "its log kept across the boots")
        print()
        disks = [NvmeDisk(serial="BDA-DEMO-0001"), SECOND_DISKS[args.second]]
        config = {"policy": "1", "channel": "tap" if with_bmc else "on", "status": "0"}
        shown = 0
        for number, disk in enumerate(disks, start=1):
            sim = None
            try:
                if with_bmc:
                    sim = bmc.IpmiSim(machine.work_dir / f"bmc{number}", machine.work_dir / "bmc-state").start()
                outcome = machine.boot(disk, config, devices=sim.qemu_args() if sim else ())
                shown_boot = report(number, len(disks), disk, outcome, args.path)
                if sim is not None:
                    shown = report_bmc(sim.sel_elist_text(), shown_boot[0] if shown_boot else [], shown, sim)
            finally:
                if sim is not None:
                    sim.stop()
            if shown_boot:
                report_end(outcome, outcome.result, *shown_boot[1:], args.path)
    except (HarnessError, bmc.BmcError, subprocess.CalledProcessError) as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
