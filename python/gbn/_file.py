"""gbn.File: a GBN file opened for reading, line by line."""

from __future__ import annotations

import collections
import dataclasses
from typing import Dict, Iterator, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from . import _gbn, _remote, _rows
from . import scan as _scan
from ._channel import TABLE_COLUMNS, Channel
from ._errors import check_readable
from ._names import KEY_COLUMNS, column_names, split_indexed, warn_renamed
from ._paths import PathArg, as_path, os_bytes

# A channel or column named, or several; a line by number or (number, line_type), or several.
Names = Union[str, Sequence[str]]
LineKey = Union[int, Tuple[int, int]]
Lines = Union[LineKey, Sequence[LineKey]]

LineInfo = collections.namedtuple("LineInfo", "line line_type flight date start_fid end_fid rows line_date")
LineInfo.__doc__ = "A line: ``date`` is its flight's (as every reader gives it), ``line_date`` its header's own."
FlightInfo = collections.namedtuple("FlightInfo", "flight date start_fid end_fid")
# LineInfo's fields as columns of the index's table of lines.
_TABLE_OF = {"line": "number", "line_type": "line_type", "flight": "flight", "date": "date",
             "start_fid": "start_fid", "end_fid": "end_fid", "rows": "rows", "line_date": "line_date"}


