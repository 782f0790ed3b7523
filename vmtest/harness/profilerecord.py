"""The profile image's record (see profile/README.md), as the launcher prints
it: parsed, checked for completeness and consistency, and turned into the
figures of a boot.

The layout is written here from its description, not read from the driver's
headers: a 24-byte header (signature "BDAP", version, stamp size, capacity,
count, dropped, call overhead) and 16-byte stamps (time-stamp counter, point,
edge, depth, result). A point's high byte is its class, its low byte an index.
"""

import dataclasses
import struct
import zlib

HEADER = struct.Struct("<IHHIIII")
STAMP = struct.Struct("<QHBBI")
SIGNATURE = 0x50414442
VERSION = 1
BEGIN, END = 1, 2

STARTUP, SHUTDOWN, DRIVER, BOOT_SERVICE, RUNTIME_SERVICE, PROTOCOL, CALIBRATION = range(1, 8)
CALL_CLASSES = (BOOT_SERVICE, RUNTIME_SERVICE, PROTOCOL, CALIBRATION)

STARTUP_STEPS = [
    "SaveServiceTables", "SaveRuntimeServices", "TscFrequencyStartup", "LocateHobListStep", "HiiProtocolsStartup",
    "DxeServicesStartup", "SmbusBaseStartup", "SmmAwarenessStartup", "PointerConversionStartup",
    "RegisterCurrentFlashDevicePointer", "BootScriptStartup", "RuntimeFlashContextStartup", "SpiRegionMapStartup",
    "FlashDeviceStartup", "SharedListStartup", "BootLibStartup", "RegisterUtilityStrings",
]
CALIBRATION_STEP = STARTUP_STEPS.index("TscFrequencyStartup")
SHUTDOWN_STEPS = [
    "BootLibShutdown", "SpiRegionMapShutdown", "RuntimeFlashContextShutdown", "BootScriptShutdown",
    "UnregisterCurrentFlashDevicePointer", "PointerConversionShutdown", "SmmAwarenessShutdown",
]
ENTRY, DRIVER_MAIN, HANDLER, GATE, ALERT = range(5)
DRIVER_POINTS = ["ImageEntryPoint", "DriverMain", "ReadyToBootHandler", "IsAlertEnabledByPolicy",
                 "RunBootDeviceAlert"]
# Members of the service tables in table order (UEFI 2.x, chapter 4).
BOOT_SERVICES = [
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx",
]
RUNTIME_SERVICES = [
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo",
]
PROTOCOL_CALLS = ["NvmePassThru.GetNextNamespace", "NvmePassThru.PassThru", "DiskInfo.Identify",
                  "ManagementChannel.GetStatus", "ManagementChannel.Send", "HiiDatabase.NewPackageList",
                  "HiiString.GetLanguages", "HiiString.NewString", "HiiString.SetString", "Pcd.Get32", "Pcd.Get64",
                  "Pcd.GetPtr", "Pcd.GetSize", "Pcd.Set32", "Pcd.Set64", "Pcd.GetNextToken"]


def point(cls, index):
    return cls << 8 | index


def point_name(value):
    cls, index = value >> 8, value & 0xFF
    tables = {STARTUP: ("step ", STARTUP_STEPS), SHUTDOWN: ("shutdown ", SHUTDOWN_STEPS), DRIVER: ("", DRIVER_POINTS),
              BOOT_SERVICE: ("", BOOT_SERVICES), RUNTIME_SERVICE: ("", RUNTIME_SERVICES),
              PROTOCOL: ("", PROTOCOL_CALLS)}
    if cls in tables and index < len(tables[cls][1]):
        prefix, names = tables[cls]
        return prefix + names[index]
    return f"point 0x{value:04X}"


def is_call(value):
    return value >> 8 in CALL_CLASSES


class ProfileError(Exception):
    """The record is not what the profile image writes."""


@dataclasses.dataclass(frozen=True)
class Stamp:
    timestamp: int
    point: int
    edge: int
    depth: int
    result: int


@dataclasses.dataclass
class Record:
    signature: int
    version: int
    stamp_size: int
    capacity: int
    count: int
    dropped: int
    call_overhead: int
    stamps: list
    raw_stamps: bytes  # the stamps' bytes as printed, for the launcher's CRCs


def parse(hex_text):
    data = bytes.fromhex(hex_text)
    if len(data) < HEADER.size:
        raise ProfileError(f"record of {len(data)} bytes is shorter than its header")
    fields = HEADER.unpack_from(data)
    body = data[HEADER.size:]
    if len(body) % STAMP.size:
        raise ProfileError(f"{len(body)} bytes of stamps is not a whole number of {STAMP.size}-byte stamps")
    stamps = [Stamp(*STAMP.unpack_from(body, offset)) for offset in range(0, len(body), STAMP.size)]
    return Record(*fields, stamps=stamps, raw_stamps=body)


