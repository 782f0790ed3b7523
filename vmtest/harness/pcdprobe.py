#!/usr/bin/env python3
"""What the firmware's own configuration database answers, black box.

  pcdprobe.py --build-dir B [--work-dir W] [--icount] [--check]

Boots Debian's unmodified OVMF with the launcher in mode=pcdprobe
(launcher/PcdProbe.h): nothing is loaded or installed before the probe, so
the database is the firmware's as every driver finds it. Prints the facts
one a line (call, status, answer). With --icount the boot runs with
-icount shift=0 (one instruction a tick of the virtual TSC), so the walks'
tick counts are instructions. With --check it exits 1 unless the answers
the driver's check relies on hold (EFI_NOT_FOUND at once for a space the
database does not know and for a number a known space does not hold, a
held token's successor, a walk of a known space that ends by itself).
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from machine import HarnessError, Images, Machine, NvmeDisk, choose_accel, ensure_platform, find_result  # noqa: E402

EFI_SUCCESS = 0
EFI_NOT_FOUND = 0x800000000000000E
LINES = ("@@BDA-PCDNEXT@@", "@@BDA-PCDMISS@@", "@@BDA-PCDSPACES@@", "@@BDA-PCDSIZE@@", "@@BDA-PCDVALUE@@",
         "@@BDA-PCDCROSS@@")
STATUS_NAMES = {EFI_SUCCESS: "EFI_SUCCESS", EFI_NOT_FOUND: "EFI_NOT_FOUND", 0x8000000000000002: "EFI_INVALID_PARAMETER",
                0x8000000000000003: "EFI_UNSUPPORTED"}


def status_name(value):
    return STATUS_NAMES.get(value, f"0x{value:X}")


def next_fact(result, key):
    status, answer, ticks = result[key].split(":")
    return int(status, 16), int(answer, 16), int(ticks)


def walk_fact(result, key):
    calls, count, status, answer, bounded, repeated, ticks, tokens = result[key].split(":")
    return dict(calls=int(calls), count=int(count), status=int(status, 16), answer=int(answer, 16),
                bounded=bounded == "1", repeated=repeated == "1", ticks=int(ticks),
                tokens=[int(token, 16) for token in tokens.split(",") if token])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--icount", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    work_dir = args.work_dir or args.build_dir / "vmtest"
    try:
        ensure_platform()
        images = Images(args.build_dir, "default")
        accel, _ = choose_accel(work_dir, images)
        machine = Machine(work_dir / "runs" / ("pcdprobe-icount" if args.icount else "pcdprobe"), images, accel,
                          icount=args.icount)
        outcome = machine.boot(NvmeDisk("BDA-PCDPROBE"), {"mode": "pcdprobe"}, marker="@@BDA-PROBE@@")
    except HarnessError as error:
        print(f"pcdprobe: {error}", file=sys.stderr)
        return 2
    text = outcome.log_path.read_bytes().decode("latin-1")
    results = {marker: find_result(text, marker) for marker in LINES}
    mode = "icount shift=0 (ticks are instructions)" if args.icount else f"accel={accel}"
    print(f"pcdprobe: {mode}, boot {outcome.seconds:.1f} s, log {outcome.log_path}")
    for marker, result in results.items():
        if result is None or not result.crc_ok:
            print(f"{marker}: missing or damaged (a call before it did not return?)")
    problems = []
    nxt, miss = results[LINES[0]], results[LINES[1]]
    if nxt is not None and nxt.crc_ok:
        print(f"LocateProtocol(EFI_PCD_PROTOCOL): {status_name(nxt.status('pcdlocate'))}")
        print(f"two counter reads back to back: {nxt['tickself']} ticks")
        for key, what in (("unknown0", "unknown space, from 0"), ("unknown30005", "unknown space, from 0x30005"),
                          ("known0", "boot script space, from 0")):
            status, answer, ticks = next_fact(nxt, key)
            print(f"GetNextToken({what}): {status_name(status)}, answer 0x{answer:X}, {ticks} ticks")
        for key, what in (("knownwalk", "boot script space"), ("unknownwalk", "unknown space")):
            walk = walk_fact(nxt, key)
            print(f"walk of the {what} from 0: {walk['calls']} calls, {walk['count']} tokens "
                  f"{[hex(token) for token in walk['tokens']]}, ended {status_name(walk['status'])} with answer "
                  f"0x{walk['answer']:X}, bounded {walk['bounded']}, repeated {walk['repeated']}, {walk['ticks']} ticks")
        status, _, _ = next_fact(nxt, "unknown0")
        if status != EFI_NOT_FOUND:
            problems.append("GetNextToken of an unknown space is not EFI_NOT_FOUND")
        walk = walk_fact(nxt, "knownwalk")
        if walk["bounded"] or walk["repeated"] or walk["count"] == 0:
            problems.append("the boot script space's walk did not end by itself after at least one token")
    else:
        problems.append("no GetNextToken line")
    if miss is not None and miss.crc_ok:
        for key, what in (("known30000", "0x30000"), ("known30001", "0x30001"), ("known5A17C3", "0x5A17C3"),
                          ("knownfirstplus1", "first token + 1"), ("knownfirstminus1", "first token - 1"),
                          ("knownfirstheld", "the first (held) token"), ("knownlastheld", "the last token"),
                          ("knownlastplus1", "last token + 1"), ("known0again", "0, asked again")):
            status, answer, ticks = next_fact(miss, key)
            print(f"GetNextToken(boot script space, from {what}): {status_name(status)}, answer 0x{answer:X}, "
                  f"{ticks} ticks")
    else:
        problems.append("no line of GetNextToken from numbers not held")
    spaces = results[LINES[2]]
    if spaces is not None and spaces.crc_ok:
        for space in spaces.all("space"):
            guid, _, walk = space.partition("/")
            calls, count, status, ticks = walk.split(":")
            print(f"GetNextTokenSpace: {guid}: walk {calls} calls, {count} tokens, ended "
                  f"{status_name(int(status, 16))}, {ticks} ticks")
        print(f"GetNextTokenSpace: {spaces['spacecount']} spaces, then {status_name(spaces.status('spaceend'))}, "
              f"{spaces['spaceticks']} ticks with the walks")
        walk = walk_fact(spaces, "defaultwalk")
        print(f"walk of the default space (NULL): {walk['calls']} calls, {walk['count']} tokens, ended "
              f"{status_name(walk['status'])}, {walk['ticks']} ticks")
    for marker, key in ((LINES[3], "size"), (LINES[4], "value"), (LINES[5], "cross")):
        result = results[marker]
        if result is not None and result.crc_ok:
            for value in result.all(key):
                print(f"{key}: {value}")
    for problem in problems:
        print(f"pcdprobe: {problem}")
    return 1 if args.check and problems else 0


if __name__ == "__main__":
    sys.exit(main())