class File:
    """A GBN file opened for reading.

    Opening reads the header, the channel table and the line index only;
    values are read when asked for, one line at a time. Use it as a context
    manager, or call close().
    """

    def __init__(self, path: PathArg, storage_options: Optional[dict] = None) -> None:
        if _remote.is_url(path):
            # read by ranges (fsspec), with read-ahead
            self.path = path
            self._reader = _remote.open_reader(path, storage_options)[0]
        else:
            path = as_path(path)
            check_readable(path)
            self.path = path
            self._reader = _gbn.Reader(os_bytes(path))
        self._channels = [Channel.from_reader(i, d) for i, d in enumerate(self._reader.channels())]
        self._by_name = {c.name: c for c in self._channels}
        renamed = [(c.host_name, c.name) for c in self._channels if c.name != c.host_name]
        # the host's name of a renamed channel still finds it
        for host, name in renamed:
            self._by_name.setdefault(host, self._by_name[name])
        warn_renamed(path, renamed)
        # one int64 table, not an object per line: a file may hold a million lines
        self._line_table = _scan.Lines.of_reader(self._reader)
        self._numbers = None  # (order, sorted numbers), made at the first lookup by number
        self._flights = self._reader.flights()  # int64 rows of FlightInfo's fields
        self._layout = None
        h = self._reader.header()
        self.header = {k: v.decode("gbk", errors="replace").strip() for k, v in h.items()}

    # -- life cycle

    def close(self) -> None:
        """Closes the file. Arrays already read stay valid."""
        reader, self._reader = self._reader, None
        if reader is not None:
            reader.close()

    @property
    def closed(self) -> bool:
        return self._reader is None

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc):
        self.close()

    def __copy__(self):
        # a copy reads on its own, so closing one leaves the other open
        return File(self.path)

    def __deepcopy__(self, memo):
        return self.__copy__()

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self._channels)} channels, {len(self._line_table)} lines"
        return f"<gbn.File {self.path!r}: {state}>"

    def _open_reader(self):
        if self._reader is None:
            raise ValueError(f"{self.path}: the GBN file is closed")
        return self._reader

    # -- what the file holds

    @property
    def channels(self) -> pd.DataFrame:
        """One row per channel, in file order."""
        table = {k: [getattr(c, k) for c in self._channels] for k in TABLE_COLUMNS}
        for k in ("hits", "width", "class_code", "show_width", "show_decimals"):
            table[k] = np.array(table[k], dtype=np.int64)
        return pd.DataFrame(table, columns=list(TABLE_COLUMNS))

    @property
    def lines(self) -> pd.DataFrame:
        """One row per line, in file order; ``date`` is the flight's, ``line_date`` the line header's own."""
        return pd.DataFrame({k: np.array(self._line_table.column(_TABLE_OF[k])) for k in LineInfo._fields},
                            columns=list(LineInfo._fields))

    @property
    def flights(self) -> pd.DataFrame:
        """One row per flight."""
        return pd.DataFrame({k: self._flights[:, i] for i, k in enumerate(FlightInfo._fields)},
                            columns=list(FlightInfo._fields))

    # -- choosing

    def _choose_channels(self, channels):
        if channels is None:
            return list(self._channels)
        if isinstance(channels, str):
            channels = [channels]
        chosen = []
        for name in channels:
            if not isinstance(name, str):
                raise TypeError(f"a channel is named by a str, not {type(name).__name__}")
            c = self._by_name.get(name)
            if c is None:
                raise KeyError(f"{self.path}: no channel named {name!r}")
            if c in chosen:
                raise ValueError(f"{self.path}: channel {name!r} is asked for twice")
            chosen.append(c)
        return chosen

    def _line(self, index):
        """The LineInfo of the line at `index` in file order."""
        t = self._line_table[index]
        return LineInfo(t.number, t.line_type, t.flight, t.date, t.start_fid, t.end_fid, t.rows, t.line_date)

    def _of_number(self, number):
        """Indexes, in file order, of the lines of this number."""
        if self._numbers is None:
            numbers = self._line_table.column("number")
            order = np.argsort(numbers, kind="stable")
            self._numbers = (order, numbers[order])
        order, ordered = self._numbers
        lo, hi = np.searchsorted(ordered, number, side="left"), np.searchsorted(ordered, number, side="right")
        return order[lo:hi].tolist()

    def _line_index(self, line):
        types = self._line_table.column("line_type")
        if isinstance(line, tuple):
            if len(line) != 2:
                raise TypeError("a line is its number or (number, line_type)")
            number, line_type = (_as_int(v, "line") for v in line)
            found = [i for i in self._of_number(number) if types[i] == line_type]
        else:
            number = _as_int(line, "line")
            found = self._of_number(number)
        if not found:
            raise KeyError(f"{self.path}: no line {line!r}")
        if len(found) > 1:
            types = sorted({int(types[i]) for i in found})
            raise ValueError(
                f"{self.path}: line {number} appears {len(found)} times (line types {types}); "
                f"give (number, line_type)"
            )
        return found[0]

    def _line_indices(self, lines):
        if lines is None:
            return np.arange(len(self._line_table), dtype=np.int64)
        if isinstance(lines, (int, np.integer, tuple)):
            lines = [lines]
        return [self._line_index(ln) for ln in lines]

    # -- values

    def read(self, line: LineKey, channels: Optional[Names] = None, fids: Optional[Tuple[int, int]] = None, *,
             columns: Optional[Names] = None) -> Dict[str, np.ndarray]:
        """Values of one line: a dict of channel name -> numpy array.

        ``line`` is a line number, or (number, line_type) where a number
        repeats. ``fids`` = (first, last) reads only those fids of the line.
        Each array is shaped (rows,), (rows, hits), (rows, width) or
        (rows, hits, width) and holds the channel's own dtype.
        """
        reader = self._open_reader()
        chosen = self._choose_channels(_either(channels, columns))
        index = self._line_index(line)
        first, last = self._fid_range(index, fids)
        return self._read_line(reader, index, chosen, first, last)

    def _fid_range(self, index, fids):
        ln = self._line(index)
        if fids is None:
            return ln.start_fid, ln.end_fid
        if not isinstance(fids, tuple) or len(fids) != 2:
            raise TypeError("fids is (first, last)")
        first, last = (_as_int(v, "fid") for v in fids)
        if not (ln.start_fid <= first <= last <= ln.end_fid):
            raise ValueError(f"{self.path}: fids {first} to {last} are not within line {ln.line}'s {ln.start_fid} to {ln.end_fid}")
        return first, last

    def _read_line(self, reader, index, chosen, first, last):
        rows = last - first + 1
        if rows <= 0:  # a line without fids
            return {c.name: np.empty(c.shape_of(0), c.dtype) for c in chosen}
        flats = reader.read(index, [c.index for c in chosen], first, last)
        return {c.name: flat.reshape(c.shape_of(rows)) for c, flat in zip(chosen, flats)}

    def iter_lines(self, channels: Optional[Names] = None, *,
                   columns: Optional[Names] = None) -> Iterator[Tuple[LineInfo, Dict[str, np.ndarray]]]:
        """Yields (line, arrays) for every line in file order; each line's
        arrays are new, never a buffer reused under the caller."""
        reader = self._open_reader()
        chosen = self._choose_channels(_either(channels, columns))
        for index in range(len(self._line_table)):
            ln = self._line(index)
            reader = self._open_reader()
            yield ln, self._read_line(reader, index, chosen, ln.start_fid, ln.end_fid)

    def to_pandas(self, channels: Optional[Names] = None, lines: Optional[Lines] = None, *,
                  columns: Optional[Names] = None) -> pd.DataFrame:
        """One row per fid: line, line_type, flight, date, fid, then each
        channel's columns (NAME, or NAME[k] for several values per fid), the
        columns of `gbn dump`. ``date`` is the flight's, as the host keeps it.

        ``channels`` picks channels (the key columns always come);
        ``columns`` picks exactly these columns, in this order (key columns,
        channel names for all their columns, or NAME[k]), as
        ``gbn.dask.read_dataframe`` does.
        """
        if columns is not None:
            if channels is not None:
                raise TypeError("give channels= or columns=, not both")
            return self._columns(columns, lines)
        reader = self._open_reader()
        chosen = self._choose_channels(channels)
        indices = self._line_indices(lines)
        at = np.asarray(indices, dtype=np.int64)
        counts = self._line_table.column("rows")[at]
        total = int(counts.sum())
        # each line is read straight into its rows of the final columns, by
        # several threads, whose writes fault the columns' pages in
        outs = [_gbn.empty(total * c.values, c.dtype, populate=False).reshape(total, c.values) for c in chosen]
        first_rows = np.cumsum(counts) - counts
        reader.read_table(at, first_rows, [c.index for c in chosen], outs)
        keys = [_gbn.empty(total, np.int32) for _ in KEY_COLUMNS]
        for k, col in enumerate(("number", "line_type", "flight", "date")):
            keys[k][:] = np.repeat(self._line_table.column(col)[at], counts)
        # fid = start fid of the row's line + the row's place in it
        keys[4][:] = np.arange(total, dtype=np.int64) + np.repeat(self._line_table.column("start_fid")[at] - first_rows,
                                                                  counts)
        names, arrays = list(KEY_COLUMNS), keys
        for c, out in zip(chosen, outs):
            if c.values == 1:
                names.append(c.name)
                arrays.append(out.reshape(total))
            else:
                for k, name in enumerate(column_names(c.name, c.values)):
                    names.append(name)
                    arrays.append(out[:, k])
        # built by position, so no column can be lost to a dict key
        df = pd.DataFrame(dict(enumerate(arrays)), copy=False)
        df.columns = names
        df.attrs["gbn"] = self._table(chosen)
        return df

    def _columns(self, columns, lines):
        if isinstance(columns, str):
            columns = [columns]
        columns = list(columns)
        wanted, names = [], []
        for col in columns:
            if not isinstance(col, str):
                raise TypeError(f"a column is named by a str, not {type(col).__name__}")
            if col in KEY_COLUMNS:
                names.append(col)
                continue
            c = self._by_name.get(col)
            split = split_indexed(col) if c is None else None
            if c is None and split is not None and split[0] in self._by_name:
                c = self._by_name[split[0]]
                if col not in c.columns():
                    raise KeyError(f"{self.path}: no column {col!r}")
                names.append(col)
            elif c is not None:
                names += c.columns()
            else:
                raise KeyError(f"{self.path}: no column or channel {col!r}")
            if c not in wanted:
                wanted.append(c)
        if len(set(names)) != len(names):
            raise ValueError(f"{self.path}: a column is asked for twice in {columns!r}")
        whole = self.to_pandas(channels=[c.name for c in wanted], lines=lines)
        df = whole[names]
        df.attrs["gbn"] = whole.attrs["gbn"]
        return df

    # -- the file as a whole

    def __len__(self) -> int:
        """Rows (fids) of every line."""
        return int(self._line_table.column("rows").sum())

    def __bool__(self) -> bool:
        # an open file is true even when it holds no rows
        return True

    def __iter__(self) -> Iterator[Tuple[LineInfo, Dict[str, np.ndarray]]]:
        """The lines in file order, as iter_lines() gives them."""
        return self.iter_lines()

    def __getitem__(self, name: str) -> "ChannelArray":
        """A channel over the whole file, read only where it is indexed: ``f["MAG"][::1000]``."""
        self._open_reader()
        c = self._choose_channels([name])[0]
        if self._layout is None:
            self._layout = _rows.Rows(self._line_table)
        return ChannelArray(self, c, self._layout)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    def _table(self, chosen):
        """What a table read from this file carries of it, for gbn.write and the reader's user."""
        entries = []
        for c in chosen:
            e = dataclasses.asdict(c)
            e["dtype"] = c.dtype.str
            entries.append(e)
        return {"path": self.path, "header": dict(self.header), "channels": entries}


