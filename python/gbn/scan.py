"""The inventory of many GBN files, and the reads of one line that Dask and
xarray tasks make.

A file is indexed from its header, its channel table and its line and block
headers: values are skipped, never read. Each line keeps the position of its
header and of each of its blocks, so a task that knows a path and a line's
position reads that line alone, on any machine that sees the file.
"""

import glob as _glob
import math
import os
import stat
import struct
import threading

import numpy as np
import pandas as pd

from ._errors import GbnError, from_os_error

__all__ = ["scan", "index_file", "read_line", "read_stats", "reset_read_stats", "GbnError"]

BAD_FORMAT = 1000203
ATTR_FIRST = 1000403
DATA_SHORT = 1000108

_SIGNATURE = b"OASIS BINARY DATA"
_HEADER_LIMIT = 10240
_LINE = struct.Struct("<7i")
_BLOCK = struct.Struct("<iiddi")
_REC_BYTES = {1: 81, 4: 85, 5: 193}
_DTYPES = {0: "<i1", 1: "<u2", 2: "<i2", 3: "<i4", 4: "<f4", 5: "<f8"}
_KEYWORDS = (b"LABEL", b"CLASS", b"UNITS", b"_PJ_X", b"_PJ_Y", b"_PJ_NAME", b"_PJ_ELLIPSOID",
             b"_PJ_PROJECTION", b"_PJ_DATUM_TRANSFORM", b"_PJ_UNITS", b"_PJ_IPJ")
_CLASS_CODES = {"TIME": 16, "CS": 32, "ECS": 33, "GCS": 34, "PCS": 35, "ALT": 48, "RH": 64, "MF": 80,
                "MTF": 81, "MDT": 82, "MGF": 83, "GA": 96, "GDA": 97, "GGA": 98, "EM": 112, "HEM": 113,
                "TEM": 114, "GR": 128, "GRTC": 129, "GRKC": 130, "GRUC": 131, "GRTH": 132, "GRDC": 143}

SCAN_COLUMNS = ["path", "line", "line_type", "flight", "date", "start_fid", "end_fid", "rows", "position", "error"]


# -- bytes read, counted so a test can prove what a projection skips -------

_stats_lock = threading.Lock()
_stats = {"bytes": 0, "reads": 0}


def read_stats():
    """Bytes and reads this process has made from GBN files through this module."""
    with _stats_lock:
        return dict(_stats)


def reset_read_stats():
    with _stats_lock:
        _stats["bytes"] = _stats["reads"] = 0


class _Source:
    """Positioned reads of one file; every byte counted."""

    def __init__(self, path):
        self.path = os.fspath(path)
        try:
            self._f = open(self.path, "rb", buffering=0)
            st = os.fstat(self._f.fileno())
        except OSError as exc:
            raise from_os_error(exc, self.path) from None
        if not stat.S_ISREG(st.st_mode):
            self._f.close()
            raise GbnError("not a regular file", path=self.path)
        self.size = st.st_size
        self.mtime_ns = st.st_mtime_ns

    def close(self):
        self._f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def bytes(self, position, count):
        """Up to `count` bytes at `position` (fewer at the end of the file)."""
        count = max(0, min(count, self.size - position))
        out = bytearray(count)
        got = self.readinto(position, memoryview(out))
        return bytes(out[:got])

    def readinto(self, position, view):
        """Fills `view` from `position`; the count filled (short only at the end)."""
        view = view.cast("B") if view.format != "B" else view
        done = 0
        fd = self._f.fileno()
        while done < len(view):
            if hasattr(os, "preadv"):
                n = os.preadv(fd, [view[done:]], position + done)
            else:
                self._f.seek(position + done)
                n = self._f.readinto(view[done:])
            if not n:
                break
            done += n
        with _stats_lock:
            _stats["bytes"] += done
            _stats["reads"] += 1
        return done


# -- the index ------------------------------------------------------------


def _text(raw):
    return raw.split(b"\0", 1)[0]


def _decode(raw):
    return raw.decode("gbk", errors="replace")


class Channel:
    """One channel as the reader sees it: its unique name, value type and shape."""

    __slots__ = ("name", "index", "code", "dtype", "width", "hits", "label", "units", "class_name",
                 "class_code", "show_width", "show_decimals")

    def __getstate__(self):
        return {k: getattr(self, k) for k in self.__slots__}

    def __setstate__(self, state):
        for k, v in state.items():
            setattr(self, k, v)

    @property
    def shape(self):
        """The shape of one fid's values: (), (hits,), (width,) or (hits, width)."""
        return tuple(n for n in (self.hits, self.width) if n > 1)

    @property
    def values(self):
        return self.hits * self.width

    def columns(self):
        if self.values == 1:
            return [self.name]
        return [f"{self.name}[{k}]" for k in range(self.values)]


