#!/usr/bin/env python3
"""Exact instruction counts of the driver in real firmware.

QEMU runs with -icount shift=0,align=off,sleep=off and the project's TCG
plugin (BdaIcountPlugin.so, vmtest/icount), which counts every instruction
the guest executes, and each one executed inside the driver image by its
offset, between the marker instructions of the launcher and the stand-in.
The launcher and the stand-in hand the plugin the driver image's ImageBase
and ImageSize before it starts. Per function comes from the image's linker
map (NAME.map beside NAME.efi).

Each sample is a fresh machine booted twice from one NVMe disk, on each path
asked for: the first boot (no "PetAlertCfg": the handler writes it), then the
same disk (the handler only reads). Every boot is checked as the nvme story
checks it. The spans:
  the start-up chain: the image's entry point to its return (a split the
    plugin makes at the entry and at the entry function's return
    instruction), and within it the calibration step (TscFrequencyStartup,
    from its first instruction to the return into the start-up chain's
    loop) and the rest;
  the ReadyToBoot handler: between the two handlers that bracket the
    driver's in the signal (the launcher's, or the stand-in's); on the
    launcher path the same bracket in the second signal, with the driver's
    event closed, is what the bracket itself costs;
  beside them StartImage whole (launcher path, the launcher's markers right
    around it) or the dispatch (firmware path: from the driver's loaded
    image recognised in the stand-in's notification, after LoadImage, to
    the entry of the stand-in's file after it, so "all" includes the DXE
    core's loading of that file).
"inside the image" counts the instructions whose address lies in the
loaded image; the rest of a span is the firmware's (its calls, and in the
brackets the event dispatch). Figures are medians over the samples, with
the range where samples differ.

Checks made on every boot (a failed one stops the run): the guest's own
TSC, which under shift=0 advances one tick per instruction, equals the
plugin's count over the spans the launcher times (LoadImage+StartImage,
StartImage, each signal) and the stand-in times (the dispatch, the handler
bracket); each instruction the plugin saw inside the image has the image
file's bytes at its offset (after the base relocations for the load
address); the image's counts by offset add up to its totals; the
calibration step lies inside the entry, the entry inside StartImage (the
dispatch), each entered and left once.

  icount.py --build-dir build/host [--image q35] [--path launcher] [--path firmware]
            [--samples 1] [-j 2] [--top 10] [--json FILE] [--listing FUNCTION]
      --listing prints the function's disassembly with each instruction's
      count per span (first machine of the first path); --json writes the
      figures of every sample, the functions of each span and the first
      machine's counts by image offset
  icount.py --build-dir B --work-dir W --check    the vm_icount_check test: one
            machine per path, one boot each, the checks only, no figures
"""

import argparse
import bisect
import concurrent.futures
import io
import json
import re
import shutil
import statistics
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from machine import DRIVER_FILES, ICOUNT_ARGS, QEMU, HarnessError, Images, Machine, ensure_platform  # noqa: E402
from stories import Checker, check_boot, check_firmware_stage  # noqa: E402
from storylist import BY_NAME  # noqa: E402

PLUGIN_FILE = "BdaIcountPlugin.so"
NVME = BY_NAME["nvme"].boots
BOOTS = [("first boot", NVME[0]), ("same disk", NVME[1])]
BOOT_TIMEOUT = 900
# The calibration step and the function whose code follows its return.
CALIBRATION_STEP = "TscFrequencyStartup"
STEP_LOOP_CANDIDATES = ("RunSteps", "RunStartupSteps")

# Launcher result fields timed with the TSC, and the plugin's events around them.
LAUNCHER_TSC_SPANS = [
    ("tdrvload", "driver-load", "driver-started"),
    ("tdrventry", "driver-start", "driver-started"),
    ("tdrvrtb", "driver-signal", "driver-signalled"),
    ("tagainrtb", "again-signal", "again-signalled"),
    ("tbaseload", "baseline-load", "baseline-started"),
    ("tbaseentry", "baseline-start", "baseline-started"),
    ("tbasertb", "baseline-signal", "baseline-signalled"),
]

