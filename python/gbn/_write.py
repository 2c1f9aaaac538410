"""gbn.write: a table of columns to a new GBN file, through the format core's writer."""

from __future__ import annotations

import errno
import os

from typing import TYPE_CHECKING, Any, Mapping, Optional, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    import pandas

from . import _gbn
from ._errors import GbnFileNotFoundError, GbnIsADirectoryError
from ._channel import KEYWORDS, SLOTS
from ._names import KEY_COLUMNS, NAME_BYTES, channel_name, cleaned, split_indexed
from ._paths import PathArg, as_path, os_bytes
from ._types import HOST_TYPES, WIDENED

_INT32 = np.iinfo(np.int32)
_LABEL_BYTES = 127
_MAX_VALUES = 32767  # the host keeps hits and widths in 16 bits


def _refuse(lossy, text):
    if not lossy:
        raise ValueError(text + " (lossy=True writes it anyway)")


def write(path: PathArg, data: Union["pandas.DataFrame", Mapping[str, Any]], *,
          hits: Optional[Mapping[str, int]] = None, dtypes: Optional[Mapping[str, Any]] = None,
          classes: Optional[Mapping[str, Union[str, int]]] = None, labels: Optional[Mapping[str, str]] = None,
          units: Optional[Mapping[str, str]] = None,
          formats: Optional[Mapping[str, Union[str, Tuple[int, int]]]] = None, lossy: bool = False) -> None:
    """Writes ``data`` as a new GBN file at ``path``.

    ``data`` is a DataFrame shaped like File.to_pandas() or a dict of
    columns: ``line`` and ``fid`` are needed, ``line_type``, ``flight`` and
    ``date`` are optional (0, 1 and 0); every other column is a channel,
    and NAME[0], NAME[1], ... make one channel of several values per fid.

    ``hits={"EM": 2}`` splits a channel's values per fid into that many
    samples; ``dtypes={"X": "int16"}`` stores a channel as that type;
    ``classes={"X": "X"}`` and ``labels={"X": "easting"}`` set its CLASS and
    LABEL attributes, ``formats={"X": (12, 2)}`` its display width and
    decimals, ``units={"X": "m"}`` its UNITS. A DataFrame read by this
    package carries its channel table in ``data.attrs["gbn"]``; what the
    keywords do not say is taken from there (hits, class, label, units,
    display format and the projection attributes), so a table read and
    written back keeps every attribute slot.

    The header's date and time are SOURCE_DATE_EPOCH's (UTC) where it is
    set, the clock's otherwise.

    What GBN cannot hold without change (a name that the reader would
    alter, a 64-bit integer column, line type 1, flight 0, a date that is
    not eight digits, a value outside its type, a flight with two dates)
    raises ValueError before anything is written, unless ``lossy=True``:
    then names are cleaned as the reader would, 64-bit integers stored as
    float64, values clipped (and rounded) into their type, a date that is
    not eight digits written as 0, and a flight keeps its first date.
    The file is written beside ``path`` (beside the target of a symlink)
    under a temporary name and takes its place only once whole, with the
    mode of the file it replaces; a device or a FIFO is written into as it
    is.
    """
    path = as_path(path)
    hits = _option(hits, "hits")
    dtypes = _option(dtypes, "dtypes")
    classes = _option(classes, "classes")
    labels = _option(labels, "labels")
    units = _option(units, "units")
    formats = _option(formats, "formats")

    columns, rows = _columns(data)
    keys = _keys(columns, rows, lossy)
    channels = _channels(columns, rows)
    for option, given in (("hits", hits), ("dtypes", dtypes), ("classes", classes), ("labels", labels),
                          ("units", units), ("formats", formats)):
        for name in given:
            if name not in channels:
                raise KeyError(f"{option}: no channel named {name!r}")
    class_codes = _class_codes()
    slots = _from_table(_table_of(data), channels, hits, classes, labels, units, formats, class_codes)
    if not channels:
        raise ValueError("no channel to write: every column is line, line_type, flight, date or fid")
    if rows == 0:
        _refuse(lossy, "no rows: the file would hold no line, and GBN readers do not open such a file")

    fields = []
    seen = {}
    for name, (values, indexed, shaped_hits) in channels.items():
        # NAME_channel, as the readers expose a channel named like a key column, is stored as NAME
        stored = _stored_name(channel_name(name), indexed, values.shape[1], lossy)
        if stored in seen:
            raise ValueError(f"channels {seen[stored]!r} and {name!r} would both be stored as {stored.decode('gbk')!r}")
        seen[stored] = name
        h = _hits(name, hits.get(name, shaped_hits), values.shape[1])
        values = _typed(name, values, dtypes.get(name), lossy)
        host_type = HOST_TYPES[values.dtype]
        code = _class_code(name, classes.get(name), class_codes)
        label = _label(name, labels.get(name, ""), lossy)
        kept = slots.get(name, {})
        kept["units"] = units.get(name, kept.get("units", ""))
        texts = [label] + [_slot_text(name, KEYWORDS[i], kept.get(slot, ""), lossy) for i, slot in
                           enumerate(SLOTS) if i > 0]
        floating = values.dtype.kind == "f"
        show = _format(name, formats.get(name, (12, 6) if floating else (10, 0)))
        if code:
            texts[1] = b""  # written by its code, as the table names it
        fields.append((stored, host_type, h, values.shape[1] // h, code, label, show[0], show[1], values, texts))

    _save(path, fields, keys)


def _table_of(data):
    """The channel table a DataFrame read by this package carries: {name: entry}."""
    attrs = getattr(data, "attrs", None)
    table = attrs.get("gbn") if isinstance(attrs, dict) else None
    if not isinstance(table, dict):
        return {}
    return {e["name"]: e for e in table.get("channels", ()) if isinstance(e, dict) and "name" in e}


def _from_table(table, channels, hits, classes, labels, units, formats, class_codes):
    """Fills what the keywords leave unsaid from the table; {name: {slot: text}} of the other slots it holds."""
    kept = {}
    for name, (values, _indexed, _shaped) in channels.items():
        e = table.get(name)
        if e is None:
            continue
        h = e.get("hits", 1)
        if name not in hits and h > 1 and values.shape[1] == h * e.get("width", 1):
            hits[name] = h
        cls = e.get("class_name", "")
        mine = kept.setdefault(name, {})
        if name not in classes and cls:
            if cls.upper() in class_codes:
                classes[name] = cls
            else:
                mine["class_name"] = cls  # kept as the text it was
        if name not in labels and e.get("label"):
            labels[name] = e["label"]
        if name not in formats and "show_width" in e:
            formats[name] = (e["show_width"], e.get("show_decimals", 0))
        if name not in units and e.get("units"):
            units[name] = e["units"]
        for slot in SLOTS[3:]:
            if e.get(slot):
                mine[slot] = e[slot]
    return kept


def _format(name, given):
    if isinstance(given, str):
        parts = given.split(".")
        try:
            given = tuple(int(p) for p in parts) if len(parts) == 2 else None
        except ValueError:
            given = None
    if (not isinstance(given, tuple) or len(given) != 2
            or not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in given)):
        raise TypeError(f"formats {name}: (width, decimals) or 'width.decimals', not {given!r}")
    width, decimals = int(given[0]), int(given[1])
    if not (0 <= width <= 32767 and 0 <= decimals <= 32767):
        raise ValueError(f"formats {name}: width and decimals are 0 to 32767")
    return width, decimals


def _option(value, what):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise TypeError(f"{what} is a dict of channel name -> value")
    return value


def _columns(data):
    """(ordered dict of name -> 1-D array, rows)."""
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is a dependency
        pd = None
    if pd is not None and isinstance(data, pd.DataFrame):
        if not data.columns.is_unique:
            raise ValueError("the DataFrame has columns of the same name")
        items = [(c, _series_values(c, data[c])) for c in data.columns]
    elif isinstance(data, dict):
        items = list(data.items())
    else:
        raise TypeError(f"data is a pandas DataFrame or a dict of columns, not {type(data).__name__}")
    columns = {}
    rows = None
    for name, values in items:
        if not isinstance(name, str):
            raise TypeError(f"column names are str, not {type(name).__name__} ({name!r})")
        a = np.asarray(values)
        if a.ndim == 0 or a.ndim > 3:
            raise ValueError(f"column {name!r} is not one value per row (shape {a.shape})")
        if a.dtype.kind not in "iuf":
            raise TypeError(f"column {name!r} is not numeric (dtype {a.dtype})")
        if rows is None:
            rows = len(a)
        elif len(a) != rows:
            raise ValueError(f"column {name!r} has {len(a)} rows where others have {rows}")
        columns[name] = a
    if rows is None:
        raise ValueError("no columns to write")
    return columns, rows


def _series_values(name, series):
    # pandas' nullable numbers (Int32, Float64, ...) hold their values as numpy arrays
    numpy_dtype = getattr(series.dtype, "numpy_dtype", None)
    if numpy_dtype is not None and numpy_dtype.kind in "iuf":
        if series.isna().any():
            if numpy_dtype.kind != "f":
                raise ValueError(f"column {name!r} has missing values, which an integer channel cannot hold")
            return series.to_numpy(dtype=numpy_dtype, na_value=np.nan)
        return series.to_numpy(dtype=numpy_dtype)
    return series.to_numpy()


def _integers(name, a, lo, hi):
    if a.ndim != 1:
        raise ValueError(f"column {name!r} must hold one value per row")
    if a.dtype.kind == "f":
        if not np.all(np.isfinite(a)) or not np.all(a == np.floor(a)):
            raise ValueError(f"column {name!r} must hold whole numbers")
    if len(a) and (a.min() < lo or a.max() > hi):
        raise ValueError(f"column {name!r} holds values outside {lo} to {hi}")
    return a.astype(np.int64)


def _keys(columns, rows, lossy):
    """The lines and flights of the rows: (lines, flights), each a list of tuples."""
    for needed in ("line", "fid"):
        if needed not in columns:
            raise ValueError(f"the column {needed!r} is needed")
    line = _integers("line", columns["line"], _INT32.min, _INT32.max)
    # the reader refuses a start fid of -2**31, and a stored line type of
    # -2**31 - 1 does not exist: files holding them could not be read back
    fid = _integers("fid", columns["fid"], _INT32.min + 1, _INT32.max)
    line_type = (_integers("line_type", columns["line_type"], _INT32.min + 1, _INT32.max)
                 if "line_type" in columns else np.zeros(rows, np.int64))
    flight = (_integers("flight", columns["flight"], _INT32.min, _INT32.max)
              if "flight" in columns else np.ones(rows, np.int64))
    date = (_integers("date", columns["date"], _INT32.min, _INT32.max)
            if "date" in columns else np.zeros(rows, np.int64))

    if np.any(line_type == 1):
        _refuse(lossy, "line type 1 is stored as 0: those lines would read back as type 0")
    if np.any(flight == 0):
        _refuse(lossy, "flight 0 reads back as flight 9999")
    bad_date = (date != 0) & ~_calendar_date(date)
    if np.any(bad_date):
        _refuse(lossy, f"date {int(date[np.argmax(bad_date)])} is not a day of the calendar as eight digits yyyymmdd")
        date = np.where(bad_date, 0, date)  # written as no date

    # a new line starts wherever line or line type changes
    if rows:
        new = np.r_[True, (line[1:] != line[:-1]) | (line_type[1:] != line_type[:-1])]
    else:
        new = np.zeros(0, bool)
    starts = np.flatnonzero(new)
    ends = np.append(starts[1:], rows)[: starts.size] - 1
    inside = ~new[1:]  # row r + 1 continues the line of row r
    skipped = np.flatnonzero(inside & (fid[1:] != fid[:-1] + 1))
    if skipped.size:
        bad = int(skipped[0]) + 1
        raise ValueError(f"row {bad}: fid {fid[bad]} follows fid {fid[bad - 1]} on line {line[bad]}: "
                         f"the fids of a line go up by 1")
    changed = np.flatnonzero(inside & ((flight[1:] != flight[:-1]) | (date[1:] != date[:-1])))
    if changed.size:
        raise ValueError(f"flight or date changes within line {line[int(changed[0]) + 1]}")

    lines, flights, seen = [], {}, set()
    for s, e, number, ftype, flight_no, day, first, last in zip(
            starts.tolist(), ends.tolist(), line[starts].tolist(), line_type[starts].tolist(),
            flight[starts].tolist(), date[starts].tolist(), fid[starts].tolist(), fid[ends].tolist()):
        key = (number, ftype)
        if key in seen:
            raise ValueError(f"line {number} (type {ftype}) appears again at row {s}: "
                             f"the rows of a line must stand together")
        seen.add(key)
        lines.append((number, ftype, flight_no, day, first, last, s))
        known = flights.get(flight_no)
        if known is None:
            flights[flight_no] = [flight_no, day, first, last]
        else:
            if known[1] != day:
                _refuse(lossy, f"flight {flight_no} has the dates {known[1]} and {day}; a flight keeps one date, the first")
            known[2], known[3] = min(known[2], first), max(known[3], last)
    return lines, [tuple(v) for v in flights.values()]


_MONTH_DAYS = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])


