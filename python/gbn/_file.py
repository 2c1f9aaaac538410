"""gbn.File: a GBN file opened for reading, line by line."""

import collections
import os

import numpy as np
import pandas as pd

from . import _gbn, _remote
from ._errors import check_readable
from ._channel import TABLE_COLUMNS, Channel
from ._paths import as_path, os_bytes
from ._names import KEY_COLUMNS, column_names, warn_renamed

LineInfo = collections.namedtuple("LineInfo", "line line_type flight date start_fid end_fid rows line_date")
LineInfo.__doc__ = "A line: ``date`` is its flight's (as every reader gives it), ``line_date`` its header's own."
FlightInfo = collections.namedtuple("FlightInfo", "flight date start_fid end_fid")


class File:
    """A GBN file opened for reading.

    Opening reads the header, the channel table and the line index only;
    values are read when asked for, one line at a time. Use it as a context
    manager, or call close().
    """

    def __init__(self, path, storage_options=None):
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
        listed = self._reader.lines()
        self._lines = [LineInfo(t[0], t[1], t[2], t[7], t[4], t[5], t[6], t[3]) for t in listed]
        self._by_number = {}
        for i, ln in enumerate(self._lines):
            self._by_number.setdefault(ln.line, []).append(i)
        self._flights = [FlightInfo(*t) for t in self._reader.flights()]
        h = self._reader.header()
        self.header = {k: v.decode("gbk", errors="replace").strip() for k, v in h.items()}

    # -- life cycle

    def close(self):
        """Closes the file. Arrays already read stay valid."""
        reader, self._reader = self._reader, None
        if reader is not None:
            reader.close()

    @property
    def closed(self):
        return self._reader is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __copy__(self):
        # a copy reads on its own, so closing one leaves the other open
        return File(self.path)

    def __deepcopy__(self, memo):
        return self.__copy__()

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self._channels)} channels, {len(self._lines)} lines"
        return f"<gbn.File {self.path!r}: {state}>"

    def _open_reader(self):
        if self._reader is None:
            raise ValueError(f"{self.path}: the GBN file is closed")
        return self._reader

    # -- what the file holds

    @property
    def channels(self):
        """One row per channel, in file order."""
        table = {k: [getattr(c, k) for c in self._channels] for k in TABLE_COLUMNS}
        for k in ("hits", "width", "class_code", "show_width", "show_decimals"):
            table[k] = np.array(table[k], dtype=np.int64)
        return pd.DataFrame(table, columns=list(TABLE_COLUMNS))

    @property
    def lines(self):
        """One row per line, in file order; ``date`` is the flight's, ``line_date`` the line header's own."""
        return pd.DataFrame(self._lines, columns=list(LineInfo._fields)).astype("int64")

    @property
    def flights(self):
        """One row per flight."""
        return pd.DataFrame(self._flights, columns=list(FlightInfo._fields)).astype("int64")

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

    def _line_index(self, line):
        if isinstance(line, tuple):
            if len(line) != 2:
                raise TypeError("a line is its number or (number, line_type)")
            number, line_type = (_as_int(v, "line") for v in line)
            found = [i for i in self._by_number.get(number, ()) if self._lines[i].line_type == line_type]
        else:
            number = _as_int(line, "line")
            found = self._by_number.get(number, [])
        if not found:
            raise KeyError(f"{self.path}: no line {line!r}")
        if len(found) > 1:
            types = sorted({self._lines[i].line_type for i in found})
            raise ValueError(
                f"{self.path}: line {number} appears {len(found)} times (line types {types}); "
                f"give (number, line_type)"
            )
        return found[0]

    def _line_indices(self, lines):
        if lines is None:
            return list(range(len(self._lines)))
        if isinstance(lines, (int, np.integer, tuple)):
            lines = [lines]
        return [self._line_index(ln) for ln in lines]

    # -- values

    def read(self, line, channels=None, fids=None):
        """Values of one line: a dict of channel name -> numpy array.

        ``line`` is a line number, or (number, line_type) where a number
        repeats. ``fids`` = (first, last) reads only those fids of the line.
        Each array is shaped (rows,), (rows, hits), (rows, width) or
        (rows, hits, width) and holds the channel's own dtype.
        """
        reader = self._open_reader()
        chosen = self._choose_channels(channels)
        index = self._line_index(line)
        first, last = self._fid_range(index, fids)
        return self._read_line(reader, index, chosen, first, last)

    def _fid_range(self, index, fids):
        ln = self._lines[index]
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

    def iter_lines(self, channels=None):
        """Yields (line, arrays) for every line in file order; each line's
        arrays are new, never a buffer reused under the caller."""
        reader = self._open_reader()
        chosen = self._choose_channels(channels)
        for index, ln in enumerate(self._lines):
            reader = self._open_reader()
            yield ln, self._read_line(reader, index, chosen, ln.start_fid, ln.end_fid)

    def to_pandas(self, channels=None, lines=None):
        """One row per fid: line, line_type, flight, date, fid, then each
        channel's columns (NAME, or NAME[k] for several values per fid), the
        columns of `gbn dump`. ``date`` is the flight's, as the host keeps it."""
        reader = self._open_reader()
        chosen = self._choose_channels(channels)
        indices = self._line_indices(lines)
        rows = [self._lines[i].rows for i in indices]
        total = int(sum(rows))
        # each line is read straight into its rows of the final columns, by
        # several threads, whose writes fault the columns' pages in
        outs = [_gbn.empty(total * c.values, c.dtype, populate=False).reshape(total, c.values) for c in chosen]
        starts = np.concatenate([[0], np.cumsum(rows[:-1], dtype=np.int64)]) if rows else []
        reader.read_table(indices, [int(s) for s in starts], [c.index for c in chosen], outs)
        counts = np.array(rows, dtype=np.int64)
        chosen_lines = [self._lines[i] for i in indices]
        per_line = np.array([(ln.line, ln.line_type, ln.flight, ln.date, ln.start_fid) for ln in chosen_lines],
                            dtype=np.int64).reshape(-1, 5)
        keys = [_gbn.empty(total, np.int32) for _ in KEY_COLUMNS]
        for k in range(4):
            keys[k][:] = np.repeat(per_line[:, k], counts)
        # fid = start fid of the row's line + the row's place in it
        first_rows = np.cumsum(counts) - counts
        keys[4][:] = np.arange(total, dtype=np.int64) + np.repeat(per_line[:, 4] - first_rows, counts)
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
        return df


def _as_int(v, what):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
        raise TypeError(f"a {what} is an integer, not {type(v).__name__}")
    return int(v)


def open(path, storage_options=None):
    """Opens a GBN file for reading: a gbn.File. A URL (``https://``, ``s3://``, any fsspec
    protocol) is read by ranges; `storage_options` go to its fsspec filesystem."""
    return File(path, storage_options)