# The reporter's fields from the stand-in's counter reads.
FIRMWARE_TSC_SPANS = [
    ("tdrventry", "dispatch-begin", "dispatch-end"),
    ("tdrvrtb", "handler-begin", "handler-end"),
]

# --- The plugin's output ------------------------------------------------------


class Counts:
    """The plugin's output file: events in order, the image counts between
    consecutive events, the instructions it translated inside the image."""

    def __init__(self, text):
        self.base = self.size = None
        self.events = []  # (name, total, image)
        self.intervals = []  # {offset: count} from event i to event i+1 (the last: to the exit)
        self.insns = {}  # offset -> bytes
        self.retranslated = []
        self.end = {}
        lines = text.splitlines()
        if not lines or lines[0] != "bda-icount 1":
            raise HarnessError("the plugin's output has no header")
        for line in lines[1:]:
            fields = line.split()
            if fields[0] == "image":
                values = dict(field.split("=") for field in fields[1:])
                self.base, self.size = int(values["base"], 16), int(values["size"], 16)
            elif fields[0] == "event":
                values = dict(field.split("=") for field in fields[3:])
                self.events.append((fields[2], int(values["total"]), int(values["image"])))
                self.intervals.append({})
            elif fields[0] == "at":
                self.intervals[-1][int(fields[1], 16)] = int(fields[2])
            elif fields[0] == "insn":
                self.insns[int(fields[1], 16)] = bytes.fromhex(fields[3])
                if len(self.insns[int(fields[1], 16)]) != int(fields[2]):
                    raise HarnessError(f"plugin output: instruction size mismatch: {line}")
            elif fields[0] == "retranslated":
                self.retranslated.append((int(fields[1], 16), bytes.fromhex(fields[3])))
            elif fields[0] == "end":
                self.end = {key: int(value) for key, value in (field.split("=") for field in fields[1:])}
        if not self.end:
            raise HarnessError("the plugin's output is cut short (no end line)")

    def find(self, name, start=0, stop=None):
        """The index of the first event NAME at or after START (before STOP), or None."""
        stop = len(self.events) if stop is None else stop
        for index in range(start, stop):
            if self.events[index][0] == name:
                return index
        return None

    def span(self, begin, end):
        """All instructions, image instructions and image counts by offset from event BEGIN to event END."""
        per_offset = {}
        for interval in self.intervals[begin:end]:
            for offset, count in interval.items():
                per_offset[offset] = per_offset.get(offset, 0) + count
        return Span(self.events[end][1] - self.events[begin][1], self.events[end][2] - self.events[begin][2],
                    per_offset)


class Span:
    def __init__(self, total, image, per_offset):
        self.total = total
        self.image = image
        self.per_offset = per_offset

    def minus(self, other):
        per_offset = dict(self.per_offset)
        for offset, count in other.per_offset.items():
            per_offset[offset] = per_offset.get(offset, 0) - count
        return Span(self.total - other.total, self.image - other.image,
                    {offset: count for offset, count in per_offset.items() if count})


# --- The image file and its map -------------------------------------------------