def _calendar_date(date):
    """Where ``date`` is a day yyyymmdd of years 1000 to 9999."""
    year, month, day = date // 10000, date // 100 % 100, date % 100
    leap = ((year % 4 == 0) & (year % 100 != 0)) | (year % 400 == 0)
    month_ok = (month >= 1) & (month <= 12)
    days = _MONTH_DAYS[np.where(month_ok, month, 0)] + (leap & (month == 2))
    return (year >= 1000) & (year <= 9999) & month_ok & (day >= 1) & (day <= days)


def _channels(columns, rows):
    """name -> ((rows, values) array, written as NAME[k], hits of a 3-D column) in column order."""
    parts = {}
    order = []
    for column, a in columns.items():
        if column in KEY_COLUMNS:
            continue
        split = split_indexed(column) if a.ndim == 1 else None
        name, k = split if split else (column, None)
        if name not in parts:
            parts[name] = {}
            order.append(name)
        entry = parts[name]
        if entry and (k is None or None in entry):
            raise ValueError(f"column {column!r} clashes with another column of channel {name!r}")
        if k in entry:
            raise ValueError(f"column {column!r} appears twice")
        entry[k] = a
    out = {}
    for name in order:
        entry = parts[name]
        if None in entry:
            a = entry[None]
            per_fid = int(np.prod(a.shape[1:], dtype=np.int64))
            out[name] = (a.reshape(rows, per_fid), False, a.shape[1] if a.ndim == 3 else 1)
            continue
        ks = sorted(entry)
        if ks != list(range(len(ks))):
            missing = next(i for i in range(len(ks) + 1) if i not in entry)
            raise ValueError(f"column {name}[{missing}] is missing")
        dtypes = {entry[k].dtype for k in ks}
        if len(dtypes) > 1:
            raise ValueError(f"the columns of channel {name!r} hold different dtypes: {sorted(map(str, dtypes))}")
        out[name] = (np.stack([entry[k] for k in ks], axis=1), True, 1)
    return out


