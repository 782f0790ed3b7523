#!/usr/bin/env python3
"""The profile image in OVMF: where the start-up chain and the ReadyToBoot
handler spend their time. A benchmark: it reports figures against the goals
and asserts none of them.

Each sample is a fresh machine booted three times from one NVMe disk with
the profile image (BootDeviceAlertDxeProfile.efi, q35 settings) in place of
the driver: "first boot" (no "PetAlertCfg" yet: the handler writes it),
"same disk" (the handler only reads) and "with table" (the same disk, with a
TSC frequency table that the launcher installs before any image loads, so
the start-up chain measures nothing). Every boot is checked as the nvme story
checks the driver, and its profile record as profilerecord.check does.

Figures, medians over the samples, in microseconds from TSC ticks over the
launcher's 20 ms Stall:
  - StartImage of the profile image against StartImage of the empty image
    (vmtest/baseline), and the record's own span of the image entry, with and
    without the calibration step;
  - each start-up step, from the record;
  - the ReadyToBoot handler: its whole span, the time inside the firmware
    calls it makes itself, and the rest, its own code, as a share (raw, and
    with the stamps' bookkeeping, measured on empty calls, taken out);
  - the handler's calls by kind; the image sizes.
Both under plain TCG and with -icount shift=N,align=off,sleep=off (virtual
time advancing 2^N ns per executed instruction, so with N = 0 a tick of the
1 GHz virtual TSC is one instruction).

  profileboot.py --build-dir build/host [--samples 5] [-j 3] [--mode tcg] [--mode icount]
                 [--icount-shift 0] [--json FILE] [--firmware-db]
  profileboot.py --build-dir B --work-dir W --check
      one fresh machine, first boot then with table, under the accelerator
      the stories use; checks only that the record is complete and consistent
      and that the image behaves as the driver (exit 1 otherwise); no figures.
"""

import argparse
import concurrent.futures
import dataclasses
import io
import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import profilerecord  # noqa: E402
from machine import DRIVER_FILES, HarnessError, Images, Machine, choose_accel, ensure_platform  # noqa: E402
from stories import Checker, check_boot  # noqa: E402
from storylist import BY_NAME  # noqa: E402

NVME = BY_NAME["nvme"].boots
BOOTS = [("first boot", NVME[0], False), ("same disk", NVME[1], False), ("with table", NVME[1], True)]
CHECK_BOOTS = [BOOTS[0], BOOTS[2]]
LAUNCHER_KEYS = ("tsc20ms", "tbaseload", "tdrvload", "tbaseentry", "tdrventry", "tbasertb", "tdrvrtb", "tagainrtb")
GOAL_STARTUP_US = 50.0
GOAL_OWN_SHARE = 2.0
BUDGET_BYTES = 40 * 1024


