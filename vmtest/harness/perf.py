#!/usr/bin/env python3
"""Times the driver against the empty baseline image.

Each sample is a fresh machine booted twice from one NVMe disk: the first boot
finds no "PetAlertCfg" and writes it, the second finds the same disk and
writes nothing.

Launcher path (default): in every boot the launcher reads the time-stamp
counter around LoadImage + StartImage of the baseline (second load; the first
warms the firmware's paths) and of the driver, around StartImage alone (the
image's entry: for the driver its start-up chain and its ReadyToBoot event),
and around one ReadyToBoot signal after each. A third boot repeats the second
with a TSC frequency table the launcher publishes before the driver loads, so
the driver's start-up chain measures nothing.

Firmware path (--path firmware [--firmware-db]): the DXE core dispatches the driver from the
firmware image; the stand-in reads the counter when the driver's image has
been loaded and at the entry of its own second file, dispatched right after
the driver (the driver's entry to its return, plus the same dispatch steps
for any image), and around the driver's ReadyToBoot handler when the boot
manager signals it. The baseline's figures come from a second machine whose
firmware image has the empty image in the driver's file's place. With
--firmware-db the stand-in leaves the firmware's own configuration database
in place (otherwise it serves the driver's token spaces from its own).

The figures printed are medians over the samples, in milliseconds (ticks over
a 20 ms stall), and the driver/baseline ratios. --icount runs QEMU with
-icount shift=0,align=off,sleep=off: time then follows executed instructions
and leaves out the emulator's translation of code run for the first time.

  perf.py --build-dir build/host [--samples 5] [-j 2] [--image default --image q35] [--path firmware]
          [--firmware-db] [--icount]
"""

import argparse
import concurrent.futures
import io
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import dataclasses  # noqa: E402

from machine import STORY_ICOUNT_SHIFT, HarnessError, Images, Machine, choose_accel, ensure_platform  # noqa: E402
from stories import Checker, check_boot, check_firmware_stage  # noqa: E402
from storylist import BY_NAME  # noqa: E402

SCENARIO = BY_NAME["nvme"].boots[:2]  # first boot (record written), same disk again (nothing written)
SCENARIO_NAMES = ["first boot", "same disk"]
FIGURES = [
    ("LoadImage+StartImage", "tbaseload", "tdrvload"),
    ("StartImage", "tbaseentry", "tdrventry"),
    ("ReadyToBoot signal", "tbasertb", "tdrvrtb"),
]
# The launcher path's third boot: the same disk with a TSC frequency table
# published first (no calibration).
LAUNCHER_SCENARIO = (*SCENARIO, dataclasses.replace(SCENARIO[1], tsc_table=2_000_000_000))
LAUNCHER_SCENARIO_NAMES = [*SCENARIO_NAMES, "with table"]


FIRMWARE_FIGURES = [
    ("driver entry as dispatched", "tdrventry"),
    ("ReadyToBoot handler", "tdrvrtb"),
]


def sample(images, work_dir, accel, index, icount, icount_shift):
    """Launcher path: one machine, both images timed in each boot."""
    machine = Machine(Path(work_dir) / "perf" / f"{images.image}-{index}", images, accel, icount=icount,
                      icount_shift=icount_shift)
    rows = []
    before = None
    for boot in LAUNCHER_SCENARIO:
        outcome = machine.boot(boot.disk, boot.config())
        checker = Checker(io.StringIO())
        before = check_boot(checker, outcome, boot, before, "launcher", images.image)
        if checker.failures:
            raise HarnessError(f"sample {index} of the {images.image} image did not behave as the nvme story "
                               f"expects; see {outcome.log_path}")
        result = outcome.result
        per_ms = result.number("tsc20ms") / 20.0
        rows.append({key: result.number(key) / per_ms
                     for key in ("tbaseload", "tdrvload", "tbaseentry", "tdrventry", "tbasertb", "tdrvrtb",
                                 "tagainrtb")})
    return rows


def firmware_sample(images, baseline_images, work_dir, accel, index, icount, firmware_db=False):
    """Firmware path: a machine with the driver and one with the empty image
    in its place, booted alike; with firmware_db both leave the firmware's
    own configuration database in place (configdb=firmware)."""
    rows = [{}, {}]
    extra = [("configdb", "firmware")] if firmware_db else []
    for role, chosen in (("driver", images), ("baseline", baseline_images)):
        folder = f"fw{'pcd' if firmware_db else ''}-{chosen.label}-{index}"
        machine = Machine(Path(work_dir) / "perf" / folder, chosen, accel, firmware_dir=work_dir, icount=icount)
        before = None
        for boot_index, boot in enumerate(SCENARIO):
            outcome = machine.boot(boot.disk, boot.config() + extra)
            checker = Checker(io.StringIO())
            if role == "driver":
                before = check_boot(checker, outcome, boot, before, "firmware", firmware_db=firmware_db)
            else:
                checker.check(outcome.result.crc_ok, "result line CRC")
                check_firmware_stage(checker, outcome, outcome.result)
            if checker.failures:
                raise HarnessError(f"sample {index} ({chosen.label}, boot {boot_index + 1}) failed its checks: "
                                   f"{checker.out.getvalue().strip()}; see {outcome.log_path}")
            result = outcome.result
            per_ms = result.number("tsc20ms") / 20.0
            for _, key in FIRMWARE_FIGURES:
                rows[boot_index][f"{role}:{key}"] = result.number(key) / per_ms
    return rows


