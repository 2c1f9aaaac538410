"""Column names: NAME for one value per fid, NAME[k] otherwise, as `gbn dump` prints them."""

import re

# The columns that say where a row stands; every other column is a channel's.
KEY_COLUMNS = ("line", "line_type", "flight", "date", "fid")

_INDEXED = re.compile(r"^(.+)\[(0|[1-9][0-9]*)\]$")


def column_names(name, values):
    """The columns of a channel of ``values`` values per fid."""
    if values == 1:
        return [name]
    return [f"{name}[{k}]" for k in range(values)]


def split_indexed(column):
    """(NAME, k) for "NAME[k]", or None for a plain name."""
    m = _INDEXED.match(column)
    if m is None:
        return None
    return m.group(1), int(m.group(2))


# What the reader does to a stored name: blanks and tabs removed, at most 31 bytes.
NAME_BYTES = 31


def stored_name(name):
    """GBK bytes of ``name`` as the host keeps it, or raises UnicodeEncodeError."""
    return name.encode("gbk")


def cleaned(name_bytes):
    """The name the reader gives these stored bytes before making it unique."""
    b = name_bytes.replace(b" ", b"").replace(b"\t", b"")
    return b[:NAME_BYTES]