class Line:
    """One line of the index: where its header and each channel's block stand."""

    __slots__ = ("number", "line_type", "flight", "date", "start_fid", "end_fid", "position", "blocks")

    def __getstate__(self):
        return {k: getattr(self, k) for k in self.__slots__}

    def __setstate__(self, state):
        for k, v in state.items():
            setattr(self, k, v)

    @property
    def rows(self):
        return self.end_fid - self.start_fid + 1

    @property
    def key(self):
        return (self.number, self.line_type)

    @property
    def name(self):
        return str(self.number) if self.line_type == 0 else f"{self.number}:{self.line_type}"


class FileIndex:
    """A file's header values, channel table and lines, and its size when indexed."""

    def __init__(self, path, size, mtime_ns, header, channels, lines):
        self.path, self.size, self.mtime_ns = path, size, mtime_ns
        self.header, self.channels, self.lines = header, channels, lines

    def read(self, line, names=None, rows=None):
        return read_line(self.path, self.channels, line, names, rows)


def _header_value(text, label, size):
    at = text.find(label)
    if at < 0:
        return ""
    end = text.find(b"\r", at + len(label))
    if end < 0:
        return ""
    return _decode(text[at + len(label):end][:size])


def _read_header(src):
    head = src.bytes(0, _HEADER_LIMIT)
    if not head.startswith(_SIGNATURE):
        raise GbnError("not a GBN file: it does not begin with OASIS BINARY DATA", code=BAD_FORMAT, path=src.path,
                       position=0)
    end = head.find(b"\x1a")
    zero = head.find(b"\0")
    if end < 0 or (0 <= zero < end):
        raise GbnError("the text header has no terminator within its first 10240 bytes", code=BAD_FORMAT,
                       path=src.path, position=0)
    text = head[:end]
    header = {k: _header_value(text, label, size) for k, label, size in
              (("date", b"Date    :", 12), ("time", b"Time    :", 12), ("database", b"Database:", 256))}
    return header, end + 1


def _match_attribute(body):
    """(slot, value bytes) of an attribute body, or None when it names no known keyword."""
    text = _text(body).upper()
    for slot, keyword in enumerate(_KEYWORDS):
        at = text.find(keyword)
        if at >= 0:
            return slot, _text(body[at + 64:at + 192])
    return None


def _unique_names(raw_names):
    taken, out = set(), []
    for i, name in enumerate(raw_names):
        base = name if name else b"CH"
        k = 0
        while not name or name in taken:
            suffix = f"_{i + 1}" + (f"_{k}" if k > 0 else "")
            name = base[:31 - len(suffix)] + suffix.encode()
            k += 1
        taken.add(name)
        out.append(name)
    return out


def _read_channels(src, position):
    defs, attrs = [], []
    while True:
        rec = src.bytes(position, 193)
        if not rec:
            raise GbnError("the file ends inside its channel table", code=BAD_FORMAT, path=src.path,
                           position=position)
        kind = rec[0]
        if kind in (2, 3):
            break
        size = _REC_BYTES.get(kind)
        if size is None:
            raise GbnError(f"record type {kind} in the channel table", code=BAD_FORMAT, path=src.path,
                           position=position)
        if len(rec) < size:
            raise GbnError("the file ends inside a channel table record", code=BAD_FORMAT, path=src.path,
                           position=position)
        body = rec[1:size]
        if kind == 5:
            if not defs:
                raise GbnError("a channel attribute before any channel definition", code=ATTR_FIRST,
                               path=src.path, position=position)
            matched = _match_attribute(body)
            if matched:
                attrs[-1][matched[0]] = matched[1]
        else:
            if kind == 4:
                code, width, _reserved, show_w, show_d = struct.unpack_from("<5i", body, 64)
            else:
                code, _reserved, show_w, show_d = struct.unpack_from("<4i", body, 64)
                width = 1
            if code not in _DTYPES:
                raise GbnError(f"channel {len(defs)} has data type code {code}, not 0 to 5", code=BAD_FORMAT,
                               path=src.path, position=position)
            if width < 1 or width > 32767:
                raise GbnError(f"channel {len(defs)} has array width {width}", code=BAD_FORMAT, path=src.path,
                               position=position)
            name = _text(body[:64]).replace(b" ", b"").replace(b"\t", b"")[:31]
            defs.append((name, code, width, show_w, show_d))
            attrs.append({})
        position += size
    channels = []
    for i, (name, (_raw, code, width, show_w, show_d), slots) in enumerate(
            zip(_unique_names([d[0] for d in defs]), defs, attrs)):
        c = Channel()
        c.name, c.index, c.code, c.dtype, c.width, c.hits = _decode(name), i, code, np.dtype(_DTYPES[code]), width, 0
        c.label = _decode(slots.get(0, b""))
        c.class_name = _decode(slots.get(1, b""))
        c.units = _decode(slots.get(2, b""))
        c.class_code = _CLASS_CODES.get(c.class_name.upper(), 0)
        c.show_width, c.show_decimals = show_w, show_d
        channels.append(c)
    return channels, position