class PeImage:
    """The PE32+ file as the loader places it: headers and sections at their
    RVAs; relocated() applies the base relocations for another base."""

    def __init__(self, path):
        data = Path(path).read_bytes()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise HarnessError(f"{path}: not a PE image")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise HarnessError(f"{path}: not PE32+")
        self.entry = struct.unpack_from("<I", data, optional + 16)[0]
        self.preferred_base = struct.unpack_from("<Q", data, optional + 24)[0]
        self.size_of_image, size_of_headers = struct.unpack_from("<II", data, optional + 56)
        self.reloc_rva, self.reloc_size = struct.unpack_from("<II", data, optional + 112 + 5 * 8)
        self.memory = bytearray(self.size_of_image)
        self.memory[:size_of_headers] = data[:size_of_headers]
        self.code_ranges = []
        table = optional + optional_size
        for index in range(sections):
            name, virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, table + 40 * index)
            characteristics = struct.unpack_from("<I", data, table + 40 * index + 36)[0]
            length = min(virtual_size, raw_size)
            self.memory[rva:rva + length] = data[raw_pointer:raw_pointer + length]
            if characteristics & 0x20:  # code
                self.code_ranges.append((rva, rva + virtual_size))

    def relocated(self, base):
        memory = bytearray(self.memory)
        delta = (base - self.preferred_base) & (2 ** 64 - 1)
        position = self.reloc_rva
        while position < self.reloc_rva + self.reloc_size:
            page, block_size = struct.unpack_from("<II", memory, position)
            if block_size < 8:
                break
            for entry_at in range(position + 8, position + block_size, 2):
                entry = struct.unpack_from("<H", memory, entry_at)[0]
                kind, offset = entry >> 12, page + (entry & 0xFFF)
                if kind == 10:  # DIR64
                    value = struct.unpack_from("<Q", memory, offset)[0]
                    struct.pack_into("<Q", memory, offset, (value + delta) & (2 ** 64 - 1))
                elif kind == 3:  # HIGHLOW
                    value = struct.unpack_from("<I", memory, offset)[0]
                    struct.pack_into("<I", memory, offset, (value + delta) & 0xFFFFFFFF)
                elif kind != 0:
                    raise HarnessError(f"base relocation of type {kind} not handled")
            position += block_size
        return memory


def short_name(demangled):
    """`unsigned __int64 __cdecl TscFrequencyStartup(void *, ...)` -> `TscFrequencyStartup`."""
    text = demangled
    for convention in ("__cdecl ", "__stdcall ", "__fastcall "):
        if convention in text:
            text = text.split(convention, 1)[1]
    text = text.split("(", 1)[0]
    return text.replace("`anonymous namespace'::", "")


class LinkerMap:
    """The functions of an lld-link map: start RVA and name, sorted."""

    LINE = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s")

    def __init__(self, path, image):
        text = Path(path).read_text(errors="replace")
        preferred = re.search(r"Preferred load address is ([0-9a-fA-F]+)", text)
        base = int(preferred.group(1), 16) if preferred else image.preferred_base
        symbols = {}
        for line in text.splitlines():
            match = self.LINE.match(line)
            if not match:
                continue
            rva = int(match.group(4), 16) - base
            if any(low <= rva < high for low, high in image.code_ranges):
                symbols.setdefault(rva, match.group(3))
        mangled = sorted(set(symbols.values()))
        names = dict(zip(mangled, demangle(mangled)))
        self.functions = sorted((rva, names[name], name) for rva, name in symbols.items())
        self.starts = [rva for rva, _, _ in self.functions]
        self.code_end = max(high for _, high in image.code_ranges)

    def function_at(self, rva):
        index = bisect.bisect_right(self.starts, rva) - 1
        return self.functions[index][1] if index >= 0 else "(before the first symbol)"

    def find(self, short):
        """(start, end) of the function whose short name is SHORT, or None."""
        for index, (rva, name, _) in enumerate(self.functions):
            if name == short:
                end = self.starts[index + 1] if index + 1 < len(self.starts) else self.code_end
                return rva, end
        return None

    def containing(self, rva):
        """(start, end) of the function that holds RVA, or None."""
        index = bisect.bisect_right(self.starts, rva) - 1
        if index < 0:
            return None
        end = self.starts[index + 1] if index + 1 < len(self.starts) else self.code_end
        return self.starts[index], end

    def by_function(self, per_offset):
        totals = {}
        for offset, count in per_offset.items():
            name = self.function_at(offset)
            totals[name] = totals.get(name, 0) + count
        return sorted(totals.items(), key=lambda item: (-item[1], item[0]))


def demangle(names):
    tool = shutil.which("llvm-undname") or shutil.which("llvm-undname-14")
    if tool is None:
        return list(names)
    result = []
    for name in names:
        if not name.startswith("?"):
            result.append(name)
            continue
        run = subprocess.run([tool, name], capture_output=True, text=True)
        lines = [line for line in run.stdout.splitlines() if line.strip()]
        result.append(short_name(lines[-1]) if run.returncode == 0 and lines else name)
    return result


