#!/usr/bin/env python3
"""How much of each parser the fuzz corpora reach: line and branch coverage.

Builds every libFuzzer target with clang's source-based coverage (the
fuzz-coverage preset, build/fuzz-coverage), runs each target once over every
input of its corpus in the repository, and prints, for each target, the line
and branch coverage of the source files it declares (COVERS in
bda_fuzz_target; without it, every driver source the corpus reaches).

  tools/fuzz-coverage.py                      build, replay, report
  tools/fuzz-coverage.py --no-build           replay and report only
  tools/fuzz-coverage.py --target FormatFuzz  one target (may repeat)
  tools/fuzz-coverage.py --show FILE          also print FILE's lines with their counts
                                              and the branches never taken
The targets come from build/fuzz-coverage/fuzz-targets.tsv, which the build
writes, so a newly declared target is included without further edits.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "fuzz-coverage"
# Files of the driver itself, as opposed to the simulator and test code.
DRIVER_FOLDERS = ("bootalert", "devicepath", "diag", "driver", "firmware", "flash", "services", "strings", "text",
                  "uefi", "hw")


def tool(name):
    for candidate in (name, name + "-14"):
        path = shutil.which(candidate)
        if path:
            return path
    sys.exit(f"fuzz-coverage: {name} not found (Debian package llvm)")


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def targets(selected):
    manifest = BUILD / "fuzz-targets.tsv"
    if not manifest.exists():
        sys.exit(f"fuzz-coverage: {manifest} missing; build first")
    found = []
    for line in manifest.read_text().splitlines():
        if not line.strip():
            continue
        name, executable, corpus, covers = (line.split("\t") + [""])[:4]
        if selected and name not in selected:
            continue
        found.append((name, Path(executable), Path(corpus), [Path(c) for c in covers.split(",") if c]))
    missing = set(selected or []) - {t[0] for t in found}
    if missing:
        sys.exit(f"fuzz-coverage: no such fuzz target: {', '.join(sorted(missing))}")
    return found


def replay(name, executable, corpus, profiles):
    """Runs the target once on every input of the corpus; answers the merged profile."""
    for old in profiles.glob(f"{name}-*.profraw"):
        old.unlink()
    inputs = sorted(str(p) for p in corpus.iterdir() if p.is_file())
    env = dict(os.environ, LLVM_PROFILE_FILE=str(profiles / f"{name}-%p.profraw"))
    for start in range(0, len(inputs), 200):
        run([str(executable), *inputs[start:start + 200]], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
    merged = profiles / f"{name}.profdata"
    run([tool("llvm-profdata"), "merge", "-sparse", "-o", str(merged), *map(str, profiles.glob(f"{name}-*.profraw"))])
    return merged, len(inputs)


def summary(executable, profile):
    out = run([tool("llvm-cov"), "export", "-summary-only", f"-instr-profile={profile}", str(executable)],
              stdout=subprocess.PIPE).stdout
    files = {}
    for entry in json.loads(out)["data"][0]["files"]:
        files[Path(entry["filename"]).resolve()] = entry["summary"]
    return files


def is_driver_source(path):
    try:
        relative = path.relative_to(ROOT)
    except ValueError:
        return False
    return relative.parts[0] in DRIVER_FOLDERS and "fuzz" not in relative.parts and not relative.name.endswith(
        "Test.cpp")


def figure(part):
    count, covered = part["count"], part["covered"]
    percent = 100.0 * covered / count if count else 100.0
    return f"{covered:5d}/{count:<5d} {percent:5.1f} %"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--target", action="append")
    parser.add_argument("--show", action="append", default=[], help="source file to print with counts")
    args = parser.parse_args()

    if not args.no_build:
        run(["cmake", "--preset", "fuzz-coverage"], cwd=ROOT, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", "--preset", "fuzz-coverage"], cwd=ROOT)
    profiles = BUILD / "profiles"
    profiles.mkdir(exist_ok=True)

    print(f"{'target':16} {'inputs':>6}  {'file':32} {'lines':>20} {'branches':>20}")
    for name, executable, corpus, covers in targets(args.target):
        profile, count = replay(name, executable, corpus, profiles)
        files = summary(executable, profile)
        chosen = [c.resolve() for c in covers] if covers else sorted(
            p for p, s in files.items() if is_driver_source(p) and s["lines"]["covered"] > 0)
        for index, path in enumerate(chosen):
            s = files.get(path)
            label = name if index == 0 else ""
            inputs = str(count) if index == 0 else ""
            relative = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
            if s is None:
                print(f"{label:16} {inputs:>6}  {str(relative):32} {'not linked':>20}")
                continue
            print(f"{label:16} {inputs:>6}  {str(relative):32} {figure(s['lines']):>20} {figure(s['branches']):>20}")
        for show in args.show:
            path = (ROOT / show).resolve()
            if path in files:
                print(f"\n--- {name}: {show}")
                sys.stdout.flush()
                run([tool("llvm-cov"), "show", f"-instr-profile={profile}", str(executable), "-show-branches=count",
                     str(path)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