class ChannelArray:
    """One channel of a whole file, read when indexed: ``len``, indexing by
    row (int, slice, array of ints or booleans; then the other axes), and
    ``np.asarray``. Only the rows asked for are read."""

    def __init__(self, file, channel, layout):
        self.file, self.channel, self._layout = file, channel, layout

    @property
    def name(self):
        return self.channel.name

    @property
    def shape(self) -> Tuple[int, ...]:
        return (self._layout.total,) + self.channel.shape

    @property
    def dtype(self) -> np.dtype:
        return self.channel.dtype

    @property
    def ndim(self):
        return len(self.shape)

    def __len__(self):
        return self._layout.total

    def __repr__(self):
        return f"<gbn channel {self.name!r} of {self.file.path!r}: {self.shape} {self.dtype}>"

    def _read(self, rows):
        return _rows.read_samples(self.file._open_reader(), self._layout, self.channel, rows)

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        if any(k is Ellipsis or k is None for k in key):
            return np.asarray(self)[key]
        if len(key) > self.ndim:
            raise IndexError(f"{len(key)} indices for {self.ndim} axes")
        return _rows.outer(self._read, key, self._layout.total)

    def __array__(self, dtype=None, copy=None) -> np.ndarray:
        out = self._read(np.arange(self._layout.total, dtype=np.int64))
        return out if dtype is None else out.astype(dtype, copy=False)


def _either(channels, columns):
    if columns is not None:
        if channels is not None:
            raise TypeError("give channels= or columns=, not both")
        return columns
    return channels


def _as_int(v, what):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
        raise TypeError(f"a {what} is an integer, not {type(v).__name__}")
    return int(v)


def open(path: PathArg, storage_options: Optional[dict] = None) -> File:
    """Opens a GBN file for reading: a gbn.File. A URL (``https://``, ``s3://``, any fsspec
    protocol) is read by ranges; `storage_options` go to its fsspec filesystem."""
    return File(path, storage_options)
