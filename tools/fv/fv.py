"""Firmware volumes, firmware files and sections of the PI firmware storage
formats: built, parsed and checked here from their published layouts.

Python 3 standard library only. Used by the build (the driver's firmware
file), by its tests, and by the QEMU test tool that writes files into a
firmware image.

Conventions of this module:
- offsets are byte offsets into the buffer a function receives;
- a check answers a list of problems, each a short sentence; an empty list
  means the thing passes;
- GUIDs are handled as their registry-form text ("8-4-4-4-12", upper case)
  and stored in the UEFI byte order (the first three fields little-endian).
"""

import dataclasses
import lzma
import struct
import uuid

# --- GUIDs ---------------------------------------------------------------------


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data[:16]))).upper()


FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"  # firmware file system 2
FFS3_GUID = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"  # firmware file system 3 (large files)
LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"

# --- Firmware file types, attributes and states ---------------------------------

FILETYPE_RAW = 0x01
FILETYPE_FREEFORM = 0x02
FILETYPE_DRIVER = 0x07
FILETYPE_APPLICATION = 0x09
FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FILETYPE_PAD = 0xF0

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA  # the data checksum byte when the data is not summed

# State bits, as set one by one while a file is written (for an erase value
# of 1 each bit is cleared instead, so the stored byte is the complement).
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_MARKED_FOR_UPDATE = 0x08
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20
FILE_STATE_COMPLETE = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID

FILE_HEADER_SIZE = 24
FILE_HEADER2_SIZE = 32
FILE_ALIGNMENT = 8  # every file starts on an 8-byte boundary of its volume

# Data alignment of a file, by the value of the three alignment bits; the
# second table applies when FFS_ATTRIB_DATA_ALIGNMENT_2 is set.
DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024)
DATA_ALIGNMENTS_2 = (128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024, 2 << 20, 4 << 20, 8 << 20, 16 << 20)

# --- Section types ---------------------------------------------------------------

SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_DISPOSABLE = 0x03
SECTION_PE32 = 0x10
SECTION_PIC = 0x11
SECTION_TE = 0x12
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_COMPATIBILITY16 = 0x16
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_FREEFORM_SUBTYPE_GUID = 0x18
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
SECTION_MM_DEPEX = 0x1C
SECTION_TYPES = {
    SECTION_COMPRESSION, SECTION_GUID_DEFINED, SECTION_DISPOSABLE, SECTION_PE32, SECTION_PIC, SECTION_TE,
    SECTION_DXE_DEPEX, SECTION_VERSION, SECTION_USER_INTERFACE, SECTION_COMPATIBILITY16,
    SECTION_FIRMWARE_VOLUME_IMAGE, SECTION_FREEFORM_SUBTYPE_GUID, SECTION_RAW, SECTION_PEI_DEPEX, SECTION_MM_DEPEX,
}
SECTION_HEADER_SIZE = 4
SECTION_HEADER2_SIZE = 8
SECTION_ALIGNMENT = 4
GUIDED_SECTION_PROCESSING_REQUIRED = 0x01

# --- Dependency expressions --------------------------------------------------------

DEPEX_BEFORE = 0x00
DEPEX_AFTER = 0x01
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_OR = 0x04
DEPEX_NOT = 0x05
DEPEX_TRUE = 0x06
DEPEX_FALSE = 0x07
DEPEX_END = 0x08
DEPEX_SOR = 0x09
DEPEX_NAMES = {DEPEX_BEFORE: "BEFORE", DEPEX_AFTER: "AFTER", DEPEX_PUSH: "PUSH", DEPEX_AND: "AND", DEPEX_OR: "OR",
               DEPEX_NOT: "NOT", DEPEX_TRUE: "TRUE", DEPEX_FALSE: "FALSE", DEPEX_END: "END", DEPEX_SOR: "SOR"}
DEPEX_OPCODES = {name: code for code, name in DEPEX_NAMES.items()}
_DEPEX_WITH_GUID = (DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH)

