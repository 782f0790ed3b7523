"""The data the stories check, built and decoded from their published layouts:
the ASF PET push message, the "PetAlertCfg" record, UEFI load options and
device path nodes. Nothing here comes from a run of the driver.
"""

import struct

# --- Boot device kinds ---------------------------------------------------------

KIND_NAMES = {1: "network", 2: "hard disk", 3: "removable", 127: "other"}


def kind_name(kind):
    return KIND_NAMES.get(kind, f"unknown kind {kind}")


# --- PET push message (DMTF ASF, 18 bytes) -------------------------------------

PET_SAME = bytes([0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x02, 0x68, 0x08, 0xFF, 0xFF, 0x22, 0x00, 0x40, 0x13,
                  0x00, 0x00, 0x00])


def pet_changed(kind, latest, previous):
    """The critical message: the new kind and the stored history before this boot."""
    return bytes([0x04, 0x10, 0x15, 0x10, 0x0F, 0x6F, 0x02, 0x68, 0x10, 0xFF, 0xFF, 0x22, 0x00, 0xAA, 0x13,
                  kind, latest, previous])


_PET_FIELDS = [
    ("Command", {0x04: "messaging"}),
    ("Byte count", None),
    ("Sub-command", {0x15: "push message with retransmission", 0x16: "push message without retransmission"}),
    ("Version", None),
    ("Event sensor type", {0x0F: "system firmware progress"}),
    ("Event type", {0x6F: "sensor-specific"}),
    ("Event offset", {0x02: "system firmware progress"}),
    ("Event source type", {0x68: "ASF"}),
    ("Event severity", {0x08: "non-critical", 0x10: "critical"}),
    ("Sensor device", {0xFF: "unspecified"}),
    ("Sensor number", {0xFF: "unspecified"}),
    ("Entity", {0x22: "BIOS"}),
    ("Entity instance", None),
    ("Event data 1", None),
    ("Event data 2", {0x13: "starting operating system boot"}),
    ("Event data 3", "kind"),
    ("Event data 4", "kind"),
    ("Event data 5", "kind"),
]


def decode_pet(message):
    """Lines "byte  value  field: meaning" for an 18-byte message."""
    lines = []
    critical = len(message) > 8 and message[8] == 0x10
    for index, value in enumerate(message):
        name, meanings = _PET_FIELDS[index] if index < len(_PET_FIELDS) else (f"extra byte {index}", None)
        meaning = ""
        if index == 1:
            meaning = f"{value} bytes follow"
        elif meanings == "kind":
            if critical:
                role = {15: "boot device kind now", 16: "latest kind stored before", 17: "previous kind stored before"}
                meaning = f"{role[index]}: {kind_name(value)}"
            else:
                meaning = "unused"
        elif isinstance(meanings, dict):
            meaning = meanings.get(value, "")
        lines.append(f"{index:2d}  {value:02X}  {name}" + (f": {meaning}" if meaning else ""))
    return lines


# --- "PetAlertCfg" ---------------------------------------------------------------

PET_ALERT_ATTRIBUTES = 0x3  # non-volatile, boot-service access
PET_ALERT_SIZE = 67
IDENTITY_FIELD = 64


def identity_field(identity, previous_field=None):
    """The 64-byte LastIdentity field after the identity is copied in.

    The text and its terminator replace the start of the field; the bytes
    after the terminator keep what the record held before (a bounded string
    copy writes no more). A record made from nothing is all zero after the
    text."""
    text = identity.encode("ascii") + b"\0"
    if len(text) > IDENTITY_FIELD:
        raise ValueError("identity longer than the record holds")
    base = previous_field if previous_field is not None else bytes(IDENTITY_FIELD)
    return text + base[len(text):]


def pet_record(latest, previous, earlier, field):
    return bytes([latest, previous, earlier]) + field


def decode_record(data):
    """A readable description of a PetAlertCfg value."""
    if data is None:
        return ["absent"]
    if len(data) < 3:
        return [f"{len(data)} bytes: {data.hex(' ')}"]
    identity = data[3:].split(b"\0", 1)[0].decode("ascii", errors="replace")
    lines = [
        f"LatestKind   {data[0]:3d} ({kind_name(data[0])})",
        f"PreviousKind {data[1]:3d} ({kind_name(data[1])})",
        f"EarlierKind  {data[2]:3d} ({kind_name(data[2])})",
        f"LastIdentity {identity!r}" + ("" if identity else " (empty)"),
    ]
    if len(data) != PET_ALERT_SIZE:
        lines.append(f"(unexpected size: {len(data)} bytes)")
    return lines


# --- Device paths and load options -------------------------------------------------


def split_nodes(path):
    """(type, subtype, node bytes) of each node up to and including the first
    End Entire node; raises ValueError on a damaged path."""
    nodes = []
    offset = 0
    while True:
        if offset + 4 > len(path):
            raise ValueError("device path runs past its buffer")
        node_type, subtype, length = struct.unpack_from("<BBH", path, offset)
        if length < 4 or offset + length > len(path):
            raise ValueError(f"device path node at {offset} has length {length}")
        nodes.append((node_type, subtype, bytes(path[offset:offset + length])))
        offset += length
        if node_type == 0x7F and subtype == 0xFF:
            return nodes


