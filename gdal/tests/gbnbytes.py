"""GBN files byte by byte for the driver's tests, straight from the record
layouts: never made by the code under test."""

import struct

# GBN data type code -> struct letter
LETTERS = {0: "b", 1: "H", 2: "h", 3: "i", 4: "f", 5: "d"}


def _text(raw, size):
    raw = raw if isinstance(raw, bytes) else raw.encode("gbk")
    assert len(raw) <= size
    return raw + b"\0" * (size - len(raw))


def header():
    return (b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2012/04/04          \r\n"
            b"   Time    : 08:54:17            \r\n   Database: fixture\r\n"
            b"   User    : super\r\n\r\n" + b"-" * 80 + b"\r\n\x1a")


class Channel:
    def __init__(self, name, code, width=1, hits=1, attrs=()):
        self.name, self.code, self.width, self.hits = name, code, width, hits
        self.attrs = list(attrs)

    def records(self):
        if self.width == 1:
            out = b"\x01" + _text(self.name, 64) + struct.pack("<iiii", self.code, 0, 10, 2)
        else:
            out = b"\x04" + _text(self.name, 64) + struct.pack("<iiiii", self.code, self.width, 0, 10, 2)
        return out + b"".join(b"\x05" + _text(k, 64) + _text(v, 128) for k, v in self.attrs)


class Line:
    """values: per channel, a flat list of rows x hits x width values."""

    def __init__(self, number, start_fid, rows, values, flight=1, date=20120404, type_=0):
        self.number, self.start_fid, self.rows, self.values = number, start_fid, rows, values
        self.flight, self.date, self.type_ = flight, date, type_

    def records(self, channels):
        y, md = divmod(self.date, 10000)
        out = [b"\x02" + struct.pack("<7i", self.number, 0, self.type_, self.flight, y, md // 100, md % 100)]
        for i, (c, v) in enumerate(zip(channels, self.values)):
            assert len(v) == self.rows * c.hits * c.width
            out.append(b"\x03" + struct.pack("<iiddi", i, c.code, float(self.start_fid), 1.0 / c.hits, len(v)))
            out.append(struct.pack("<%d%s" % (len(v), LETTERS[c.code]), *v))
        return b"".join(out)


def build(channels, lines, end=True):
    out = [header()] + [c.records() for c in channels] + [ln.records(channels) for ln in lines]
    return b"".join(out) + (b"\x00" if end else b"")