def run_machine(images, work_dir, accel, mode, shift, index, boots, firmware_db=False):
    """Boots one fresh machine; answers one row per boot (launcher ticks and
    record figures). Raises HarnessError when a boot misbehaves. With
    firmware_db the launcher leaves the firmware's own configuration
    database in place (configdb=firmware)."""
    folder = f"{mode}{'-fwdb' if firmware_db else ''}-{index}"
    machine = Machine(Path(work_dir) / "profile" / folder, images, accel,
                      icount_shift=shift if mode == "icount" else None)
    rows = []
    before = None
    table_hz = None
    for name, boot, with_table in boots:
        if with_table:
            # The launcher's own measure of the frequency, from the first boot.
            boot = dataclasses.replace(boot, tsc_table=table_hz or 2_000_000_000)
        config = boot.config()
        config.append(("profile", "on"))
        if firmware_db:
            config.append(("configdb", "firmware"))
        outcome = machine.boot(boot.disk, config, timeout=900 if mode == "icount" else None)
        out = io.StringIO()
        checker = Checker(out)
        # The profile image has the q35 image's settings, and is held to the
        # q35 image's behaviour.
        before = check_boot(checker, outcome, boot, before, "launcher", "q35", firmware_db=firmware_db)
        record = profilerecord.check(checker, outcome.result, alert_runs=boot.policy == 1)
        if checker.failures:
            raise HarnessError(f"{mode} sample {index}, {name}: {checker.failures} check(s) failed; "
                               f"see {outcome.log_path}\n{out.getvalue()}")
        result = outcome.result
        table_hz = table_hz or result.number("tsc100ms") * 10
        row = {key: result.number(key) for key in LAUNCHER_KEYS}
        row["loaded_at"], row["started_at"] = (int(value) for value in result["tdrvat"].split(":"))
        row["record"] = profilerecord.figures(record)
        rows.append(row)
    return rows


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def report(mode, shift, samples, out):
    """Prints the figures of one mode; answers them as a dict for --json."""
    us = lambda row, ticks: ticks / (row["tsc20ms"] / 20000.0)  # noqa: E731
    summary = {"mode": mode, "icount_shift": shift if mode == "icount" else None, "samples": len(samples)}
    title = f"-icount shift={shift},align=off,sleep=off" if mode == "icount" else "plain TCG"
    out.write(f"\n== {title}: {len(samples)} fresh machines, medians, microseconds "
              f"(ticks over the launcher's 20 ms Stall)\n")
    if mode == "icount":
        out.write(f"   virtual time: {2 ** shift} ns per instruction")
        out.write(", so 1 us is 1000 instructions\n" if shift == 0 else "\n")

    out.write("\nStart-up: StartImage of the profile image against the empty image; within it, before the\n"
              "record's first stamp, the record's image entry, after its last stamp\n")
    out.write(f"{'boot':12} {'StartImage':>11} {'empty':>8} {'difference':>11} {'before':>8} {'entry':>9} "
              f"{'after':>7} {'calibration':>12} {'entry w/o calibration':>22}\n")
    startup = {}
    for boot_index, (name, _, _) in enumerate(BOOTS):
        rows = [sample[boot_index] for sample in samples if boot_index < len(sample)]
        figures = {
            "startimage": median(us(r, r["tdrventry"]) for r in rows),
            "empty_startimage": median(us(r, r["tbaseentry"]) for r in rows),
            "difference": median(us(r, r["tdrventry"] - r["tbaseentry"]) for r in rows),
            "entry": median(us(r, r["record"]["entry"]) for r in rows),
            "before_entry": median(us(r, r["record"]["entry_start"] - r["loaded_at"]) for r in rows),
            "after_entry": median(us(r, r["started_at"] - r["record"]["entry_stop"]) for r in rows),
            "calibration": median(us(r, r["record"]["steps"][profilerecord.CALIBRATION_STEP]) for r in rows),
            "entry_without_calibration": median(
                us(r, r["record"]["entry"] - r["record"]["steps"][profilerecord.CALIBRATION_STEP]) for r in rows),
            "loadimage_startimage": median(us(r, r["tdrvload"]) for r in rows),
            "empty_loadimage_startimage": median(us(r, r["tbaseload"]) for r in rows),
            "steps": [median(us(r, r["record"]["steps"][i]) for r in rows)
                      for i in range(len(profilerecord.STARTUP_STEPS))],
            "steps_in_calls": [median(us(r, r["record"]["steps_in_calls"][i]) for r in rows)
                               for i in range(len(profilerecord.STARTUP_STEPS))],
            "driver_main": median(us(r, r["record"]["driver_main"]) for r in rows),
            "entry_in_calls": median(us(r, r["record"]["entry_in_calls"]) for r in rows),
        }
        startup[name] = figures
        out.write(f"{name:12} {figures['startimage']:11.1f} {figures['empty_startimage']:8.1f} "
                  f"{figures['difference']:11.1f} {figures['before_entry']:8.1f} {figures['entry']:9.1f} "
                  f"{figures['after_entry']:7.1f} {figures['calibration']:12.1f} "
                  f"{figures['entry_without_calibration']:22.1f}\n")
    summary["startup"] = startup

    out.write("\nStart-up steps (record), and the driver's own entry; the last column is the part of the\n"
              "step inside firmware calls (boot and runtime services, HII and configuration database members)\n")
    out.write(f"{'#':>3} {'step':34}" + "".join(f" {name:>11}" for name, _, _ in BOOTS) + f" {'in calls':>11}\n")
    for index, step in enumerate(profilerecord.STARTUP_STEPS):
        out.write(f"{index + 1:3} {step:34}" + "".join(f" {startup[name]['steps'][index]:11.2f}"
                                                      for name, _, _ in BOOTS) +
                  f" {startup['with table']['steps_in_calls'][index]:11.2f}\n")
    out.write(f"{'':3} {'DriverMain':34}" + "".join(f" {startup[name]['driver_main']:11.2f}"
                                                   for name, _, _ in BOOTS) + "\n")
    out.write(f"{'':3} {'inside firmware calls (all steps)':34}" +
              "".join(f" {startup[name]['entry_in_calls']:11.2f}" for name, _, _ in BOOTS) + "\n")

    out.write("\nReadyToBoot handler (record): its span, inside its firmware calls, its own code\n")
    out.write(f"{'boot':12} {'handler':>9} {'in calls':>9} {'own':>8} {'own %':>7} {'own % net':>10} "
              f"{'calls':>6} {'signal':>9} {'empty':>7}\n")
    handler = {}
    for boot_index, (name, _, _) in enumerate(BOOTS):
        rows = [sample[boot_index] for sample in samples if boot_index < len(sample)]
        figures = {
            "handler": median(us(r, r["record"]["handler"]) for r in rows),
            "in_calls": median(us(r, r["record"]["handler_in_calls"]) for r in rows),
            "own": median(us(r, r["record"]["handler_own"]) for r in rows),
            "own_share": median(100.0 * r["record"]["handler_own"] / r["record"]["handler"] for r in rows),
            "own_share_net": median(100.0 * r["record"]["handler_own_net"] / r["record"]["handler"] for r in rows),
            "calls": median(r["record"]["handler_calls"] for r in rows),
            "call_overhead_ticks": median(r["record"]["call_overhead"] for r in rows),
            "signal": median(us(r, r["tdrvrtb"]) for r in rows),
            "empty_signal": median(us(r, r["tbasertb"]) for r in rows),
        }
        handler[name] = figures
        out.write(f"{name:12} {figures['handler']:9.1f} {figures['in_calls']:9.1f} {figures['own']:8.1f} "
                  f"{figures['own_share']:7.2f} {figures['own_share_net']:10.2f} {figures['calls']:6.0f} "
                  f"{figures['signal']:9.1f} {figures['empty_signal']:7.1f}\n")
    out.write("own % net: less the stamps' bookkeeping (the record's call overhead, "
              f"{handler['first boot']['call_overhead_ticks']:.0f} ticks a call); signal: the launcher's "
              "ReadyToBoot signal with the profile image; empty: with the empty image\n")
    summary["handler"] = handler

    out.write("\nThe handler's firmware calls by kind (first boot | same disk): count, us\n")
    kinds = sorted({kind for sample in samples for row in sample[:2] for kind in row["record"]["by_call"]})
    by_kind = {}
    for kind in kinds:
        cells = []
        for boot_index in (0, 1):
            rows = [sample[boot_index] for sample in samples]
            count = median(r["record"]["by_call"].get(kind, (0, 0))[0] for r in rows)
            ticks = median(us(r, r["record"]["by_call"].get(kind, (0, 0))[1]) for r in rows)
            cells.append((count, ticks))
        by_kind[kind] = cells
        out.write(f"  {kind:32} {cells[0][0]:4.0f} {cells[0][1]:10.1f} | {cells[1][0]:4.0f} {cells[1][1]:10.1f}\n")
    summary["handler_calls"] = by_kind

    without = max(startup["first boot"]["entry_without_calibration"], startup["with table"]["entry"])
    share = max(handler["first boot"]["own_share"], handler["same disk"]["own_share"])
    out.write(f"\nGoals (reported, not asserted): start-up without the calibration {without:.1f} us "
              f"(goal under {GOAL_STARTUP_US:.0f} us: {'met' if without < GOAL_STARTUP_US else 'not met'}); "
              f"handler's own code {share:.2f} % (goal at most {GOAL_OWN_SHARE:.0f} %: "
              f"{'met' if share <= GOAL_OWN_SHARE else 'not met'})\n")
    return summary