def print_launcher(images, results, samples):
    print(f"{'image':8} {'boot':11} {'figure':22} {'driver ms':>10} {'baseline ms':>12} {'ratio':>8}")
    for image in images:
        for boot_index, boot_name in enumerate(LAUNCHER_SCENARIO_NAMES):
            rows = [results[(image.image, index)][boot_index] for index in range(samples)]
            for label, base_key, driver_key in FIGURES:
                driver = statistics.median(row[driver_key] for row in rows)
                base = statistics.median(row[base_key] for row in rows)
                ratio = statistics.median(row[driver_key] / row[base_key] for row in rows)
                print(f"{image.image:8} {boot_name:11} {label:22} {driver:10.2f} {base:12.2f} {ratio:8.2f}")
            again = statistics.median(row["tagainrtb"] for row in rows)
            print(f"{image.image:8} {boot_name:11} {'ReadyToBoot again':22} {again:10.2f} {'':12} {'':8}")
    print("ratio: median of the per-boot driver/baseline ratios. 'ReadyToBoot again': a second signal after the "
          "driver closed its event (the firmware's own handlers only).")


def print_firmware(images, results, samples):
    print(f"{'image':8} {'boot':11} {'figure':28} {'driver ms':>10} {'baseline ms':>12} {'difference':>11}")
    for image in images:
        for boot_index, boot_name in enumerate(SCENARIO_NAMES):
            rows = [results[(image.image, index)][boot_index] for index in range(samples)]
            for label, key in FIRMWARE_FIGURES:
                driver = statistics.median(row[f"driver:{key}"] for row in rows)
                base = statistics.median(row[f"baseline:{key}"] for row in rows)
                print(f"{image.image:8} {boot_name:11} {label:28} {driver:10.3f} {base:12.3f} {driver - base:11.3f}")
    print("driver entry: from the driver's image loaded to the entry of the stand-in's file dispatched after it; "
          "ReadyToBoot handler: between the stand-in's two handlers around the driver's. The baseline (empty image "
          "in the driver's file) gives the same steps without the driver's work.")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--image", action="append", choices=["default", "q35"])
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("-j", "--jobs", type=int, default=2)
    parser.add_argument("--path", choices=["launcher", "firmware"], default="launcher")
    parser.add_argument("--icount", action="store_true", help="QEMU -icount shift=0,align=off,sleep=off")
    parser.add_argument("--firmware-db", action="store_true",
                        help="firmware path: leave the firmware's own configuration database in place")
    parser.add_argument("--icount-shift", type=int, default=None,
                        help=f"launcher path: -icount shift=N instead (the stories use {STORY_ICOUNT_SHIFT})")
    args = parser.parse_args()
    work_dir = args.work_dir or args.build_dir / "vmtest"
    try:
        ensure_platform()
        images = [Images(args.build_dir, name, args.path) for name in (args.image or ["default", "q35"])]
        accel, reason = choose_accel(work_dir, Images(args.build_dir, "default"))
        icount = f", -icount shift={args.icount_shift}" if args.icount_shift is not None else (
            ", -icount" if args.icount else "")
        boots = len(LAUNCHER_SCENARIO) if args.path == "launcher" else len(SCENARIO)
        database = ", the firmware's own configuration database" if args.firmware_db else ""
        print(f"accel={accel} ({reason}){icount}; {args.path} path{database}; {args.samples} samples per image, "
              f"each {boots} boots")
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            if args.path == "firmware":
                futures = {(image.image, index): pool.submit(
                    firmware_sample, image, Images(args.build_dir, image.image, "firmware", "baseline"), work_dir,
                    accel, index, args.icount, args.firmware_db) for image in images for index in range(args.samples)}
            else:
                futures = {(image.image, index): pool.submit(sample, image, work_dir, accel, index, args.icount,
                                                             args.icount_shift)
                           for image in images for index in range(args.samples)}
            results = {key: future.result() for key, future in futures.items()}
    except HarnessError as error:
        print(f"perf: {error}", file=sys.stderr)
        return 2
    if args.path == "firmware":
        print_firmware(images, results, args.samples)
    else:
        print_launcher(images, results, args.samples)
    return 0


if __name__ == "__main__":
    sys.exit(main())