@dataclasses.dataclass
class Span:
    point: int
    begin: int  # stamp index
    end: int
    start: int  # counter
    stop: int
    depth: int
    result: int

    @property
    def ticks(self):
        return self.stop - self.start

    @property
    def name(self):
        return point_name(self.point)


def spans(record):
    """Every point from its begin to its end, in begin order. Raises
    ProfileError on an end that closes anything but the latest open begin,
    on a point left open, a counter that goes back or a wrong depth."""
    result = []
    open_spans = []
    open_calls = 0
    previous = None
    for index, stamp in enumerate(record.stamps):
        if previous is not None and stamp.timestamp < previous:
            raise ProfileError(f"stamp {index} ({point_name(stamp.point)}): the counter went back")
        previous = stamp.timestamp
        if stamp.edge == BEGIN:
            if stamp.depth != open_calls:
                raise ProfileError(f"stamp {index} ({point_name(stamp.point)}): depth {stamp.depth}, "
                                   f"{open_calls} call(s) open")
            span = Span(stamp.point, index, -1, stamp.timestamp, -1, stamp.depth, 0)
            open_spans.append(span)
            result.append(span)
            if is_call(stamp.point):
                open_calls += 1
        elif stamp.edge == END:
            if not open_spans or open_spans[-1].point != stamp.point:
                latest = point_name(open_spans[-1].point) if open_spans else "nothing"
                raise ProfileError(f"stamp {index} ends {point_name(stamp.point)} while {latest} is open")
            span = open_spans.pop()
            if is_call(stamp.point):
                open_calls -= 1
            if stamp.depth != open_calls:
                raise ProfileError(f"stamp {index} ({point_name(stamp.point)}): end depth {stamp.depth}, "
                                   f"{open_calls} call(s) open")
            span.end, span.stop, span.result = index, stamp.timestamp, stamp.result
        else:
            raise ProfileError(f"stamp {index}: edge {stamp.edge}")
    if open_spans:
        raise ProfileError(f"{len(open_spans)} point(s) never ended, the first {point_name(open_spans[0].point)}")
    return result


def outline(record):
    """The steps and driver points (no calls), as (edge, point) in stamp order."""
    return [(stamp.edge, stamp.point) for stamp in record.stamps if not is_call(stamp.point)]


def expected_outline(alert_runs=True):
    entry = [(BEGIN, point(DRIVER, ENTRY))]
    for index in range(len(STARTUP_STEPS)):
        entry += [(BEGIN, point(STARTUP, index)), (END, point(STARTUP, index))]
    entry += [(BEGIN, point(DRIVER, DRIVER_MAIN)), (END, point(DRIVER, DRIVER_MAIN)), (END, point(DRIVER, ENTRY))]
    handler = [(BEGIN, point(DRIVER, HANDLER)), (BEGIN, point(DRIVER, GATE)), (END, point(DRIVER, GATE))]
    if alert_runs:
        handler += [(BEGIN, point(DRIVER, ALERT)), (END, point(DRIVER, ALERT))]
    handler += [(END, point(DRIVER, HANDLER))]
    return entry, handler


def parse_mark(value):
    """A launcher mark "COUNT:DROPPED:CRC", or None for "absent"."""
    if value is None or value == "absent":
        return None
    count, dropped, crc = value.split(":")
    return int(count), int(dropped), int(crc, 16)


def stamps_crc(record, count):
    data = record.raw_stamps[:count * STAMP.size]
    return zlib.crc32(data) if count else 0