# --- Firmware volumes ----------------------------------------------------------------

FV_SIGNATURE = b"_FVH"
FV_HEADER_SIZE = 56  # up to the block map
FV_REVISION = 2
EFI_FVB2_ERASE_POLARITY = 0x00000800


class FormatError(Exception):
    """A buffer that cannot be taken apart at all (not a finding of a check)."""


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    """The byte that makes the 8-bit sum of data and itself zero."""
    return (-sum(data)) & 0xFF


def checksum16(data):
    """The 16-bit word that makes the sum of data's little-endian words zero."""
    words = struct.unpack(f"<{len(data) // 2}H", data[:len(data) // 2 * 2])
    return (-sum(words)) & 0xFFFF


def stored_state(bits, erase_polarity):
    """The State byte as the flash holds it: with an erase value of 1 each
    state bit that is set reads as 0."""
    return (~bits) & 0xFF if erase_polarity else bits


# --- Building -------------------------------------------------------------------------


def section(section_type, body):
    """One section: the common header (24-bit size, type) and its body; the
    extended header when the section reaches 16 MiB."""
    size = SECTION_HEADER_SIZE + len(body)
    if size < 0xFFFFFF:
        return struct.pack("<I", size | (section_type << 24)) + bytes(body)
    return struct.pack("<II", 0xFFFFFF | (section_type << 24), SECTION_HEADER2_SIZE + len(body)) + bytes(body)


def ui_section(name):
    """A USER_INTERFACE section: the name as a NUL-terminated UCS-2 string."""
    return section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def guid_defined_section(definition_guid, attributes, body):
    header_size = SECTION_HEADER_SIZE + 16 + 4
    header = struct.pack("<I", (header_size + len(body)) | (SECTION_GUID_DEFINED << 24))
    return header + guid_bytes(definition_guid) + struct.pack("<HH", header_size, attributes) + bytes(body)


def depex(terms):
    """A dependency expression from a list of terms: an opcode name, or
    (opcode name, GUID text) for BEFORE, AFTER and PUSH. END is appended."""
    out = bytearray()
    for term in terms:
        if isinstance(term, tuple):
            name, guid = term
            code = DEPEX_OPCODES[name]
            if code not in _DEPEX_WITH_GUID:
                raise ValueError(f"{name} takes no GUID")
            out += bytes([code]) + guid_bytes(guid)
        else:
            code = DEPEX_OPCODES[term]
            if code in _DEPEX_WITH_GUID:
                raise ValueError(f"{term} needs a GUID")
            if code == DEPEX_END:
                raise ValueError("END is added at the end")
            out.append(code)
    out.append(DEPEX_END)
    return bytes(out)


def join_sections(sections):
    """Sections back to back, each starting on a 4-byte boundary of the file
    data (the gap bytes are zero)."""
    out = bytearray()
    for item in sections:
        out += bytes(align(len(out), SECTION_ALIGNMENT) - len(out))
        out += item
    return bytes(out)


def data_alignment_attributes(alignment):
    """The attribute bits that declare `alignment` bytes of data alignment."""
    if alignment in DATA_ALIGNMENTS:
        return DATA_ALIGNMENTS.index(alignment) << 3
    if alignment in DATA_ALIGNMENTS_2:
        return (DATA_ALIGNMENTS_2.index(alignment) << 3) | FFS_ATTRIB_DATA_ALIGNMENT_2
    raise ValueError(f"no data alignment of {alignment} bytes")


def ffs_file(name_guid, file_type, data, erase_polarity=1, attributes=FFS_ATTRIB_CHECKSUM):
    """A complete firmware file: header with both checksums and the State of
    a file whose header and data are valid, then the data (its sections).
    `attributes` holds the data alignment bits (data_alignment_attributes)
    and FFS_ATTRIB_CHECKSUM when the data is to be summed."""
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise ValueError("the large-file header is not written here")
    size = FILE_HEADER_SIZE + len(data)
    if size >= 0xFFFFFF:
        raise ValueError("files of 16 MiB or more need the large-file header, which is not written here")
    file_checksum = checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header = bytearray(guid_bytes(name_guid) + struct.pack("<BBBB", 0, 0, file_type, attributes)
                       + size.to_bytes(3, "little") + b"\0")
    header[16] = checksum8(header)  # with the data checksum and the State counted as zero
    header[17] = file_checksum
    header[23] = stored_state(FILE_STATE_COMPLETE, erase_polarity)
    return bytes(header) + bytes(data)


def driver_file(name_guid, pe_image, depex_bytes, ui_name, erase_polarity=1):
    """A DXE driver file: DXE_DEPEX, PE32 and USER_INTERFACE sections."""
    sections = [section(SECTION_DXE_DEPEX, depex_bytes), section(SECTION_PE32, pe_image), ui_section(ui_name)]
    return ffs_file(name_guid, FILETYPE_DRIVER, join_sections(sections), erase_polarity)


def pad_file(size, erase_polarity=1):
    """A pad file of exactly `size` bytes (at least a header), its data erased."""
    if size < FILE_HEADER_SIZE:
        raise ValueError("a pad file needs at least a header")
    erased = b"\xFF" if erase_polarity else b"\0"
    header = bytearray(b"\xFF" * 16 if erase_polarity else bytes(16))
    header += struct.pack("<BBBB", 0, 0, FILETYPE_PAD, 0) + size.to_bytes(3, "little") + b"\0"
    # A pad file carries no name; the header checksum covers the name bytes as they are.
    header[16] = checksum8(header)
    header[17] = FFS_FIXED_CHECKSUM
    header[23] = stored_state(FILE_STATE_COMPLETE, erase_polarity)
    return bytes(header) + erased * (size - FILE_HEADER_SIZE)


# --- Parsing and checking ----------------------------------------------------------------


@dataclasses.dataclass
class Section:
    offset: int  # of the header, in the buffer it was read from
    type: int
    size: int  # header included
    header_size: int
    body: bytes

    @property
    def type_name(self):
        return SECTION_NAMES.get(self.type, f"type {self.type:#04x}")


SECTION_NAMES = {
    SECTION_COMPRESSION: "COMPRESSION", SECTION_GUID_DEFINED: "GUID_DEFINED", SECTION_DISPOSABLE: "DISPOSABLE",
    SECTION_PE32: "PE32", SECTION_PIC: "PIC", SECTION_TE: "TE", SECTION_DXE_DEPEX: "DXE_DEPEX",
    SECTION_VERSION: "VERSION", SECTION_USER_INTERFACE: "USER_INTERFACE", SECTION_COMPATIBILITY16: "COMPATIBILITY16",
    SECTION_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE", SECTION_FREEFORM_SUBTYPE_GUID: "FREEFORM_SUBTYPE_GUID",
    SECTION_RAW: "RAW", SECTION_PEI_DEPEX: "PEI_DEPEX", SECTION_MM_DEPEX: "MM_DEPEX",
}


def parse_sections(data, problems, where="file data"):
    """The sections that fill `data` back to back (4-byte aligned). Problems
    are appended; parsing stops at the first section that cannot be read."""
    sections = []
    offset = 0
    while offset < len(data):
        if offset % SECTION_ALIGNMENT:
            problems.append(f"{where}: section at {offset:#x} is not 4-byte aligned")
            break
        if len(data) - offset < SECTION_HEADER_SIZE:
            problems.append(f"{where}: {len(data) - offset} stray bytes after the last section")
            break
        word, = struct.unpack_from("<I", data, offset)
        size, section_type = word & 0xFFFFFF, word >> 24
        header_size = SECTION_HEADER_SIZE
        if size == 0xFFFFFF:
            if len(data) - offset < SECTION_HEADER2_SIZE:
                problems.append(f"{where}: extended section header at {offset:#x} is cut off")
                break
            size, = struct.unpack_from("<I", data, offset + 4)
            header_size = SECTION_HEADER2_SIZE
        if size < header_size or offset + size > len(data):
            problems.append(f"{where}: section at {offset:#x} has size {size:#x}, outside the "
                            f"{len(data):#x} bytes it lies in")
            break
        if section_type not in SECTION_TYPES:
            problems.append(f"{where}: section at {offset:#x} has unknown type {section_type:#04x}")
        sections.append(Section(offset, section_type, size, header_size,
                                bytes(data[offset + header_size:offset + size])))
        offset = align(offset + size, SECTION_ALIGNMENT)
        if offset > len(data):
            # The last section may end unaligned; only a following one must be aligned.
            break
    return sections


def parse_depex(data):
    """The terms of a dependency expression (as `depex` takes them, END left
    out) and the problems found: unknown opcodes, a GUID cut off, a stack
    that underflows or does not end with one value, BEFORE or AFTER beside
    other opcodes, no END, or bytes after it."""
    terms, problems = [], []
    offset = 0
    depth = 0
    ended = False
    while offset < len(data):
        code = data[offset]
        offset += 1
        if code not in DEPEX_NAMES:
            problems.append(f"depex: unknown opcode {code:#04x} at {offset - 1}")
            return terms, problems
        if code in _DEPEX_WITH_GUID:
            if offset + 16 > len(data):
                problems.append(f"depex: {DEPEX_NAMES[code]} at {offset - 1} has its GUID cut off")
                return terms, problems
            terms.append((DEPEX_NAMES[code], guid_text(data[offset:offset + 16])))
            offset += 16
        elif code == DEPEX_END:
            ended = True
            break
        else:
            terms.append(DEPEX_NAMES[code])
        if code in (DEPEX_PUSH, DEPEX_TRUE, DEPEX_FALSE):
            depth += 1
        elif code in (DEPEX_AND, DEPEX_OR):
            if depth < 2:
                problems.append(f"depex: {DEPEX_NAMES[code]} at {offset - 1} needs two operands")
            depth -= 1
        elif code == DEPEX_NOT and depth < 1:
            problems.append(f"depex: NOT at {offset - 1} needs an operand")
    if not ended:
        problems.append("depex: no END opcode")
    elif offset != len(data):
        problems.append(f"depex: {len(data) - offset} bytes after END")
    ordering = [term for term in terms if isinstance(term, tuple) and term[0] in ("BEFORE", "AFTER")]
    if ordering:
        if len(terms) != 1:
            problems.append("depex: BEFORE and AFTER must stand alone")
    else:
        rest = [term for term in terms if term != "SOR"]
        if "SOR" in terms and terms[0] != "SOR":
            problems.append("depex: SOR may only be the first opcode")
        if ended and not problems and len(rest) and depth != 1:
            problems.append(f"depex: {depth} values left on the stack at END, not 1")
        if ended and not rest:
            problems.append("depex: no value to test")
    return terms, problems


@dataclasses.dataclass
class FfsFile:
    offset: int  # in the buffer it was read from
    name: str
    type: int
    attributes: int
    size: int  # header included
    header_size: int
    state: int  # the stored byte
    data: bytes
    sections: list

    @property
    def data_alignment(self):
        bits = (self.attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3
        table = DATA_ALIGNMENTS_2 if self.attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 else DATA_ALIGNMENTS
        return table[bits]

    def section_list(self, section_type):
        return [item for item in self.sections if item.type == section_type]

    @property
    def ui_name(self):
        found = self.section_list(SECTION_USER_INTERFACE)
        if not found:
            return None
        return found[0].body.decode("utf-16-le", errors="replace").split("\0", 1)[0]


# File types whose data is a sequence of sections.
_SECTIONED_TYPES = set(range(0x03, 0x0F)) | {FILETYPE_FREEFORM}


def parse_file(buffer, offset=0, erase_polarity=1, problems=None):
    """One firmware file at `offset`; answers (FfsFile or None, problems)."""
    problems = [] if problems is None else problems
    if len(buffer) - offset < FILE_HEADER_SIZE:
        problems.append(f"file at {offset:#x}: header cut off")
        return None, problems
    header = bytearray(buffer[offset:offset + FILE_HEADER_SIZE])
    file_type, attributes = header[18], header[19]
    size = int.from_bytes(header[20:23], "little")
    header_size = FILE_HEADER_SIZE
    if attributes & FFS_ATTRIB_LARGE_FILE:
        if len(buffer) - offset < FILE_HEADER2_SIZE:
            problems.append(f"file at {offset:#x}: large-file header cut off")
            return None, problems
        header = bytearray(buffer[offset:offset + FILE_HEADER2_SIZE])
        size, = struct.unpack_from("<Q", header, 24)
        header_size = FILE_HEADER2_SIZE
    name = guid_text(header[0:16])
    where = f"file {name} at {offset:#x}"
    if size < header_size or offset + size > len(buffer):
        problems.append(f"{where}: size {size:#x} runs outside the {len(buffer) - offset:#x} bytes left")
        return None, problems
    state = header[23]
    expected_state = stored_state(FILE_STATE_COMPLETE, erase_polarity)
    if state != expected_state:
        problems.append(f"{where}: State byte {state:#04x}, a complete valid file reads {expected_state:#04x}")
    summed = bytearray(header)
    summed[17] = 0
    summed[23] = 0
    if sum(summed) & 0xFF:
        problems.append(f"{where}: header checksum {header[16]:#04x} is wrong "
                        f"(should be {checksum8(summed[:16] + summed[17:]):#04x})")
    data = bytes(buffer[offset + header_size:offset + size])
    if attributes & FFS_ATTRIB_CHECKSUM:
        if (sum(data) + header[17]) & 0xFF:
            problems.append(f"{where}: data checksum {header[17]:#04x} is wrong (should be {checksum8(data):#04x})")
    elif header[17] != FFS_FIXED_CHECKSUM:
        problems.append(f"{where}: data not summed, so its checksum byte must be {FFS_FIXED_CHECKSUM:#04x}, "
                        f"not {header[17]:#04x}")
    sections = []
    if file_type in _SECTIONED_TYPES:
        sections = parse_sections(data, problems, where)
    return FfsFile(offset, name, file_type, attributes, size, header_size, state, data, sections), problems


def check_driver_file(buffer, erase_polarity=1):
    """A DXE driver file as this project ships it, alone in `buffer`: a
    valid firmware file of type DRIVER with exactly one DXE_DEPEX, one PE32
    and one USER_INTERFACE section, a well-formed dependency expression, a
    PE32 section holding a PE image, and nothing after the file. Answers
    (FfsFile or None, problems)."""
    parsed, problems = parse_file(buffer, 0, erase_polarity)
    if parsed is None:
        return None, problems
    if parsed.size != len(buffer):
        problems.append(f"the file is {parsed.size:#x} bytes but the buffer holds {len(buffer):#x}")
    if parsed.type != FILETYPE_DRIVER:
        problems.append(f"file type {parsed.type:#04x}, not DRIVER (0x07)")
    for section_type in (SECTION_DXE_DEPEX, SECTION_PE32, SECTION_USER_INTERFACE):
        count = len(parsed.section_list(section_type))
        if count != 1:
            problems.append(f"{count} {SECTION_NAMES[section_type]} sections, not one")
    for item in parsed.section_list(SECTION_DXE_DEPEX):
        problems += parse_depex(item.body)[1]
    for item in parsed.section_list(SECTION_PE32):
        problems += check_pe_header(item.body)
    for item in parsed.section_list(SECTION_USER_INTERFACE):
        if len(item.body) < 2 or len(item.body) % 2 or item.body[-2:] != b"\0\0":
            problems.append("USER_INTERFACE section is not a NUL-terminated UCS-2 string")
    return parsed, problems


def check_pe_header(image):
    """The headers a loader looks at first: the DOS stub's magic, the PE
    signature it points to, machine x86-64 and a PE32+ optional header.
    tools/PeImage checks the built images in depth."""
    if len(image) < 0x40 or image[0:2] != b"MZ":
        return ["PE32 section does not start with an MZ header"]
    pe_offset, = struct.unpack_from("<I", image, 0x3C)
    if pe_offset + 24 + 2 > len(image) or image[pe_offset:pe_offset + 4] != b"PE\0\0":
        return ["PE32 section: no PE signature where the DOS header points"]
    machine, = struct.unpack_from("<H", image, pe_offset + 4)
    magic, = struct.unpack_from("<H", image, pe_offset + 24)
    problems = []
    if machine != 0x8664:
        problems.append(f"PE32 section: machine {machine:#06x}, not x86-64")
    if magic != 0x20B:
        problems.append(f"PE32 section: optional header magic {magic:#06x}, not PE32+")
    return problems


@dataclasses.dataclass
class Volume:
    offset: int  # in the buffer it was read from
    length: int
    file_system: str
    attributes: int
    header_length: int
    name: object  # FvName of the extended header, or None
    files_start: int  # relative to the volume
    files: list
    free_start: int  # relative to the volume: where the free space begins

    @property
    def erase_polarity(self):
        return 1 if self.attributes & EFI_FVB2_ERASE_POLARITY else 0

    @property
    def free_space(self):
        return self.length - self.free_start


def parse_volume(buffer, offset=0, problems=None, where="volume"):
    """The firmware volume at `offset` with its files. Checks the header
    (signature, revision, length, checksum, block map), that every file
    starts on an 8-byte boundary, meets its data alignment, passes the file
    checks and has a name of its own, and that the free space after the
    last file is erased. Answers (Volume or None, problems)."""
    problems = [] if problems is None else problems
    if len(buffer) - offset < FV_HEADER_SIZE + 8:
        problems.append(f"{where} at {offset:#x}: header cut off")
        return None, problems
    file_system = guid_text(buffer[offset + 16:offset + 32])
    (length, signature, attributes, header_length, header_sum, ext_offset, _reserved,
     revision) = struct.unpack_from("<Q4sIHHHBB", buffer, offset + 32)
    if signature != FV_SIGNATURE:
        problems.append(f"{where} at {offset:#x}: no _FVH signature")
        return None, problems
    if length > len(buffer) - offset or header_length < FV_HEADER_SIZE + 8 or header_length > length:
        problems.append(f"{where} at {offset:#x}: length {length:#x} or header length {header_length:#x} "
                        f"does not fit the {len(buffer) - offset:#x} bytes")
        return None, problems
    header = bytes(buffer[offset:offset + header_length])
    if sum(struct.unpack(f"<{header_length // 2}H", header)) & 0xFFFF:
        problems.append(f"{where} at {offset:#x}: header checksum {header_sum:#06x} is wrong")
    if revision != FV_REVISION:
        problems.append(f"{where} at {offset:#x}: revision {revision}, not {FV_REVISION}")
    blocks = 0
    map_offset = FV_HEADER_SIZE
    while True:
        if map_offset + 8 > header_length:
            problems.append(f"{where} at {offset:#x}: block map has no terminating entry")
            break
        count, block_length = struct.unpack_from("<II", header, map_offset)
        map_offset += 8
        if count == 0 and block_length == 0:
            break
        blocks += count * block_length
    if blocks != length:
        problems.append(f"{where} at {offset:#x}: block map covers {blocks:#x} bytes, the volume is {length:#x}")
    name = None
    files_start = header_length
    if ext_offset:
        if ext_offset + 20 > length:
            problems.append(f"{where} at {offset:#x}: extended header outside the volume")
        else:
            name = guid_text(buffer[offset + ext_offset:offset + ext_offset + 16])
            ext_size, = struct.unpack_from("<I", buffer, offset + ext_offset + 16)
            files_start = ext_offset + ext_size
    files_start = align(files_start, FILE_ALIGNMENT)
    polarity = 1 if attributes & EFI_FVB2_ERASE_POLARITY else 0
    label = f"{where} {name or file_system}"
    if file_system not in (FFS2_GUID, FFS3_GUID):
        # Not a firmware file system: the files cannot be walked.
        return Volume(offset, length, file_system, attributes, header_length, name, files_start, [], files_start), \
            problems
    erased = 0xFF if polarity else 0x00
    volume = bytes(buffer[offset:offset + length])
    files = []
    seen = set()
    position = files_start
    while position + FILE_HEADER_SIZE <= length:
        if all(byte == erased for byte in volume[position:position + FILE_HEADER_SIZE]):
            break
        parsed, _ = parse_file(volume, position, polarity, problems)
        if parsed is None:
            break
        if parsed.data_alignment > 1 and (position + parsed.header_size) % parsed.data_alignment:
            problems.append(f"{label}: file {parsed.name} at {position:#x} has its data at "
                            f"{position + parsed.header_size:#x}, not {parsed.data_alignment}-byte aligned")
        if parsed.type != FILETYPE_PAD:
            if parsed.name in seen:
                problems.append(f"{label}: a second file named {parsed.name} at {position:#x}")
            seen.add(parsed.name)
        files.append(parsed)
        position = align(position + parsed.size, FILE_ALIGNMENT)
    free_start = min(position, length)
    if position % FILE_ALIGNMENT == 0 and free_start < length:
        tail = volume[free_start:]
        if tail.count(erased) != len(tail):
            first = next(index for index, byte in enumerate(tail) if byte != erased)
            problems.append(f"{label}: byte {free_start + first:#x} of the free space is not erased "
                            f"(or a file there is not on an 8-byte boundary)")
    return Volume(offset, length, file_system, attributes, header_length, name, files_start, files, free_start), \
        problems


def decompress_lzma(body):
    """The data of an LZMA ("alone" format) stream: 5 property bytes, the
    8-byte uncompressed size, the compressed data."""
    return lzma.decompress(body, format=lzma.FORMAT_ALONE)


def compress_lzma_like(data, template):
    """`data` compressed in the "alone" format with the properties (lc, lp,
    pb and dictionary size) of the stream `template`, and the real
    uncompressed size in its header: firmware decoders do not take the
    "unknown" size that the format otherwise allows."""
    properties = template[0]
    dict_size, = struct.unpack_from("<I", template, 1)
    pb, rest = divmod(properties, 45)
    lp, lc = divmod(rest, 9)
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}]
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters))
    stream[5:13] = struct.pack("<Q", len(data))
    return bytes(stream)


