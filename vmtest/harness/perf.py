#!/usr/bin/env python3
"""Times the driver against the empty baseline image in the same boots.

Each sample is a fresh machine booted twice from one NVMe disk: the first boot
finds no "PetAlertCfg" and writes it, the second finds the same disk and
writes nothing. In every boot the launcher reads the time-stamp counter around
LoadImage + StartImage of the baseline (second load; the first warms the
firmware's paths) and of the driver, and around one ReadyToBoot signal after
each. The figures printed are medians over the samples, in milliseconds
(ticks over the launcher's 20 ms stall), and the driver/baseline ratios.

  perf.py --build-dir build/host [--samples 5] [-j 2] [--image default --image q35]
"""

import argparse
import concurrent.futures
import io
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from machine import HarnessError, Images, Machine, choose_accel, ensure_platform  # noqa: E402
from stories import Checker, check_boot  # noqa: E402
from storylist import BY_NAME  # noqa: E402

SCENARIO = BY_NAME["nvme"].boots[:2]  # first boot (record written), same disk again (nothing written)
SCENARIO_NAMES = ["first boot", "same disk"]
FIGURES = [
    ("LoadImage+StartImage", "tbaseload", "tdrvload"),
    ("ReadyToBoot signal", "tbasertb", "tdrvrtb"),
]


def sample(images, work_dir, accel, index):
    machine = Machine(Path(work_dir) / "perf" / f"{images.image}-{index}", images, accel)
    rows = []
    before = None
    for boot in SCENARIO:
        outcome = machine.boot(boot.disk, boot.config())
        checker = Checker(io.StringIO())
        before = check_boot(checker, outcome, boot, before)
        if checker.failures:
            raise HarnessError(f"sample {index} of the {images.image} image did not behave as the nvme story "
                               f"expects; see {outcome.log_path}")
        result = outcome.result
        per_ms = result.number("tsc20ms") / 20.0
        rows.append({key: result.number(key) / per_ms
                     for key in ("tbaseload", "tdrvload", "tbasertb", "tdrvrtb", "tagainrtb")})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--image", action="append", choices=["default", "q35"])
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("-j", "--jobs", type=int, default=2)
    args = parser.parse_args()
    work_dir = args.work_dir or args.build_dir / "vmtest"
    try:
        ensure_platform()
        images = [Images(args.build_dir, name) for name in (args.image or ["default", "q35"])]
        accel, reason = choose_accel(work_dir, images[0])
        print(f"accel={accel} ({reason}); {args.samples} samples per image, each two boots")
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {(image.image, index): pool.submit(sample, image, work_dir, accel, index)
                       for image in images for index in range(args.samples)}
            results = {key: future.result() for key, future in futures.items()}
    except HarnessError as error:
        print(f"perf: {error}", file=sys.stderr)
        return 2

    print(f"{'image':8} {'boot':11} {'figure':22} {'driver ms':>10} {'baseline ms':>12} {'ratio':>8}")
    for image in images:
        for boot_index, boot_name in enumerate(SCENARIO_NAMES):
            rows = [results[(image.image, index)][boot_index] for index in range(args.samples)]
            for label, base_key, driver_key in FIGURES:
                driver = statistics.median(row[driver_key] for row in rows)
                base = statistics.median(row[base_key] for row in rows)
                ratio = statistics.median(row[driver_key] / row[base_key] for row in rows)
                print(f"{image.image:8} {boot_name:11} {label:22} {driver:10.2f} {base:12.2f} {ratio:8.2f}")
            again = statistics.median(row["tagainrtb"] for row in rows)
            print(f"{image.image:8} {boot_name:11} {'ReadyToBoot again':22} {again:10.2f} {'':12} {'':8}")
    print("ratio: median of the per-boot driver/baseline ratios. 'ReadyToBoot again': a second signal after the "
          "driver closed its event (the firmware's own handlers only).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
