#!/usr/bin/env python3
"""A copy of OVMF's code image with firmware files written into its DXE volume.

The code image (OVMF_CODE_4M.fd) is an outer firmware volume holding one
firmware-volume-image file whose only section is GUID-defined and LZMA
compressed; decompressed, that section holds the PEI and DXE volumes as
FIRMWARE_VOLUME_IMAGE sections (with pad sections between them), and the
image ends with the SEC volume. Only volumes the DXE core sees are
dispatched, so the files go into the DXE volume's free space; the section
is compressed again (same LZMA properties, the real uncompressed size in
its header), the outer file is rewritten around it and the image keeps its
size. Every step is parsed and checked with tools/fv/fv.py.

  fdimage.py --code /usr/share/OVMF/OVMF_CODE_4M.fd -o OUT.fd FILE.ffs...
"""

import argparse
import fcntl
import hashlib
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools" / "fv"))

import fv  # noqa: E402

DXE_VOLUME_NAME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
# From 16 MiB on a volume section needs the extended section header, which
# not every parser reads: the volume must stay below it.
SECTION_SIZE_LIMIT = 0xFFFFFF


class ImageError(Exception):
    pass


def _require(problems, what):
    if problems:
        raise ImageError(f"{what}: " + "; ".join(problems))


def _compressed_file(outer):
    """The outer volume's one file of type FIRMWARE_VOLUME_IMAGE whose only
    section is LZMA GUID-defined."""
    found = []
    for item in outer.files:
        if item.type != fv.FILETYPE_FIRMWARE_VOLUME_IMAGE or len(item.sections) != 1:
            continue
        section = item.sections[0]
        if section.type == fv.SECTION_GUID_DEFINED and fv.guid_text(section.body[0:16]) == fv.LZMA_SECTION_GUID:
            found.append(item)
    if len(found) != 1:
        raise ImageError(f"expected one LZMA-compressed volume file in the outer volume, found {len(found)}")
    return found[0]


def build_image(code, files):
    """The code image (bytes) with `files` (complete firmware files, in
    order) written into the DXE volume; answers the new image."""
    outer, problems = fv.parse_volume(code, 0)
    _require(problems, "outer volume")
    if outer is None:
        raise ImageError("no outer volume at offset 0")
    item = _compressed_file(outer)
    if item is not outer.files[-1]:
        raise ImageError("the compressed file is not the outer volume's last file")
    section = item.sections[0]
    data_offset, guided_attributes = struct.unpack_from("<HH", section.body, 16)
    guided_header = section.body[0:data_offset - section.header_size]
    payload = section.body[data_offset - section.header_size:]
    inner = bytearray(fv.decompress_lzma(payload))
    declared, = struct.unpack_from("<Q", payload, 5)
    if declared != len(inner):
        raise ImageError(f"LZMA header says {declared:#x} bytes, the stream holds {len(inner):#x}")

    inner_sections = fv.parse_sections(bytes(inner), problems, "compressed section")
    _require(problems, "compressed section")
    target = None
    for candidate in inner_sections:
        if candidate.type != fv.SECTION_FIRMWARE_VOLUME_IMAGE:
            continue
        volume, volume_problems = fv.parse_volume(candidate.body, 0)
        if volume is not None and volume.name == DXE_VOLUME_NAME:
            _require(volume_problems, "DXE volume")
            target = candidate
    if target is None:
        raise ImageError(f"no DXE volume {DXE_VOLUME_NAME} in the compressed section")
    if target.size >= SECTION_SIZE_LIMIT:
        raise ImageError("the DXE volume section reaches 16 MiB")
    try:
        new_volume = fv.insert_files(target.body, files)
    except ValueError as error:
        raise ImageError(str(error))
    start = target.offset + target.header_size
    inner[start:start + len(new_volume)] = new_volume

    new_payload = fv.compress_lzma_like(bytes(inner), payload)
    body = guided_header + new_payload
    new_section = struct.pack("<I", (fv.SECTION_HEADER_SIZE + len(body)) | (fv.SECTION_GUID_DEFINED << 24)) + body
    if guided_attributes & fv.GUIDED_SECTION_PROCESSING_REQUIRED == 0:
        raise ImageError("the LZMA section is not marked as needing processing")
    new_file = fv.ffs_file(item.name, item.type, new_section, outer.erase_polarity, item.attributes)
    end = item.offset + len(new_file)
    if end > outer.length:
        raise ImageError(f"the recompressed file ends at {end:#x}, past the outer volume's {outer.length:#x}")
    erased = b"\xFF" if outer.erase_polarity else b"\0"
    new_outer = code[0:item.offset] + new_file + erased * (outer.length - end)
    image = new_outer + code[outer.length:]
    assert len(image) == len(code)
    return image


def check_image(image, files):
    """Problems of a built image: every volume's checks, and the DXE volume
    holding each of `files` byte for byte."""
    volumes, problems = fv.walk(image)
    dxe = [data for _, volume, data in volumes if volume.name == DXE_VOLUME_NAME]
    if len(dxe) != 1:
        problems.append(f"{len(dxe)} DXE volumes found")
        return problems
    for data in files:
        if data not in dxe[0]:
            problems.append(f"the DXE volume does not hold the file {fv.guid_text(data[0:16])}")
    return problems


def cached_image(code_path, file_paths, out_path):
    """Builds out_path unless it was built from the same inputs; several
    processes may ask at once (a lock file serialises them)."""
    code_path, out_path = Path(code_path), Path(out_path)
    files = [Path(path).read_bytes() for path in file_paths]
    digest = hashlib.sha256(code_path.read_bytes())
    for data in files:
        digest.update(hashlib.sha256(data).digest())
    key = digest.hexdigest()
    out_path.parent.mkdir(parents=True, exist_ok=True)
    key_path = out_path.with_suffix(".key")
    with open(out_path.with_suffix(".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if out_path.exists() and key_path.exists() and key_path.read_text() == key:
            return out_path
        image = build_image(code_path.read_bytes(), files)
        problems = check_image(image, files)
        _require(problems, f"built image {out_path}")
        temporary = out_path.with_suffix(".tmp")
        temporary.write_bytes(image)
        temporary.replace(out_path)
        key_path.write_text(key)
    return out_path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--code", type=Path, default=Path("/usr/share/OVMF/OVMF_CODE_4M.fd"))
    parser.add_argument("-o", "--output", type=Path, required=True)
    parser.add_argument("files", nargs="+", type=Path)
    args = parser.parse_args()
    try:
        cached_image(args.code, args.files, args.output)
    except (ImageError, OSError) as error:
        print(f"fdimage: {error}", file=sys.stderr)
        return 1
    print(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
