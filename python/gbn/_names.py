"""Column names: NAME for one value per fid, NAME[k] otherwise, as `gbn dump` prints them.

A channel may be named like one of the columns the readers add (``fid``,
``line``, ...). Every reader keeps those names for what it adds and exposes
such a channel as ``NAME_channel`` (one more ``_channel`` for a channel
already named so, so the rule can be undone), and ``gbn.write`` undoes it.
"""

import re
import warnings

# The columns that say where a row stands; every other column is a channel's.
KEY_COLUMNS = ("line", "line_type", "flight", "date", "fid")
# Names the readers use for what they add: the key columns, and what the
# xarray layout keeps per line.
RESERVED = KEY_COLUMNS + ("line_number", "line_date", "start_fid", "end_fid", "rowsize")
CHANNEL_SUFFIX = "_channel"

# The file signature, as its first bytes.
SIGNATURE = b"OASIS BINARY DATA"

_INDEXED = re.compile(r"^(.+)\[(0|[1-9][0-9]*)\]$")


class GbnWarning(UserWarning):
    """Something read or written is not quite as the caller may expect (a channel renamed, a name kept as text)."""


GbnWarning.__module__ = "gbn"


def _base(name):
    while name.endswith(CHANNEL_SUFFIX):
        name = name[: -len(CHANNEL_SUFFIX)]
    return name


def exposed_name(name):
    """The name every reader gives the channel called ``name``."""
    return name + CHANNEL_SUFFIX if _base(name) in RESERVED else name


def channel_name(column):
    """The channel a column of that name (without [k]) is written as: the inverse of exposed_name."""
    if column.endswith(CHANNEL_SUFFIX) and _base(column) in RESERVED:
        return column[: -len(CHANNEL_SUFFIX)]
    return column


def warn_renamed(path, renamed):
    """Says once, for one file, which channels are exposed under another name."""
    if renamed:
        pairs = ", ".join(f"{a!r} as {b!r}" for a, b in renamed)
        warnings.warn(f"{path}: channels named like the readers' own columns are read as NAME_channel: {pairs}",
                      GbnWarning, stacklevel=caller_level())


def caller_level():
    """The stacklevel of a warning that names the first caller outside this package."""
    import os
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == here:
        frame, level = frame.f_back, level + 1
    return level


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