def walk(buffer, problems=None, where="image"):
    """Every volume in an image and, inside their files, every nested
    volume (FIRMWARE_VOLUME_IMAGE sections, LZMA GUID-defined sections).
    Volumes are looked for at 4 KiB steps of the top-level buffer, as they
    lie in a flash image. Answers (list of (depth, Volume, bytes), problems)."""
    problems = [] if problems is None else problems
    found = []
    offset = 0
    while offset + FV_HEADER_SIZE <= len(buffer):
        if buffer[offset + 40:offset + 44] == FV_SIGNATURE:
            volume, _ = parse_volume(buffer, offset, problems, where)
            if volume is not None:
                found.append((0, volume, bytes(buffer[offset:offset + volume.length])))
                for item in volume.files:
                    _walk_sections(item.sections, found, problems, 1, f"{where}/{item.name}")
                offset += align(volume.length, 0x1000)
                continue
        offset += 0x1000
    return found, problems


def _walk_sections(sections, found, problems, depth, where):
    for item in sections:
        if item.type == SECTION_FIRMWARE_VOLUME_IMAGE:
            volume, _ = parse_volume(item.body, 0, problems, where)
            if volume is not None:
                found.append((depth, volume, item.body))
                for inner in volume.files:
                    _walk_sections(inner.sections, found, problems, depth + 1, f"{where}/{inner.name}")
        elif item.type == SECTION_GUID_DEFINED and len(item.body) >= 20:
            definition = guid_text(item.body[0:16])
            data_offset, _attributes = struct.unpack_from("<HH", item.body, 16)
            if definition == LZMA_SECTION_GUID:
                payload = item.body[data_offset - item.header_size:]
                try:
                    data = decompress_lzma(payload)
                except lzma.LZMAError as error:
                    problems.append(f"{where}: LZMA section does not decompress: {error}")
                    continue
                _walk_sections(parse_sections(data, problems, where), found, problems, depth, where)