def describe_node(node_type, subtype, node):
    """One node in words."""
    body = node[4:]
    if (node_type, subtype) == (2, 1) and len(body) >= 8:
        hid, uid = struct.unpack_from("<II", body)
        eisa = {0x0A0341D0: "PCI root bridge", 0x0A0841D0: "PCI Express root bridge"}.get(hid)
        return f"ACPI device {eisa or hex(hid)}, instance {uid}"
    if (node_type, subtype) == (1, 1) and len(body) >= 2:
        return f"PCI device {body[1]:#04x}, function {body[0]}"
    if (node_type, subtype) == (3, 0x17) and len(body) >= 12:
        nsid, = struct.unpack_from("<I", body)
        return f"NVMe namespace {nsid}, EUI-64 {body[4:12].hex('-')}"
    if (node_type, subtype) == (3, 0x12) and len(body) >= 6:
        port, multiplier, lun = struct.unpack_from("<HHH", body)
        via = "direct" if multiplier == 0xFFFF else f"port multiplier port {multiplier}"
        return f"SATA HBA port {port} ({via}), LUN {lun}"
    if (node_type, subtype) == (3, 0x05) and len(body) >= 2:
        return f"USB device on parent port {body[0]}, interface {body[1]}"
    if (node_type, subtype) == (4, 1) and len(body) >= 38:
        number, start, size = struct.unpack_from("<IQQ", body)
        signature, mbr_type, sig_type = body[20:36], body[36], body[37]
        if sig_type == 1:
            sig = f"MBR signature {struct.unpack_from('<I', signature)[0]:08X}"
        elif sig_type == 2:
            sig = f"GPT partition GUID {signature.hex()}"
        else:
            sig = f"signature type {sig_type}"
        return f"hard-drive partition {number}, start LBA {start}, {size} blocks, {sig}"
    if (node_type, subtype) == (4, 4):
        return f"file {body.decode('utf-16-le').rstrip(chr(0))!r}"
    if (node_type, subtype) == (5, 1) and len(body) >= 4:
        device_type, = struct.unpack_from("<H", body)
        return f"legacy BBS entry, device type {device_type:#x}"
    if (node_type, subtype) == (0x7F, 0xFF):
        return "end of the device path"
    return f"node type {node_type:#04x} subtype {subtype:#04x}, {len(node)} bytes"


def parse_load_option(data):
    """A load option variable: dict of attributes, description, first path
    (bytes), the whole file path list and optional data."""
    attributes, list_length = struct.unpack_from("<IH", data)
    end = 6
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    description = data[6:end].decode("utf-16-le")
    list_start = end + 2
    file_paths = data[list_start:list_start + list_length]
    first = split_nodes(file_paths)
    first_bytes = b"".join(node for _, _, node in first)
    return {
        "attributes": attributes,
        "description": description,
        "file_path_list": file_paths,
        "first_path": first_bytes,
        "nodes": first,
        "optional_data": data[list_start + list_length:],
    }


# --- Flash part catalogue and SFDP (JEDEC JESD216) -----------------------------

def flash_device_config(part_type, device_id, attributes=0, block_size=0, block_count=0):
    """A catalogue entry's 16-byte FlashDeviceConfig: type, 3 reserved bytes,
    DeviceId, Attributes, BlockSize (256-byte units), BlockCount."""
    return struct.pack("<B3xIIHH", part_type, device_id, attributes, block_size, block_count)


def spi_type_block(erase_opcode=0x20, id_length=3, erase_block_size=4096):
    """The 40-byte type-specific block of an SPI entry (type 3): byte 5 the
    4 KiB erase opcode, byte 20 the JEDEC ID length, bytes 32-35 the erase
    block size; everything else 0."""
    block = bytearray(40)
    block[5] = erase_opcode
    block[20] = id_length
    block[32:36] = struct.pack("<I", erase_block_size)
    return bytes(block)


def sfdp_space(density, first=0xE5, erase_opcode=0x20, dwords=9, table_pointer=0x30):
    """An SFDP space: the header ("SFDP", revision 1.6, one parameter header),
    the basic flash parameter table's header (length in double words, 24-bit
    pointer) and that table: byte 0 `first` (bits 1-0 01: uniform 4 KiB
    erase), byte 1 the 4 KiB erase opcode, the second double word the memory
    density; the gap and the other double words unprogrammed (0xFF)."""
    space = bytearray(b"\xFF" * (table_pointer + 4 * dwords))
    space[0:16] = b"SFDP" + bytes([6, 1, 0, 0xFF, 0, 6, 1, dwords]) + table_pointer.to_bytes(3, "little") + b"\xFF"
    space[table_pointer:table_pointer + 8] = bytes([first, erase_opcode, 0xF1, 0xFF]) + struct.pack("<I", density)
    return bytes(space)