# --- Boots --------------------------------------------------------------------


class Driver:
    """The driver image under count: file, map, the plugin's split argument."""

    def __init__(self, build_dir, image):
        self.file = Path(build_dir) / DRIVER_FILES[image]
        self.pe = PeImage(self.file)
        self.map = LinkerMap(self.file.with_suffix(".map"), self.pe)
        self.plugin = Path(build_dir) / PLUGIN_FILE
        if not self.plugin.exists():
            raise HarnessError(f"{self.plugin} is missing: build the host preset first")
        self.splits = []
        entry = self.map.containing(self.pe.entry)
        if entry:
            self.splits.append(f"split=entry:{self.pe.entry:x}:{entry[0]:x}:{entry[1]:x}:ret")
        step = self.map.find(CALIBRATION_STEP)
        loop = next((self.map.find(name) for name in STEP_LOOP_CANDIDATES if self.map.find(name)), None)
        if step and loop:
            self.splits.append(f"split=calibration:{step[0]:x}:{loop[0]:x}:{loop[1]:x}")

    def plugin_args(self, out):
        return ["-plugin", ",".join([str(self.plugin), f"out={out}", *self.splits])]


def check_counts(checker, counts, driver, path, result):
    """The checks of one boot: markers in order, TSC against counts, bytes against the file."""
    end = counts.end
    checker.equal(end.get("unknown"), 0, "markers the plugin did not know or could not use")
    checker.equal(end.get("ignored-images"), 0, "second images reported")
    checker.check(counts.base is not None, "the image's place handed to the plugin")
    if counts.base is None:
        return
    checker.equal(counts.size, driver.pe.size_of_image, "ImageSize handed over against the file's SizeOfImage")
    # The map's addresses against the file's: its entry symbol is the entry point.
    entry = driver.map.find("ImageEntryPoint")
    checker.equal(entry[0] if entry else None, driver.pe.entry, "ImageEntryPoint in the map at the file's entry point")
    names = [name for name, _, _ in counts.events]
    expected = (["driver-load", "driver-start", "driver-started", "driver-signal", "driver-signalled", "again-signal",
                 "again-signalled"] if path == "launcher" else ["dispatch-begin", "dispatch-end", "handler-begin",
                                                                "handler-end"])
    checker.equal([name for name in names if name in expected], expected, "span markers in order")
    # The image's entry to its return inside StartImage (the dispatch), the
    # calibration step inside the entry.
    outer = ("driver-start", "driver-started") if path == "launcher" else ("dispatch-begin", "dispatch-end")
    for split in ("entry", "calibration"):
        if any(argument.startswith(f"split={split}:") for argument in driver.splits):
            checker.equal(names.count(f"{split}-begin"), 1, f"{split} entered once")
            checker.equal(names.count(f"{split}-end"), 1, f"{split} left once")
    nesting = [outer[0]] + [name for name in ("entry-begin", "calibration-begin", "calibration-end", "entry-end")
                             if name in names] + [outer[1]]
    if all(name in names for name in nesting):
        order = [names.index(name) for name in nesting]
        checker.check(order == sorted(order), "calibration inside the entry inside the start-up span", str(names))
    # The guest's TSC: one tick per instruction under -icount shift=0.
    spans = LAUNCHER_TSC_SPANS if path == "launcher" else FIRMWARE_TSC_SPANS
    for field, begin_name, end_name in spans:
        begin = counts.find(begin_name)
        end_index = counts.find(end_name, begin or 0)
        if begin is None or end_index is None:
            checker.check(False, f"events {begin_name} and {end_name} for {field}")
            continue
        checker.equal(counts.span(begin, end_index).total, result.number(field),
                      f"instructions counted from {begin_name} to {end_name} against the TSC's {field}")
    # Where the driver's code cannot run, nothing is counted inside the image:
    # while LoadImage loads it, and in the bracket of the second signal, after
    # the driver closed its event.
    quiet = [("driver-load", "driver-start")] if path == "launcher" else []
    for begin_name, end_name in quiet:
        begin = counts.find(begin_name)
        end_index = counts.find(end_name, begin or 0)
        if begin is not None and end_index is not None:
            checker.equal(counts.span(begin, end_index).image, 0, f"image instructions from {begin_name} to {end_name}")
    if path == "launcher":
        bracket = boot_spans(counts, path).get("bracket")
        checker.check(bracket is not None and bracket.image == 0,
                      "no image instructions in the second signal's bracket", str(bracket.image if bracket else None))
    # The per-offset counts add up to the image totals the events noted.
    images = [image for _, _, image in counts.events] + [end.get("image")]
    sums = [sum(interval.values()) for interval in counts.intervals]
    checker.equal(sums, [images[i + 1] - images[i] for i in range(len(sums))],
                  "image counts by offset against the events' image totals")
    # Every image instruction executed was translated; its bytes are the file's.
    executed = set()
    for interval in counts.intervals:
        executed.update(offset for offset, count in interval.items() if count)
    checker.equal(sorted(executed - set(counts.insns)), [], "executed image offsets without a translated instruction")
    checker.check(len(counts.insns) > 100, "image instructions translated", str(len(counts.insns)))
    mismatches = compare_bytes(driver.pe.relocated(counts.base), counts.insns)
    checker.equal(mismatches[:5], [], "image instructions whose bytes differ from the relocated file")
    checker.equal(counts.retranslated, [], "image instructions translated again with other bytes")
    code = [offset for offset in counts.insns if not any(low <= offset < high for low, high in driver.pe.code_ranges)]
    checker.equal(code[:5], [], "image instructions outside the code section")
    # The comparison itself finds a wrong byte: one instruction altered must fail.
    if counts.insns:
        offset = max(counts.insns, key=lambda key: len(counts.insns[key]))
        altered = dict(counts.insns)
        altered[offset] = bytes([altered[offset][0] ^ 0xFF]) + altered[offset][1:]
        checker.equal([found for found, _, _ in compare_bytes(driver.pe.relocated(counts.base), altered)], [offset],
                      "the byte comparison finds one altered instruction")


