"""What the BMC's System Event Log must show for a boot's PET message, as
`ipmitool sel elist` prints it.

The entries follow the IPMI channel driver's mapping (ipmichannel/README.md):
every boot's message becomes one system event record (generator 0x0001, the
BIOS; the PET's sensor type, event type and offset; event data 2 the PET's
event data byte 0x13, "starting the operating system boot"); a changed-device
message adds an OEM record of type C0h, manufacturer 000000, whose six bytes
are the new kind, the two kinds stored before, the PET's severity, its event
data byte 1 and byte 2. The expectation is built from the story's PET bytes,
never from what a run printed.

How ipmitool 1.8.19 names those fields (seen with records added over LAN):
sensor type 0Fh "System Firmwares"; offset 2 with event data 2 13h "System
boot initiated"; no sensor number shown for sensor 0; an OEM record as "OEM
record c0 | MANUFACTURER | BYTES" in lower-case hexadecimal.
"""

# ipmitool's names for the sensor types and events the driver logs.
SENSOR_TYPE_NAMES = {0x0F: "System Firmwares"}
# (sensor type, offset, event data 2) -> the event's text.
EVENT_TEXTS = {(0x0F, 0x02, 0x13): "System boot initiated"}

PET_SEVERITY = 8
PET_SENSOR_TYPE = 4
PET_EVENT_TYPE = 5
PET_OFFSET = 6
PET_DATA1 = 13
PET_DATA2 = 14
PET_KINDS = slice(15, 18)
PET_CRITICAL = 0x10
OEM_RECORD_TYPE = 0xC0


def is_changed(pet):
    return pet[PET_SEVERITY] == PET_CRITICAL


def expected_entries(pet):
    """The elist columns after the date and time (sensor, event, direction; or
    the OEM record's three columns) of the entries one boot's PET adds."""
    sensor_type, offset, data2 = pet[PET_SENSOR_TYPE], pet[PET_OFFSET] & 0x0F, pet[PET_DATA2]
    sensor = SENSOR_TYPE_NAMES.get(sensor_type, f"sensor type {sensor_type:#04x}")
    event = EVENT_TEXTS.get((sensor_type, offset, data2), f"offset {offset} data2 {data2:#04x}")
    entries = [(sensor, event, "Asserted")]
    if is_changed(pet):
        oem = bytes(pet[PET_KINDS]) + bytes([pet[PET_SEVERITY], pet[PET_DATA1], pet[PET_DATA2]])
        entries.append((f"OEM record {OEM_RECORD_TYPE:02x}", "000000", oem.hex()))
    return entries


def expected_history(pets):
    """The whole log after a run of boots (None: the boot logged nothing)."""
    entries = []
    for pet in pets:
        if pet is not None:
            entries += expected_entries(pet)
    return entries


def kinds_from_entries(entries):
    """The device kinds an administrator reads off each OEM record (new,
    stored before, stored before that): for the demo's display."""
    kinds = []
    for columns in entries:
        if columns and columns[0] == f"OEM record {OEM_RECORD_TYPE:02x}" and len(columns) >= 3:
            data = bytes.fromhex(columns[2])
            kinds.append(tuple(data[0:3]))
    return kinds
