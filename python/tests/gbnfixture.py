"""GBN files byte by byte, for the tests: written straight from the record
layouts, never by the package under test."""

import struct

import numpy as np

# GBN data type code -> (struct letter, dtype)
CODES = {0: "<i1", 1: "<u2", 2: "<i2", 3: "<i4", 4: "<f4", 5: "<f8"}


def header(database="fixture"):
    text = (
        b"OASIS BINARY DATABASE\r\n\r\n"
        b"   Date    : 2012/04/04          \r\n"
        b"   Time    : 08:54:17            \r\n"
        b"   Database: " + database.encode() + b"\r\n"
        b"   User    : super\r\n\r\n" + b"-" * 80 + b"\r\n"
    )
    return text + b"\x1a"


def _text(raw, size):
    raw = raw if isinstance(raw, bytes) else raw.encode("gbk")
    assert len(raw) <= size
    return raw + b"\0" * (size - len(raw))


class Channel:
    def __init__(self, name, code, width=1, hits=1, attrs=(), old_form=None):
        self.name, self.code, self.width, self.hits = name, code, width, hits
        self.attrs = list(attrs)  # (keyword, value) pairs
        self.old_form = (width == 1) if old_form is None else old_form

    @property
    def dtype(self):
        return np.dtype(CODES[self.code])

    def definition(self):
        if self.old_form:
            body = _text(self.name, 64) + struct.pack("<iiii", self.code, 0, 10, 2)
            return b"\x01" + body
        body = _text(self.name, 64) + struct.pack("<iiiii", self.code, self.width, 0, 10, 2)
        return b"\x04" + body

    def attributes(self):
        return b"".join(b"\x05" + _text(k, 64) + _text(v, 128) for k, v in self.attrs)


def line_header(line, flight=1, date=20120404, version=0, type_=0):
    y, md = divmod(date, 10000)
    m, d = divmod(md, 100)
    return b"\x02" + struct.pack("<7i", line, version, type_, flight, y, m, d)


def block(index, channel, start_fid, values):
    values = np.ascontiguousarray(values, dtype=channel.dtype)
    head = struct.pack("<iiddi", index, channel.code, float(start_fid), 1.0 / channel.hits, values.size)
    return b"\x03" + head + values.tobytes()


class Line:
    def __init__(self, line, start_fid, values, flight=1, date=20120404, version=0, type_=0):
        self.line, self.start_fid, self.values = line, start_fid, values  # values: one array per channel
        self.flight, self.date, self.version, self.type_ = flight, date, version, type_


def build(channels, lines, end=True, database="fixture"):
    out = [header(database)]
    for c in channels:
        out.append(c.definition())
        out.append(c.attributes())
    for ln in lines:
        out.append(line_header(ln.line, ln.flight, ln.date, ln.version, ln.type_))
        for i, (c, v) in enumerate(zip(channels, ln.values)):
            out.append(block(i, c, ln.start_fid, v))
    if end:
        out.append(b"\x00")
    return b"".join(out)


def sample_values(channel, rows, seed):
    """Values of every kind of a channel: (rows,), (rows, hits), (rows, width) or (rows, hits, width)."""
    rng = np.random.default_rng(seed)
    shape = (rows, channel.hits, channel.width)
    dt = channel.dtype
    if dt.kind == "f":
        v = rng.normal(size=shape) * 1000
    else:
        info = np.iinfo(dt)
        v = rng.integers(info.min, info.max, size=shape, endpoint=True)
    return v.astype(dt)


def survey():
    """A small file with every type, an array channel, a multi-hit one, attributes and three lines in two flights."""
    channels = [
        Channel("X", 5, attrs=[("LABEL", "easting"), ("CLASS", "CS"), ("UNITS", "m")]),
        Channel("B8", 0),
        Channel("U16", 1),
        Channel("I16", 2, attrs=[("label", "lower-case keyword")]),
        Channel("I32", 3),
        Channel("MAG", 4, attrs=[("CLASS", "mtf"), ("UNITS", "nT")]),
        Channel("EM", 4, width=3),
        Channel("HIT", 2, hits=4),
        Channel("BOTH", 3, width=2, hits=2),
    ]
    line_shapes = [(100, 10, 5, 1, 20120404), (200, 0, 7, 1, 20120404), (300, 1000, 3, 2, 20120405)]
    lines = []
    for n, (number, start, rows, flight, date) in enumerate(line_shapes):
        values = [sample_values(c, rows, seed=n * 100 + i) for i, c in enumerate(channels)]
        lines.append(Line(number, start, values, flight=flight, date=date))
    return channels, lines