def _stored_name(name, indexed, values, lossy):
    try:
        raw = name.encode("gbk")
    except UnicodeEncodeError:
        raise ValueError(f"channel name {name!r} cannot be held in the GBK code page") from None
    if b"\0" in raw:
        raise ValueError(f"channel name {name!r} holds a zero byte")
    if indexed and values == 1:
        _refuse(lossy, f"channel {name}[0] has one value per fid and reads back as {name!r}")
    clean = cleaned(raw)
    if not clean:
        raise ValueError(f"channel name {name!r} is empty once blanks are removed")
    if clean != raw:
        _refuse(lossy, f"channel name {name!r} would read back as {clean.decode('gbk', 'replace')!r}: "
                       f"names lose their blanks and are cut to {NAME_BYTES} bytes")
        clean = _cut(raw.replace(b" ", b"").replace(b"\t", b"").decode("gbk"), NAME_BYTES)
    return clean


def _cut(text, limit):
    """GBK bytes of ``text`` cut to ``limit`` bytes at a character boundary."""
    out = b""
    for ch in text:
        b = ch.encode("gbk")
        if len(out) + len(b) > limit:
            break
        out += b
    return out


def _hits(name, h, values):
    if isinstance(h, bool) or not isinstance(h, (int, np.integer)) or h < 1:
        raise ValueError(f"hits of {name!r} must be a whole number of 1 or more, not {h!r}")
    h = int(h)
    if values % h:
        raise ValueError(f"hits {name}={h}: the channel has {values} values per fid")
    if values > _MAX_VALUES:
        raise ValueError(f"channel {name!r} has {values} values per fid, more than {_MAX_VALUES}")
    return h