def check(checker, result, alert_runs=True):
    """The record of one boot is complete and consistent: the header as the
    image writes it, nothing dropped, every step, the entry and the handler
    stamped once in order, begins and ends nested with the calls' depths,
    a counter that never goes back, the start-up part unchanged since the
    launcher read it after the start, nothing added by the second signal.
    Answers the record, or None when it could not be read."""
    text = result.get("profile")
    if not checker.check(text is not None and text != "absent", "profile record published", str(text)):
        return None
    try:
        record = parse(text)
    except (ValueError, ProfileError) as error:
        checker.check(False, "profile record readable", str(error))
        return None
    checker.equal((record.signature, record.version, record.stamp_size), (SIGNATURE, VERSION, STAMP.size),
                  "profile record signature, version and stamp size")
    checker.equal(record.dropped, 0, "profile stamps dropped")
    checker.equal(record.count, len(record.stamps), "profile stamps printed (all the record holds)")
    checker.check(record.count <= record.capacity, "profile stamps within the capacity")
    try:
        all_spans = spans(record)
    except ProfileError as error:
        checker.check(False, "profile stamps nested in order", str(error))
        return record
    checker.check(not any(span.point >> 8 == CALIBRATION for span in all_spans), "no calibration stamps kept")
    entry, handler = expected_outline(alert_runs)
    checker.equal(outline(record), entry + handler, "profile outline: entry, 17 steps, DriverMain, handler")
    handler_begin = next((s.begin for s in all_spans if s.point == point(DRIVER, HANDLER)), len(record.stamps))
    window = result.get("tdrvat")
    if checker.check(window is not None, "the launcher's counter around the driver's StartImage") and record.stamps:
        loaded, started = (int(value) for value in window.split(":"))
        entry_stamps = record.stamps[:handler_begin]
        checker.check(loaded <= entry_stamps[0].timestamp and entry_stamps[-1].timestamp <= started,
                      "the entry's stamps lie within the launcher's StartImage",
                      f"StartImage {loaded}..{started}, stamps {entry_stamps[0].timestamp}.."
                      f"{entry_stamps[-1].timestamp}")
        checker.check(all(stamp.timestamp > started for stamp in record.stamps[handler_begin:]),
                      "the handler's stamps come after StartImage")
    start = parse_mark(result.get("profstart"))
    if checker.check(start is not None, "profile record seen after the start", str(result.get("profstart"))):
        count, dropped, crc = start
        checker.equal(count, handler_begin, "stamps after the start: everything before the handler")
        checker.equal(dropped, 0, "stamps dropped by the start")
        checker.equal(crc, stamps_crc(record, count), "start-up stamps unchanged since the start (CRC)")
    after = parse_mark(result.get("profrtb"))
    again = parse_mark(result.get("profagain"))
    checker.check(after is not None and after[0] == record.count, "every stamp taken by the end of the first signal",
                  str(result.get("profrtb")))
    checker.check(again is not None and again[0] == record.count, "nothing stamped by the second signal",
                  str(result.get("profagain")))
    calls = handler_calls(record, all_spans)
    checker.check(calls and calls[-1].name == "CloseEvent", "the handler's last call is CloseEvent",
                  ", ".join(span.name for span in calls[-3:]))
    if alert_runs:
        names = {span.name for span in calls}
        for wanted in ("GetVariable", "LocateHandleBuffer", "HandleProtocol", "LocateDevicePath", "AllocatePool",
                       "FreePool", "LocateProtocol"):
            checker.check(wanted in names, f"the handler's calls include {wanted}")
    return record


def handler_span(all_spans):
    return next(span for span in all_spans if span.point == point(DRIVER, HANDLER))


def handler_calls(record, all_spans=None):
    """The firmware calls the handler made itself (outermost, depth 0)."""
    all_spans = all_spans if all_spans is not None else spans(record)
    handler = handler_span(all_spans)
    return [span for span in all_spans
            if is_call(span.point) and span.depth == 0 and handler.begin < span.begin and span.end < handler.end]


def figures(record):
    """Ticks of one boot: the entry, each step, DriverMain, the handler, the
    time inside the handler's firmware calls, and per kind of call."""
    all_spans = spans(record)
    by_point = {span.point: span for span in all_spans if not is_call(span.point)}
    entry = by_point[point(DRIVER, ENTRY)]
    entry_calls = [span for span in all_spans
                   if is_call(span.point) and span.depth == 0 and entry.begin < span.begin < entry.end]
    def in_calls_of(span):
        return sum(call.ticks for call in all_spans
                   if is_call(call.point) and call.depth == 0 and span.begin < call.begin < span.end)

    handler = by_point[point(DRIVER, HANDLER)]
    calls = handler_calls(record, all_spans)
    in_calls = sum(span.ticks for span in calls)
    by_call = {}
    for span in calls:
        count, ticks = by_call.get(span.name, (0, 0))
        by_call[span.name] = (count + 1, ticks + span.ticks)
    own = handler.ticks - in_calls
    return {
        "entry": entry.ticks,
        "entry_start": entry.start,
        "entry_stop": entry.stop,
        "steps": [by_point[point(STARTUP, index)].ticks for index in range(len(STARTUP_STEPS))],
        "steps_in_calls": [in_calls_of(by_point[point(STARTUP, index)]) for index in range(len(STARTUP_STEPS))],
        "driver_main": by_point[point(DRIVER, DRIVER_MAIN)].ticks,
        "entry_calls": len(entry_calls),
        "entry_in_calls": sum(span.ticks for span in entry_calls),
        "handler": handler.ticks,
        "handler_calls": len(calls),
        "handler_in_calls": in_calls,
        "handler_own": own,
        # The stamps' own bookkeeping, as the caller's time, taken out.
        "handler_own_net": max(0, own - len(calls) * record.call_overhead),
        "call_overhead": record.call_overhead,
        "by_call": by_call,
        # The policy gate's span, and the handler's own ticks before each of
        # its calls (since the handler began or the previous call ended) and
        # after the last: where its own code runs, in the order it runs.
        "gate": by_point[point(DRIVER, GATE)].ticks,
        "handler_gaps": handler_gaps(handler, calls),
    }


def handler_gaps(handler, calls):
    gaps = []
    previous = handler.start
    for call in calls:
        gaps.append([call.name, call.start - previous])
        previous = call.stop
    gaps.append(["(end)", handler.stop - previous])
    return gaps