def compare_bytes(memory, insns):
    """(offset, seen, file) for each instruction whose bytes differ from the image's."""
    return [(offset, seen, bytes(memory[offset:offset + len(seen)])) for offset, seen in sorted(insns.items())
            if bytes(memory[offset:offset + len(seen)]) != seen]


def boot_spans(counts, path):
    """The spans of one boot, by name."""
    spans = {}
    if path == "launcher":
        start = counts.find("driver-start")
        started = counts.find("driver-started", start or 0)
        if start is not None and started is not None:
            spans["startup"] = counts.span(start, started)
        signal = counts.find("driver-signal")
        signalled = counts.find("driver-signalled", signal or 0)
        again = counts.find("again-signal")
        again_end = counts.find("again-signalled", again or 0)
        for name, low, high in (("handler", signal, signalled), ("bracket", again, again_end)):
            if low is None or high is None:
                continue
            begin = counts.find("handler-begin", low, high)
            end = counts.find("handler-end", begin or low, high)
            if begin is not None and end is not None:
                spans[name] = counts.span(begin, end)
    else:
        begin = counts.find("dispatch-begin")
        end = counts.find("dispatch-end", begin or 0)
        if begin is not None and end is not None:
            spans["startup"] = counts.span(begin, end)
        begin = counts.find("handler-begin")
        end = counts.find("handler-end", begin or 0)
        if begin is not None and end is not None:
            spans["handler"] = counts.span(begin, end)
    for name in ("entry", "calibration"):
        begin = counts.find(f"{name}-begin")
        end = counts.find(f"{name}-end", begin or 0)
        if begin is not None and end is not None:
            spans[name] = counts.span(begin, end)
    if "entry" in spans and "calibration" in spans:
        spans["entry-rest"] = spans["entry"].minus(spans["calibration"])
    return spans