def _hits(increment):
    """Samples per fid of a fid increment; 0 when it gives none that can be counted."""
    if increment != increment or increment >= 1.0:
        return 1
    if increment <= 0.0:
        return 0
    r = 1.0 / increment
    # writers store 1/h rounded, some to a few digits: the nearest whole h, when close
    whole = math.floor(r + 0.5)
    if 1.0 <= whole <= 32767.0 and abs(r - whole) <= 5e-4 * whole:
        return int(whole)
    if r > 32767.0:
        return 0
    return int(r)


def _span(increment, q):
    """Fids a block of q samples spans; whole fids wherever the samples per fid divide q."""
    if increment != increment or increment >= 1.0:
        return q
    hits = _hits(increment)
    if hits > 0 and q % hits == 0:
        return q // hits
    return int(increment * q)


def _fits32(v):
    return -2**31 <= v < 2**31


def _read_one_line(src, channels, position, first):
    """The Line whose header stands at `position`, and where the next record stands; None at the end.

    `first` says this is the file's first line, whose blocks give each
    channel its samples per fid.
    """
    head = src.bytes(position, 29)
    if not head or head[0] == 0:
        return None, position
    if head[0] != 2:
        raise GbnError(f"record type {head[0]} where a line header is due", code=BAD_FORMAT, path=src.path,
                       position=position)
    if len(head) < 29:
        raise GbnError("the file ends inside a line header", code=DATA_SHORT, path=src.path, position=position)
    number, version, ltype, flight, year, month, day = _LINE.unpack_from(head, 1)
    ln = Line()
    ln.number = number * 10 + version if version else number
    ln.line_type = ltype + 1 if ltype else 0
    ln.flight = flight if flight else 9999
    ln.date = year * 10000 + month * 100 + day
    if not (_fits32(ln.number) and _fits32(ln.line_type)):
        raise GbnError(f"line {number}, version {version}, type {ltype} gives a line number that does not fit 32 bits",
                       code=BAD_FORMAT, path=src.path, position=position)
    if not _fits32(ln.date):
        raise GbnError("the line header has a flight date that does not fit 32 bits", code=BAD_FORMAT,
                       path=src.path, position=position)
    ln.position = position
    ln.start_fid = ln.end_fid = -1
    blocks, counts = [], []
    walk = position + 29
    while True:
        rec = src.bytes(walk, 29)
        if not rec and first:
            raise GbnError("the file ends inside its first line", code=BAD_FORMAT, path=src.path, position=walk,
                           line=ln.name)
        if not rec or rec[0] in (0, 2):
            break
        if rec[0] != 3:
            raise GbnError(f"record type {rec[0]} inside line {ln.name}", code=BAD_FORMAT, path=src.path,
                           position=walk, line=ln.name)
        if len(rec) < 29:
            raise GbnError(f"the file ends inside a block header of line {ln.name}", code=DATA_SHORT,
                           path=src.path, position=walk, line=ln.name)
        ch, _code, start, inc, count = _BLOCK.unpack_from(rec, 1)
        if ch != len(blocks) or ch >= len(channels):
            raise GbnError(f"line {ln.name} has a block of channel {ch} where channel {len(blocks)} is due",
                           code=BAD_FORMAT, path=src.path, position=walk, line=ln.name)
        c = channels[ch]
        hits = _hits(inc)
        if count < 0 or hits == 0:
            raise GbnError(f"a block of {count} values at fid increment {inc!r}", code=BAD_FORMAT, path=src.path,
                           position=walk, line=ln.name, channel=c.name)
        if first:
            c.hits = hits
        if ln.start_fid < 0:
            # the line's fids are those of its first block whose start is not below 0
            if not -2.0**31 < start < 2.0**31:
                raise GbnError(f"a block that starts at fid {start!r}", code=BAD_FORMAT, path=src.path,
                               position=walk, line=ln.name, channel=c.name)
            ln.start_fid = int(start)
            ln.end_fid = ln.start_fid + _span(inc, count // c.width) - 1
            if not _fits32(ln.end_fid):
                raise GbnError(f"the fids of line {ln.name} run past 2147483647", code=BAD_FORMAT, path=src.path,
                               position=walk, line=ln.name, channel=c.name)
        blocks.append(walk)
        counts.append(count)
        walk += 29 + count * c.dtype.itemsize
        if walk > src.size:
            raise GbnError(f"the values of channel {c.name} of line {ln.name} end past the end of the file",
                           code=DATA_SHORT, path=src.path, position=blocks[-1], line=ln.name, channel=c.name)
    if len(blocks) != len(channels):
        raise GbnError(f"line {ln.name} has {len(blocks)} blocks for {len(channels)} channels", code=BAD_FORMAT,
                       path=src.path, position=position, line=ln.name)
    rows = ln.rows
    for c, count, at in zip(channels, counts, blocks):
        # Blocks are read where they stand, so one that does not fit its line would shift nothing,
        # but its values would not be the line's fids: refuse it.
        if count != rows * c.values:
            raise GbnError(f"the block of channel {c.name} holds {count} values where line {ln.name}'s "
                           f"{rows} fids need {rows * c.values}", code=BAD_FORMAT, path=src.path, position=at,
                           line=ln.name, channel=c.name)
    ln.blocks = tuple(blocks)
    ended = bool(rec) and rec[0] == 0
    return ln, (None if ended else walk)


def _read_lines(src, channels, position):
    lines, flights = [], {}
    while position is not None:
        ln, position = _read_one_line(src, channels, position, first=not lines)
        if ln is None:
            break
        # A line takes the date of its flight, as the first line of the flight gave it.
        ln.date = flights.setdefault(ln.flight, ln.date)
        lines.append(ln)
    if not lines:
        raise GbnError("the file has no line", code=BAD_FORMAT, path=src.path)
    return lines


def index_file(path):
    """The FileIndex of one file; raises GbnError (with the path) when it is not a GBN file one can read."""
    path = os.fspath(path)
    with _Source(path) as src:
        header, position = _read_header(src)
        channels, position = _read_channels(src, position)
        lines = _read_lines(src, channels, position)
        return FileIndex(path, src.size, src.mtime_ns, header, channels, lines)


# -- reading one line -----------------------------------------------------

_layouts = {}
_layouts_lock = threading.Lock()
_LAYOUTS_KEPT = 256


def _layout(src):
    """The channels of the open file, with their samples per fid; kept per file while it is unchanged."""
    key = (src.path, src.size, src.mtime_ns)
    with _layouts_lock:
        channels = _layouts.get(key)
    if channels is None:
        _header, position = _read_header(src)
        channels, position = _read_channels(src, position)
        if _read_one_line(src, channels, position, first=True)[0] is None:
            raise GbnError("the file has no line", code=BAD_FORMAT, path=src.path, position=position)
        with _layouts_lock:
            if len(_layouts) >= _LAYOUTS_KEPT:
                _layouts.pop(next(iter(_layouts)))
            _layouts[key] = channels
    return channels


def line_at(path, position, number, line_type):
    """(channels, Line) of the line whose header stands at `position`, checked to be line (number, line_type)."""
    with _Source(path) as src:
        channels = _layout(src)
        ln, _next = _read_one_line(src, channels, position, first=False)
    if ln is None or ln.key != (number, line_type):
        name = str(number) if line_type == 0 else f"{number}:{line_type}"
        raise GbnError(f"line {name} is not at byte {position}: the file changed since it was scanned",
                       code=BAD_FORMAT, path=os.fspath(path), position=position, line=name)
    return channels, ln


def open_source(path):
    """The file opened for the counted, positioned reads of `read_rows_into` (a context manager)."""
    return _Source(path)


def read_rows_into(src, line, channel, first, arr):
    """Reads rows first, first + 1, ... of a channel of a line into the C-contiguous `arr`."""
    if not arr.flags.c_contiguous or arr.dtype != channel.dtype:
        raise ValueError("values are read into a C-contiguous array of the channel's dtype")
    at = line.blocks[channel.index] + 29 + first * channel.values * channel.dtype.itemsize
    if arr.nbytes and src.readinto(at, memoryview(arr.reshape(-1).view(np.uint8))) != arr.nbytes:
        raise GbnError(f"the values of channel {channel.name} of line {line.name} end early", code=DATA_SHORT,
                       path=src.path, position=line.blocks[channel.index], line=line.name, channel=channel.name)


def read_line(path, channels, line, names=None, rows=None, out=None):
    """{channel name: array} of one line.

    `channels` and `line` come from the file's index (or `line_at`);
    `names` picks channels (all by default); `rows` an optional
    (first, stop) range of the line's rows, so a slice reads only its own
    bytes. Arrays are (rows,), (rows, hits), (rows, width) or
    (rows, hits, width), in the file's dtype; `out` may give, by name, the
    contiguous array of that shape and dtype to read a channel into.
    """
    path = os.fspath(path)
    by_name = {c.name: c for c in channels}
    wanted = channels if names is None else [by_name[n] if n in by_name else _no_channel(path, n) for n in names]
    first, stop = (0, line.rows) if rows is None else rows
    got = {}
    with _Source(path) as src:
        for c in wanted:
            arr = out.get(c.name) if out else None
            if arr is None:
                arr = np.empty((stop - first,) + c.shape, dtype=c.dtype)
            read_rows_into(src, line, c, first, arr)
            got[c.name] = arr
    return got


def _no_channel(path, name):
    raise GbnError(f"no channel {name!r}", path=path, channel=name)


# -- the inventory of many files ------------------------------------------


def expand_paths(paths):
    """A list of paths from a list, one path, or a glob pattern (sorted)."""
    if isinstance(paths, (str, os.PathLike)):
        text = os.fspath(paths)
        if _glob.has_magic(text):
            found = sorted(_glob.glob(text))
            if not found:
                raise FileNotFoundError(f"no file matches {text!r}")
            return found
        return [text]
    out = [os.fspath(p) for p in paths]
    if not out:
        raise ValueError("no paths given")
    return out


def _try_index(path):
    try:
        return index_file(path)
    except (OSError, ValueError, struct.error) as exc:
        return _Failed(path, exc)


class _Failed:
    def __init__(self, path, exc):
        self.path = path
        self.error = str(exc) if isinstance(exc, GbnError) else f"{path}: {exc}"
        self.code = getattr(exc, "code", 0)


def _current_client():
    """The default Dask client, or None (also without distributed)."""
    try:
        import distributed

        return distributed.default_client()
    except (ImportError, ValueError):
        return None


def _in_task():
    try:
        import distributed

        distributed.get_worker()
        return True
    except (ImportError, ValueError):
        return False


def index_files(paths, client=None):
    """FileIndex (or a failure) of each path, in order; one task per file on a Dask cluster."""
    paths = expand_paths(paths)
    if client is None and _in_task():
        from distributed import worker_client

        with worker_client() as c:
            return c.gather(c.map(_try_index, paths, pure=False))
    if client is None:
        client = _current_client()
    if client is None:
        return [_try_index(p) for p in paths]
    return client.gather(client.map(_try_index, paths, pure=False))


def inventory_frame(indexes):
    rows = []
    for ix in indexes:
        if isinstance(ix, _Failed):
            rows.append((ix.path, None, None, None, None, None, None, None, None, ix.error))
            continue
        for ln in ix.lines:
            rows.append((ix.path, ln.number, ln.line_type, ln.flight, ln.date, ln.start_fid, ln.end_fid, ln.rows,
                         ln.position, None))
    df = pd.DataFrame.from_records(rows, columns=SCAN_COLUMNS)
    for name in ("line", "line_type", "flight", "date", "start_fid", "end_fid"):
        df[name] = df[name].astype("Int32")
    for name in ("rows", "position"):
        df[name] = df[name].astype("Int64")
    df["error"] = df["error"].astype(object)
    return df


def scan(paths, client=None):
    """The inventory of many GBN files from their line indexes, without reading values.

    One row per line: path, line, line_type, flight, date, start_fid,
    end_fid, rows, position (of the line header) and error (None). A file
    that cannot be read gives one row with its path and its error text, and
    the scan goes on. `paths` is a list or a glob pattern. With a Dask
    client (given, default, or the one a task runs under) each file is
    indexed by its own task on the cluster.
    """
    return inventory_frame(index_files(paths, client))