def volume(files, length, name_guid=None, erase_polarity=1, block_size=0x1000):
    """A firmware volume (file system 2) of `length` bytes holding `files`
    (complete firmware files) from its first file position on, the rest
    erased. With `name_guid` the volume has an extended header naming it."""
    if length % block_size:
        raise ValueError("the length must be a whole number of blocks")
    header_length = FV_HEADER_SIZE + 16
    attributes = 0x0004FEFF if erase_polarity else 0x0004F6FF  # read/write/lock capabilities and status
    attributes = (attributes & ~EFI_FVB2_ERASE_POLARITY) | (EFI_FVB2_ERASE_POLARITY if erase_polarity else 0)
    ext_offset = header_length if name_guid else 0
    header = bytearray(16) + guid_bytes(FFS2_GUID) + struct.pack(
        "<Q4sIHHHBB", length, FV_SIGNATURE, attributes, header_length, 0, ext_offset, 0, FV_REVISION)
    header += struct.pack("<IIII", length // block_size, block_size, 0, 0)
    struct.pack_into("<H", header, 50, checksum16(header))
    erased = b"\xFF" if erase_polarity else b"\0"
    out = bytearray(header)
    if name_guid:
        out += guid_bytes(name_guid) + struct.pack("<I", 20)
    out += erased * (length - len(out))
    return insert_files(bytes(out), files)


# --- Writing files into a volume -----------------------------------------------------------


def insert_files(volume_bytes, files):
    """The volume with `files` (complete firmware files) written one after
    the other into its free space, each on an 8-byte boundary and with its
    data at the alignment it declares (a pad file fills a gap that needs
    one). The volume's size and header stay as they are. Raises ValueError
    when the volume has problems, a name is taken, or the space runs out."""
    problems = []
    volume, problems = parse_volume(volume_bytes, 0, problems)
    if volume is None or problems:
        raise ValueError("the volume does not pass its checks: " + "; ".join(problems))
    names = {item.name for item in volume.files if item.type != FILETYPE_PAD}
    out = bytearray(volume_bytes)
    position = volume.free_start
    for data in files:
        parsed, file_problems = parse_file(data, 0, volume.erase_polarity)
        if parsed is None or file_problems:
            raise ValueError("a file to insert does not pass its checks: " + "; ".join(file_problems))
        if parsed.name in names:
            raise ValueError(f"the volume already holds a file named {parsed.name}")
        names.add(parsed.name)
        alignment = parsed.data_alignment
        start = position
        while (start + parsed.header_size) % alignment:
            start += FILE_ALIGNMENT
        if start != position:
            gap = start - position
            while gap < FILE_HEADER_SIZE:
                gap += alignment  # keeps the data aligned, makes room for the pad header
            start = position + gap
            out[position:start] = pad_file(gap, volume.erase_polarity)
        if start + len(data) > volume.length:
            raise ValueError(f"no room: the file {parsed.name} needs {len(data):#x} bytes at {start:#x}, "
                             f"the volume ends at {volume.length:#x}")
        out[start:start + len(data)] = data
        position = align(start + len(data), FILE_ALIGNMENT)
    return bytes(out)