def run_machine(driver, images, work_dir, path, index, boots, check_story=True):
    """One fresh machine booted once per entry of BOOTS; answers per boot
    (name, spans, checker output). Raises HarnessError on a failed check."""
    machine = Machine(Path(work_dir) / "icount" / f"{path}-{images.image}-{index}", images, "tcg",
                      firmware_dir=work_dir)
    machine.extra_args = list(ICOUNT_ARGS)
    rows = []
    before = None
    for name, boot in boots:
        out_file = machine.work_dir / f"icount{machine.boots + 1}.txt"
        outcome = machine.boot(boot.disk, boot.config(), timeout=BOOT_TIMEOUT, devices=driver.plugin_args(out_file))
        report = io.StringIO()
        checker = Checker(report)
        if check_story:
            before = check_boot(checker, outcome, boot, before, path, images.image)
            if path == "firmware":
                check_firmware_stage(checker, outcome, outcome.result)
        if not out_file.exists():
            raise HarnessError(f"{path} machine {index}, {name}: the plugin wrote no {out_file}")
        counts = Counts(out_file.read_text())
        check_counts(checker, counts, driver, path, outcome.result)
        if checker.failures:
            raise HarnessError(f"{path} machine {index}, {name}: {checker.failures} check(s) failed; see "
                               f"{outcome.log_path} and {out_file}\n{report.getvalue()}")
        rows.append((name, boot_spans(counts, path), counts))
    return rows


# --- The table ----------------------------------------------------------------


def figure(values):
    values = sorted(values)
    middle = statistics.median(values)
    text = f"{middle:,.0f}"
    if values[0] != values[-1]:
        text += f" ({values[0]:,}–{values[-1]:,})"
    return text


ROWS = [
    ("start-up chain without the calibration step", "first boot", "entry-rest"),
    ("calibration step", "first boot", "calibration"),
    ("ReadyToBoot handler, first boot", "first boot", "handler"),
    ("ReadyToBoot handler, same disk", "same disk", "handler"),
]
EXTRA_ROWS = [
    ("start-up chain without the calibration step, same disk", "same disk", "entry-rest"),
    ("StartImage (launcher) or dispatch (firmware), first boot", "first boot", "startup"),
    ("the handler bracket alone (second signal)", "first boot", "bracket"),
]


def report(driver, path, image, samples, top, out):
    """Prints one path's table; answers its figures for --json."""
    by_boot = {}
    for rows in samples:
        for name, spans, _ in rows:
            by_boot.setdefault(name, []).append(spans)
    title = {"launcher": "launcher path (the launcher loads and starts the image and signals ReadyToBoot)",
             "firmware": "firmware path (the DXE core dispatches the image, the boot manager signals "
                         "ReadyToBoot)"}[path]
    out.write(f"\n{driver.file.name} ({image}), {title}; {len(samples)} machine(s), median (range)\n\n")
    out.write("| span | all instructions | inside the image | firmware share |\n|---|---:|---:|---:|\n")
    summary = {"image": image, "path": path, "samples": len(samples), "rows": {}, "functions": {}}
    for label, boot, key in ROWS + EXTRA_ROWS:
        spans = [s[key] for s in by_boot.get(boot, []) if key in s]
        if not spans:
            continue
        share = statistics.median((s.total - s.image) / s.total * 100 if s.total else 0 for s in spans)
        out.write(f"| {label} | {figure([s.total for s in spans])} | {figure([s.image for s in spans])} | "
                  f"{share:.1f} % |\n")
        summary["rows"][label] = {"all": [s.total for s in spans], "image": [s.image for s in spans],
                                  "firmware_share_percent": share}
    for label, boot, key in ROWS:
        spans = [s[key] for s in by_boot.get(boot, []) if key in s]
        if not spans:
            continue
        functions = driver.map.by_function(spans[0].per_offset)
        summary["functions"][label] = functions
        summary.setdefault("offsets", {})[label] = {f"{offset:#x}": count
                                                    for offset, count in sorted(spans[0].per_offset.items())}
        out.write(f"\n{label}: the image's instructions by function (first machine), top {top} of "
                  f"{len(functions)}\n\n| function | instructions |\n|---|---:|\n")
        for name, count in functions[:top]:
            out.write(f"| {name} | {count:,} |\n")
    return summary


