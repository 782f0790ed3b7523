#!/usr/bin/env python3
"""How long a real KCS exchange takes in QEMU: the reporter's own requests to
ipmi_sim (or QEMU's built-in BMC) through isa-ipmi-kcs, each phase timed with
the guest's TSC (reporter/KcsProbe.h). A measurement, not a test.

  kcstiming.py --build-dir build/host [--boots 3] [--mode tcg --mode icount3 --mode icount0] [--bmc ipmi_sim|builtin]

The firmware image holds the empty image in the driver's place, so only the
reporter talks to the BMC. Each boot sends Get Device ID, Add SEL Entry (a
system event record), a Platform Event Message and Get Device ID again; the
figures are the longest wait of each phase in microseconds (TSC ticks over
the reporter's 20 ms of Stall), as minimum / median / maximum over the boots.
"""

import argparse
import concurrent.futures
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bmc  # noqa: E402
from machine import HarnessError, Images, Machine, NvmeDisk, ensure_platform  # noqa: E402
from stories import KCS_DONE, KCS_PHASES, parse_kcs  # noqa: E402
from storylist import KCS_ADD_SEL_ENTRY, KCS_GET_DEVICE_ID, KCS_PLATFORM_EVENT  # noqa: E402

REQUESTS = (("Get Device ID", KCS_GET_DEVICE_ID), ("Add SEL Entry", KCS_ADD_SEL_ENTRY),
            ("Platform Event", KCS_PLATFORM_EVENT), ("Get Device ID again", KCS_GET_DEVICE_ID))
MODES = {"tcg": None, "icount3": 3, "icount0": 0}


def one_boot(build_dir, work_dir, mode, index, kind):
    images = Images(build_dir, "default", "firmware", in_driver_place="baseline")
    machine = Machine(Path(work_dir) / "kcstiming" / f"{mode}-{kind}-{index}", images, "tcg", firmware_dir=work_dir,
                      icount_shift=MODES[mode])
    config = [("policy", "0"), ("channel", "on")] + [("kcs", request.hex().upper()) for _, request in REQUESTS]
    sim = None
    try:
        if kind == "ipmi_sim":
            sim = bmc.IpmiSim(machine.work_dir / "bmc", machine.work_dir / "bmc-state").start()
            devices = sim.qemu_args()
        else:
            devices = bmc.qemu_builtin_bmc_args()
        outcome = machine.boot(NvmeDisk("BDA-KCS-TIMING"), config, devices=devices, timeout=300)
    finally:
        if sim is not None:
            sim.stop()
    result = outcome.result
    per_us = result.number("tsc20ms") / 20000.0
    figures = []
    for text in result.all("kcs"):
        exchange = parse_kcs(text)
        code = exchange["response"][2] if exchange["end"] == KCS_DONE and len(exchange["response"]) > 2 else None
        figures.append(([ticks / per_us for ticks in exchange["ticks"]], exchange["total"] / per_us, code))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--boots", type=int, default=3)
    parser.add_argument("--mode", action="append", choices=sorted(MODES))
    parser.add_argument("--bmc", choices=["ipmi_sim", "builtin"], default="ipmi_sim")
    parser.add_argument("-j", "--jobs", type=int, default=4)
    args = parser.parse_args()
    work_dir = args.work_dir or args.build_dir / "vmtest"
    modes = args.mode or ["tcg", "icount3"]
    try:
        ensure_platform()
        jobs = [(mode, index) for mode in modes for index in range(args.boots)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            runs = list(pool.map(lambda job: one_boot(args.build_dir, work_dir, job[0], job[1], args.bmc), jobs))
    except (HarnessError, bmc.BmcError) as error:
        print(f"kcstiming: {error}", file=sys.stderr)
        return 2
    print(f"KCS exchanges with {args.bmc}, {args.boots} boots per mode; longest wait per phase in us, "
          "min / median / max")
    for mode in modes:
        mode_runs = [figures for (job_mode, _), figures in zip(jobs, runs) if job_mode == mode]
        print(f"\n{mode}:")
        for request_index, (name, _) in enumerate(REQUESTS):
            samples = [run[request_index] for run in mode_runs if len(run) > request_index]
            codes = sorted({f"{code:02X}" if code is not None else "none" for _, _, code in samples})
            print(f"  {name} (completion code {', '.join(codes)}):")
            for phase_index, phase in enumerate(KCS_PHASES):
                values = [phases[phase_index] for phases, _, _ in samples]
                print(f"    {phase:12} {min(values):9.1f} {statistics.median(values):9.1f} {max(values):9.1f}")
            totals = [total for _, total, _ in samples]
            print(f"    {'whole':12} {min(totals):9.1f} {statistics.median(totals):9.1f} {max(totals):9.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