def image_sizes(build_dir, out):
    out.write("\nImage sizes (budget 40 KiB for the driver image)\n")
    sizes = {}
    for image, file_name in DRIVER_FILES.items():
        path = Path(build_dir) / file_name
        if path.exists():
            size = path.stat().st_size
            sizes[image] = size
            verdict = "" if image == "profile" else (" within" if size <= BUDGET_BYTES else " over")
            out.write(f"  {file_name:32} {size:7} bytes {size / 1024:6.1f} KiB{verdict}\n")
    return sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("-j", "--jobs", type=int, default=3)
    parser.add_argument("--mode", action="append", choices=["tcg", "icount"])
    parser.add_argument("--icount-shift", type=int, default=0)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--firmware-db", action="store_true",
                        help="leave the firmware's own configuration database in place (configdb=firmware)")
    args = parser.parse_args()
    work_dir = args.work_dir or args.build_dir / "vmtest"
    try:
        ensure_platform()
        images = Images(args.build_dir, "profile")
        accel, reason = choose_accel(work_dir, images)
        if args.check:
            run_machine(images, work_dir, accel, "check", None, 0, CHECK_BOOTS)
            print(f"profile record complete and consistent in both boots (accel={accel})")
            return 0
        modes = args.mode or ["tcg", "icount"]
        if accel != "tcg" and "icount" in modes:
            raise HarnessError("icount needs TCG; set BDA_VM_ACCEL=tcg")
        database = "the firmware's own configuration database" if args.firmware_db else "the stage's database"
        print(f"accel={accel} ({reason}); {database}; {args.samples} fresh machines per mode, each {len(BOOTS)} "
              f"boots")
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {(mode, index): pool.submit(run_machine, images, work_dir, accel, mode, args.icount_shift,
                                                  index, BOOTS, args.firmware_db)
                       for mode in modes for index in range(args.samples)}
            results = {key: future.result() for key, future in futures.items()}
    except HarnessError as error:
        print(f"profileboot: {error}", file=sys.stderr)
        return 1 if args.check else 2

    summaries = [report(mode, args.icount_shift, [results[(mode, i)] for i in range(args.samples)],
                        sys.stdout) for mode in modes]
    sizes = image_sizes(args.build_dir, sys.stdout)
    if args.json:
        raw = {mode: [results[(mode, i)] for i in range(args.samples)] for mode in modes}
        args.json.write_text(json.dumps({"summaries": summaries, "sizes": sizes, "samples": raw}, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