def _typed(name, values, wanted, lossy):
    """The values in the native dtype they are written as."""
    source = values.dtype
    if wanted is None:
        target = WIDENED.get(source.newbyteorder("="), source.newbyteorder("="))
        if target in (np.dtype("int64"), np.dtype("uint64")):
            _refuse(lossy, f"channel {name!r} holds 64-bit integers, which GBN cannot hold: "
                           f"dtypes={{{name!r}: 'int32'}} stores them as 32-bit integers")
            target = np.dtype("float64")
    else:
        try:
            target = np.dtype(wanted).newbyteorder("=")
        except TypeError:
            raise TypeError(f"dtypes {name}={wanted!r} is not a dtype") from None
        target = WIDENED.get(target, target)
        if target not in HOST_TYPES:
            raise ValueError(f"dtypes {name}={wanted!r}: GBN holds int8, uint16, int16, int32, float32 and float64")
    if target.kind in "iu":
        info = np.iinfo(target)
        if source.kind == "f":
            finite = np.isfinite(values)
            if not np.all(finite):
                raise ValueError(f"channel {name!r} holds NaN or infinity, which {target} cannot hold")
            if not np.all(values == np.rint(values)):
                _refuse(lossy, f"channel {name!r} holds fractions, which {target} cannot hold")
                values = np.rint(values)
        if values.size and (values.min() < info.min or values.max() > info.max):
            _refuse(lossy, f"channel {name!r} holds values outside {target}'s {info.min} to {info.max}")
            # 64-bit integers are clipped as float64, which holds every value of the target exactly
            wide = source.kind in "iu" and source.itemsize == 8
            values = np.clip(values.astype(np.float64) if wide else values, info.min, info.max)
    elif target == np.dtype("float32") and source != target:
        finite = np.isfinite(values)
        if np.any(np.abs(values[finite]) > np.finfo(np.float32).max):
            _refuse(lossy, f"channel {name!r} holds values beyond float32's range")
    elif source.kind in "iu" and source.itemsize == 8 and values.size:
        if values.min() < -(2 ** 53) or values.max() > 2 ** 53:
            _refuse(lossy, f"channel {name!r} holds integers that float64 does not hold exactly")
    with np.errstate(over="ignore", invalid="ignore"):
        return np.ascontiguousarray(values, dtype=target)


