"""The launcher's result line, found in a serial log and parsed.

The firmware's console output reaches the serial port mixed with terminal
escape sequences, and a console may break a long line. The line's fields only
use letters, digits and ":;=,-_", so the parser drops escape sequences and line
breaks between the markers and then checks the CRC-32 that the launcher
computed over the fields.
"""

import re
import zlib

END_MARKER = "@@BDA-END@@"
_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z=>])")


def _clean(text):
    return _ESCAPE.sub("", text).replace("\r", "").replace("\n", "")


class ResultLine:
    """Fields in order; a key that repeats (send) keeps every value."""

    def __init__(self, payload, crc_text):
        self.payload = payload
        self.crc_ok = crc_text is not None and f"{zlib.crc32(payload.encode('ascii')):08X}" == crc_text
        self.fields = []
        for item in payload.split(";"):
            key, _, value = item.partition("=")
            self.fields.append((key, value))

    def get(self, key, default=None):
        for name, value in self.fields:
            if name == key:
                return value
        return default

    def __getitem__(self, key):
        value = self.get(key)
        if value is None:
            raise KeyError(f"result line has no field {key!r}")
        return value

    def all(self, key):
        return [value for name, value in self.fields if name == key]

    def status(self, key):
        return int(self[key], 16)

    def number(self, key):
        return int(self[key])


def find_result(text, marker):
    """The last complete result line after `marker` in the log text, or None."""
    cleaned = _clean(text)
    start = cleaned.rfind(marker)
    if start < 0:
        return None
    end = cleaned.find(END_MARKER, start)
    if end < 0:
        return None
    body = cleaned[start + len(marker):end]
    payload, sep, crc_text = body.rpartition(";crc=")
    if not sep:
        return ResultLine(body, None)
    return ResultLine(payload, crc_text)


def parse_variable(value):
    """A variable field: None when absent, ("err", status) on an error, else
    (attributes, bytes)."""
    if value == "absent":
        return None
    if value.startswith("err"):
        return ("err", int(value[3:], 16))
    attributes, size, data = value.split(":")
    data = bytes.fromhex(data)
    if len(data) != int(size):
        raise ValueError(f"variable field says {size} bytes but carries {len(data)}")
    return (int(attributes, 16), data)


def parse_send(value):
    """A send field: dict of phase, channel, length, retries, mode, message (bytes or None)."""
    phase, channel, length, retries, mode, message = value.split(":")
    return {
        "phase": phase,
        "channel": int(channel, 16),
        "length": int(length),
        "retries": int(retries, 16),
        "mode": int(mode, 16),
        "message": None if message == "null" else bytes.fromhex(message),
    }