def listing(driver, samples, name, out):
    """The disassembly of function NAME (llvm-objdump) with each
    instruction's count in each span, first machine."""
    where = driver.map.find(name)
    if where is None:
        raise HarnessError(f"no function {name} in {driver.file.with_suffix('.map').name}")
    tool = shutil.which("llvm-objdump") or shutil.which("llvm-objdump-14")
    if tool is None:
        raise HarnessError("llvm-objdump is missing")
    base = driver.pe.preferred_base
    run = subprocess.run([tool, "-d", "--no-show-raw-insn", f"--start-address={base + where[0]:#x}",
                          f"--stop-address={base + where[1]:#x}", str(driver.file)], capture_output=True, text=True)
    by_boot = {boot: spans for boot, spans, _ in samples[0]}
    columns = [(label, by_boot.get(boot, {}).get(key)) for label, boot, key in ROWS]
    columns = [(label, span) for label, span in columns if span is not None]
    out.write(f"\n{name}: instructions executed per span ({'; '.join(label for label, _ in columns)})\n")
    for line in run.stdout.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s", line)
        if not match:
            continue
        offset = int(match.group(1), 16) - base
        counts = "".join(f"{span.per_offset.get(offset, 0):>9}" for _, span in columns)
        out.write(f"{counts}  {line.strip()}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work-dir", type=Path)
    parser.add_argument("--image", choices=["default", "q35"], default="q35")
    parser.add_argument("--path", action="append", choices=["launcher", "firmware"])
    parser.add_argument("--samples", type=int, default=1)
    parser.add_argument("-j", "--jobs", type=int, default=2)
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--listing", action="append", metavar="FUNCTION",
                        help="also print FUNCTION's disassembly with each instruction's count per span")
    parser.add_argument("--check", action="store_true", help="the vm_icount_check test: checks only")
    args = parser.parse_args()
    work_dir = args.work_dir or args.build_dir / "vmtest"
    paths = args.path or ["launcher", "firmware"]
    try:
        ensure_platform()
        driver = Driver(args.build_dir, args.image)
        if not driver.splits:
            print(f"icount: no {CALIBRATION_STEP} or step loop in {driver.file.with_suffix('.map').name}: the "
                  "calibration step is not split out", file=sys.stderr)
        images = {path: Images(args.build_dir, args.image, path) for path in paths}
        boots = BOOTS[:1] if args.check else BOOTS
        samples = 1 if args.check else args.samples
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {(path, index): pool.submit(run_machine, driver, images[path], work_dir, path, index, boots)
                       for path in paths for index in range(samples)}
            results = {key: future.result() for key, future in futures.items()}
    except HarnessError as error:
        print(f"icount: {error}", file=sys.stderr)
        return 1 if args.check else 2
    if args.check:
        for (path, _), rows in sorted(results.items()):
            for name, spans, counts in rows:
                print(f"ok {path} {name}: {len(counts.events)} events, {len(counts.insns)} image instructions "
                      f"checked against {driver.file.name}, TSC equal to the count on every timed span")
        return 0
    version = subprocess.run([QEMU, "--version"], capture_output=True, text=True).stdout.splitlines()
    print(f"{version[0] if version else QEMU}, -icount shift=0,align=off,sleep=off, TCG plugin {PLUGIN_FILE}; "
          f"{driver.file} ({driver.pe.size_of_image} bytes loaded); NVMe disk, first boot then same disk")
    summaries = [report(driver, path, args.image, [results[(path, index)] for index in range(samples)], args.top,
                        sys.stdout) for path in paths]
    try:
        for name in args.listing or []:
            listing(driver, [results[(paths[0], index)] for index in range(samples)], name, sys.stdout)
    except HarnessError as error:
        print(f"icount: {error}", file=sys.stderr)
        return 2
    if args.json:
        args.json.write_text(json.dumps(summaries, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