def _class_codes():
    return {name.upper(): code for name, code in _gbn.class_table()}


def _class_code(name, given, table):
    if given is None:
        return 0
    if isinstance(given, str):
        code = table.get(given.upper())
        if code is None:
            raise ValueError(f"classes {name}={given!r}: not a channel class ({', '.join(table)})")
        return code
    if isinstance(given, (int, np.integer)) and not isinstance(given, bool):
        if int(given) not in table.values() and given != 0:
            raise ValueError(f"classes {name}={given!r}: not a channel class code")
        return int(given)
    raise TypeError(f"classes {name}: a class name or code, not {type(given).__name__}")


def _slot_text(name, keyword, text, lossy):
    """GBK bytes of an attribute's value, as a record holds it (127 bytes and a zero)."""
    if not isinstance(text, str):
        raise TypeError(f"{keyword} of {name!r}: a str, not {type(text).__name__}")
    try:
        raw = text.encode("gbk")
    except UnicodeEncodeError:
        raise ValueError(f"{keyword} of {name!r} cannot be held in the GBK code page") from None
    if b"\0" in raw:
        raise ValueError(f"{keyword} of {name!r} holds a zero byte")
    if len(raw) > _LABEL_BYTES:
        _refuse(lossy, f"{keyword} of {name!r} is longer than {_LABEL_BYTES} bytes")
        raw = _cut(text, _LABEL_BYTES)
    return raw


def _label(name, text, lossy):
    # the keyword argument is named when the type is wrong; the rest reads as any slot's
    if not isinstance(text, str):
        raise TypeError(f"labels {name}: a str, not {type(text).__name__}")
    return _slot_text(name, "label", text, lossy)


def _save(path, fields, keys):
    lines, flights = keys
    if os.path.isdir(path):
        raise GbnIsADirectoryError("is a directory", path=path, errno=errno.EISDIR)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise GbnFileNotFoundError("the directory does not exist", path=path, errno=errno.ENOENT)
    # every line header carries its flight's date, as the host's save writes it
    day = {f[0]: f[1] for f in flights}
    lines = [(n, t, fl, day[fl], first, last, row) for n, t, fl, _d, first, last, row in lines]
    # the core writer, beside the output (or the symlink's target) under a
    # name of its own that replaces the output only once whole, or copied
    # into a device or a FIFO
    _gbn.save(os_bytes(path), fields, lines, _stamp(), _source_name(path))


# The last second a header's four-digit year holds: 9999-12-31 23:59:59 UTC.
_LAST_STAMP = 253402300799


def _stamp():
    """The header's date and time: SOURCE_DATE_EPOCH's in UTC where it is set, so that equal
    tables give equal bytes, else the clock's local time."""
    import datetime
    import time

    text = os.environ.get("SOURCE_DATE_EPOCH")
    if text is None:
        t = time.localtime()
        return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
    if not (text.isascii() and text.isdigit() and len(text) <= 12 and int(text) <= _LAST_STAMP):
        raise ValueError(f"SOURCE_DATE_EPOCH {text!r} is not a count of seconds since 1970-01-01 00:00:00 UTC "
                         f"(0 to {_LAST_STAMP})")
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(text))
    return (t.year, t.month, t.day, t.hour, t.minute, t.second)


def _source_name(path):
    """The header's Database name: the output's file name, its bytes as the plug-in's save writes them."""
    return os.path.basename(os_bytes(path))[:255]
