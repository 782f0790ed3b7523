#!/usr/bin/env python3
"""Writes and checks firmware files and firmware images (PI storage formats).

  ffstool.py driver --pe IMAGE.efi --guid FILE-GUID --name UI-NAME --depex TERM... -o OUT.ffs
      a DXE driver file (type DRIVER: DXE_DEPEX, PE32, USER_INTERFACE), checked
      after writing. TERM is an opcode (AND, OR, NOT, TRUE, FALSE, SOR) or
      OPCODE:GUID for PUSH, BEFORE and AFTER; END is added.
  ffstool.py check-driver FILE.ffs...     every check of a shipped driver file
  ffstool.py check-image IMAGE.fd         every volume, nested volumes included
  ffstool.py show FILE.ffs|IMAGE.fd       the structure, readably

Exit status 0 when everything passes, 1 when a check fails, 2 on misuse.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fv  # noqa: E402


def parse_terms(words):
    terms = []
    for word in words:
        name, sep, guid = word.partition(":")
        terms.append((name.upper(), guid) if sep else name.upper())
    return terms


def describe_depex(body):
    terms, problems = fv.parse_depex(body)
    text = " ".join(f"{term[0]} {term[1]}" if isinstance(term, tuple) else term for term in terms)
    return text + " END" + ("" if not problems else "  [" + "; ".join(problems) + "]")


def show_file(item, indent="  "):
    print(f"{indent}file {item.name} type {item.type:#04x} attributes {item.attributes:#04x} size {item.size:#x} "
          f"state {item.state:#04x}" + (f" \"{item.ui_name}\"" if item.ui_name else ""))
    for section in item.sections:
        line = f"{indent}  section {section.type_name} at {section.offset:#x}, {section.size:#x} bytes"
        if section.type == fv.SECTION_DXE_DEPEX:
            line += ": " + describe_depex(section.body)
        print(line)


def command_driver(args):
    image = Path(args.pe).read_bytes()
    data = fv.driver_file(args.guid, image, fv.depex(parse_terms(args.depex)), args.name)
    parsed, problems = fv.check_driver_file(data)
    if problems:
        for problem in problems:
            print(f"{args.output}: {problem}", file=sys.stderr)
        return 1
    Path(args.output).write_bytes(data)
    return 0


def command_check_driver(args):
    failed = 0
    for path in args.files:
        _, problems = fv.check_driver_file(Path(path).read_bytes())
        for problem in problems:
            print(f"{path}: {problem}")
        failed += bool(problems)
    return 1 if failed else 0


def command_check_image(args):
    volumes, problems = fv.walk(Path(args.image).read_bytes())
    if not volumes:
        problems.append("no firmware volume found")
    for problem in problems:
        print(f"{args.image}: {problem}")
    return 1 if problems else 0


def command_show(args):
    data = Path(args.file).read_bytes()
    volumes, problems = fv.walk(data)
    if volumes:
        for depth, volume, _ in volumes:
            print(f"{'  ' * depth}volume {volume.name or '(no name)'} at {volume.offset:#x}, {volume.length:#x} "
                  f"bytes, {len(volume.files)} files, {volume.free_space:#x} bytes free")
    else:
        parsed, problems = fv.parse_file(data)
        if parsed is not None:
            show_file(parsed, "")
    for problem in problems:
        print(f"problem: {problem}")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    driver = commands.add_parser("driver")
    driver.add_argument("--pe", required=True)
    driver.add_argument("--guid", required=True)
    driver.add_argument("--name", required=True)
    driver.add_argument("--depex", nargs="+", required=True)
    driver.add_argument("-o", "--output", required=True)
    check_driver = commands.add_parser("check-driver")
    check_driver.add_argument("files", nargs="+")
    check_image = commands.add_parser("check-image")
    check_image.add_argument("image")
    show = commands.add_parser("show")
    show.add_argument("file")
    args = parser.parse_args()
    try:
        return {"driver": command_driver, "check-driver": command_check_driver, "check-image": command_check_image,
                "show": command_show}[args.command](args)
    except (ValueError, KeyError, OSError) as error:
        print(f"ffstool: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
