"""The inventory of many GBN files, and the reads of one line that Dask and
xarray tasks make.

Both go through the format core (``gbn._gbn.Reader``): opening a file reads
its header, channel table and line index, never values, and a line's values
are read by the core alone. A task that knows a path and a line's position
finds that line again in the file, opened once per process while the file is
unchanged, and reads that line alone, on any machine that sees the file.
"""

from __future__ import annotations

import collections
import collections.abc
import glob as _glob
import os
import threading
import weakref
from typing import Any, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import _gbn, _remote
from ._channel import Channel
from ._errors import GbnError, check_readable
from ._names import warn_renamed
from ._paths import PathArg, as_path, os_bytes

__all__ = ["scan", "index_file", "cached_index", "line_at", "read_stats", "reset_read_stats", "GbnError"]

BAD_FORMAT = 1000203

SCAN_COLUMNS = ["path", "line", "line_type", "flight", "date", "line_date", "start_fid", "end_fid", "rows", "position",
                "error"]


# -- bytes read, as the core counts them, so a test can prove what a projection skips

_stats_lock = threading.Lock()
_closed_bytes = 0
_open_readers = weakref.WeakSet()


class _Counted:
    """A core Reader whose bytes count towards `read_stats` after it closes too."""

    def __init__(self, path, reader=None):
        self.reader = _gbn.Reader(os_bytes(path)) if reader is None else reader
        self.base = 0
        with _stats_lock:
            _open_readers.add(self)

    def since_reset(self):
        try:
            return self.reader.bytes_read() - self.base
        except ValueError:  # closed
            return 0

    def __del__(self):
        global _closed_bytes
        try:
            done = self.since_reset()
            with _stats_lock:
                _closed_bytes += done
            self.reader.close()
        except Exception:  # interpreter shutdown
            pass


def read_stats():
    """Bytes this process has read from GBN files through this module since the last reset."""
    with _stats_lock:
        readers = list(_open_readers)
        done = _closed_bytes
    return {"bytes": done + sum(r.since_reset() for r in readers)}


def reset_read_stats():
    global _closed_bytes
    with _stats_lock:
        _closed_bytes = 0
        for r in list(_open_readers):
            try:
                r.base = r.reader.bytes_read()
            except ValueError:
                r.base = 0


# -- the index ------------------------------------------------------------


def _decode(raw):
    return raw.decode("gbk", errors="replace")


class Line:
    """One line of the index: its place in the file and where its header stands."""

    __slots__ = ("index", "number", "line_type", "flight", "date", "line_date", "start_fid", "end_fid", "rows",
                 "position")

    def __getstate__(self):
        return {k: getattr(self, k) for k in self.__slots__}

    def __setstate__(self, state):
        for k, v in state.items():
            setattr(self, k, v)

    @property
    def key(self):
        return (self.number, self.line_type)

    @property
    def name(self):
        return str(self.number) if self.line_type == 0 else f"{self.number}:{self.line_type}"


def _line(i, t):
    ln = Line()
    ln.index = i
    # rows carry their flight's date, as the host shows it; line_date is the line header's own
    ln.number, ln.line_type, ln.flight, ln.line_date, ln.start_fid, ln.end_fid, ln.rows, ln.date, ln.position = t[:9]
    return ln


# The columns of the reader's line tuples, in their order.
LINE_COLUMNS = ("number", "line_type", "flight", "line_date", "start_fid", "end_fid", "rows", "date", "position",
                "end")


class Lines(collections.abc.Sequence):
    """The lines of a file as one int64 table (a million lines are 80 MB,
    not a million objects); each item is a Line made when asked for."""

    def __init__(self, table):
        self._table = np.asarray(table, dtype=np.int64).reshape(-1, len(LINE_COLUMNS))

    @classmethod
    def of_reader(cls, reader):
        return cls(reader.lines())

    def __len__(self):
        return len(self._table)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        i = range(len(self))[i]
        return _line(i, self._table[i].tolist())

    def __iter__(self):
        # a piece of the table at a time, never a list of every line at once
        step = 4096
        for a in range(0, len(self._table), step):
            for i, t in enumerate(self._table[a:a + step].tolist(), start=a):
                yield _line(i, t)

    @property
    def nbytes(self):
        return self._table.nbytes

    def column(self, name):
        """One column of every line (a read-only view): number, line_type, flight, date, rows, position, ..."""
        out = self._table[:, LINE_COLUMNS.index(name)]
        out.flags.writeable = False
        return out


class FileIndex:
    """A file's header values, channel table and lines, and its size when indexed.

    It holds no open file (an inventory of thousands of files must not
    hold thousands open): reads go through the process's cache of open
    files, and refuse a file whose size or mtime changed since.
    """

    def __init__(self, path, size, mtime_ns, opened, inode=0):
        self.path, self.size, self.mtime_ns = path, size, mtime_ns
        self.inode = inode
        reader = opened.reader
        self.header = {k: _decode(v) for k, v in reader.header().items()}
        self.channels = [Channel.from_reader(i, d) for i, d in enumerate(reader.channels())]
        self.lines = Lines.of_reader(reader)
        self._at = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_at"] = None
        return state

    @property
    def identity(self):
        """What tells this file from a rewrite of it: (size, mtime ns, inode)."""
        return (self.size, self.mtime_ns, getattr(self, "inode", 0))

    def _reader(self):
        if _remote.is_url(self.path):
            ix, opened = _cached(self.path, getattr(self, "storage_options", None))
            if ix.identity != self.identity:
                raise GbnError("the file changed since it was indexed", code=BAD_FORMAT, path=self.path)
            return opened
        check_readable(self.path)
        st = os.stat(self.path)
        if (st.st_size, st.st_mtime_ns, st.st_ino) != self.identity:
            raise GbnError("the file changed since it was indexed", code=BAD_FORMAT, path=self.path)
        got = kept(self.path, self.identity)
        if got is not None:
            with _kept_lock:
                if self.path in _kept:
                    _kept.move_to_end(self.path)
            return got[1]
        # a process that never indexed the file (a worker given this index) opens it with these
        # lines as its index: the head is read, the lines are not walked again
        reader = _gbn.Reader(os_bytes(self.path), adopt=self.adopted())
        if tuple(reader.identity()) != self.identity:
            reader.close()
            raise GbnError("the file changed since it was indexed", code=BAD_FORMAT, path=self.path)
        opened = _Counted(self.path, reader)
        _keep(self.path, self, opened)
        return opened

    def adopted(self):
        """The lines as the core's reader adopts them: position, rows, start fid, number, line type,
        flight, date, an int64 row each."""
        return np.column_stack([self.lines.column(c) for c in
                                ("position", "rows", "start_fid", "number", "line_type", "flight", "date")])

    def line_at(self, position):
        """The Line whose header stands at `position`, or None."""
        if self._at is None:
            # (order, positions in order): a lookup is a search, not a dict entry per line
            positions = self.lines.column("position")
            order = np.argsort(positions, kind="stable")
            self._at = (order, positions[order])
        order, ordered = self._at
        k = int(np.searchsorted(ordered, position))
        if k == len(ordered) or ordered[k] != position:
            return None
        return self.lines[int(order[k])]

    def read(self, line, names=None, rows=None):
        """{channel name: array} of one line.

        `names` picks channels (all by default); `rows` an optional
        (first, stop) range of the line's rows, so a slice reads only its
        own bytes. Arrays are (rows,), (rows, hits), (rows, width) or
        (rows, hits, width), in the file's dtype.
        """
        wanted = self._chosen(names)
        first, stop = (0, line.rows) if rows is None else rows
        if stop <= first:
            return {c.name: np.empty((0,) + c.shape, dtype=c.dtype) for c in wanted}
        flats = self._reader().reader.read(line.index, [c.index for c in wanted], line.start_fid + first,
                                    line.start_fid + stop - 1, read_ahead=False)
        return {c.name: flat.reshape((stop - first,) + c.shape) for c, flat in zip(wanted, flats)}

    def read_into(self, line, channels, first, arrays):
        """Reads rows first, first + 1, ... of `channels` of a line into C-contiguous arrays of their dtypes."""
        if not channels:
            return
        rows = arrays[0].shape[0] if arrays[0].ndim else 0
        if rows == 0:
            return
        self._reader().reader.read_into(line.index, [c.index for c in channels], line.start_fid + first,
                                 line.start_fid + first + rows - 1, list(arrays), read_ahead=False)

    def _chosen(self, names):
        if names is None:
            return self.channels
        by_name = {c.name: c for c in self.channels}
        missing = [n for n in names if n not in by_name]
        if missing:
            raise GbnError(f"no channel {missing[0]!r}", path=self.path, channel=missing[0])
        return [by_name[n] for n in names]


def index_file(path: PathArg, storage_options: Optional[dict] = None) -> FileIndex:
    """The FileIndex of one file, freshly opened; raises GbnError (with the path) when it is not a GBN file one
    can read. A URL (``https://``, ``s3://``, any fsspec protocol) is read by ranges, with `storage_options`."""
    if _remote.is_url(path):
        ix = _index(path, storage_options)[0]
    else:
        path = as_path(path)
        check_readable(path)
        ix = _index(path)[0]
    warn_renamed(path, [(c.host_name, c.name) for c in ix.channels if c.name != c.host_name])
    return ix


def _index(path, storage_options=None):
    if _remote.is_url(path):
        reader, (size, version, _) = _remote.open_reader(path, storage_options)
        opened = _Counted(path, reader)
        ix = FileIndex(path, size, version, opened)
        ix.storage_options = storage_options
    else:
        st = os.stat(path)
        opened = _Counted(path)
        ix = FileIndex(path, st.st_size, st.st_mtime_ns, opened, st.st_ino)
    _keep(path, ix, opened)
    return ix, opened


# -- open files kept per process, so many tasks on one file index it once


def _handles_to_keep():
    # a cluster's tasks visit a survey's files in any order: keep as many open as the process may
    # spare handles, not a fixed few, so none is opened again for each of its partitions
    try:
        import resource

        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft == resource.RLIM_INFINITY:
            soft = 1 << 16
    except (ImportError, OSError, ValueError):
        soft = 1024
    return max(16, min(256, soft // 4))


_KEPT = _handles_to_keep()
# a URL kept holds up to 16 MiB of pieces of the file: those are bounded by memory, not handles
_KEPT_REMOTE = 16
# and a file of millions of lines holds its index twice (here and in the core): bounded by their bytes too
_KEPT_LINE_BYTES = 256 << 20


class _ByPath(collections.OrderedDict):
    """(FileIndex, opened file or None) by path, oldest first; it counts the URLs among them and the
    bytes of their indexes as entries come and go, so keeping one more file is not a walk over all of
    them. Entries leave by `del`, popitem and clear only: OrderedDict.pop would pass the counts by."""

    def __init__(self):
        super().__init__()
        self.urls = 0
        self.held = 0

    def _count(self, path, got, sign):
        self.urls += sign * _remote.is_url(path)
        self.held += sign * got[0].lines.nbytes

    def __setitem__(self, path, got):
        if path in self:
            self._count(path, super().__getitem__(path), -1)
        super().__setitem__(path, got)
        self._count(path, got, 1)

    def __delitem__(self, path):
        self._count(path, super().__getitem__(path), -1)
        super().__delitem__(path)

    def popitem(self, last=True):
        path, got = super().popitem(last)
        self._count(path, got, -1)
        return path, got

    def clear(self):
        super().clear()
        self.urls = self.held = 0


_kept = _ByPath()
_kept_lock = threading.Lock()


def _keep(path, ix, opened):
    with _kept_lock:
        # only the cache keeps the file open
        _kept[path] = (ix, opened)
        _kept.move_to_end(path)
        while _kept.urls > _KEPT_REMOTE:
            del _kept[next(p for p in _kept if _remote.is_url(p))]
        while len(_kept) - _kept.urls > _KEPT:
            del _kept[next(p for p in _kept if not _remote.is_url(p))]
        while _kept.held > _KEPT_LINE_BYTES and len(_kept) > 1:
            _kept.popitem(last=False)


def cached_index(path):
    """The FileIndex of a file as it now is, opened once per process while its size and mtime stay."""
    return _cached(as_path(path))[0]


def _cached(path, storage_options=None):
    if _remote.is_url(path):
        # a URL held here is read as it was indexed; its reads check each block they load
        with _kept_lock:
            got = _kept.get(path)
        return got if got is not None else _index(path, storage_options)
    check_readable(path)
    st = os.stat(path)
    with _kept_lock:
        got = _kept.get(path)
        if got is not None and got[0].identity == (st.st_size, st.st_mtime_ns, st.st_ino):
            _kept.move_to_end(path)
            return got
    return _index(path)


def kept(path, identity):
    """(FileIndex, counted reader) of a file this process holds open and indexed as it was at `identity`, or None."""
    with _kept_lock:
        got = _kept.get(path)
    return got if got is not None and tuple(got[0].identity) == tuple(identity) else None


def line_at(path, position, number, line_type):
    """(FileIndex, Line) of the line whose header stands at `position`, checked to be line (number, line_type)."""
    ix = cached_index(path)
    ln = ix.line_at(position)
    if ln is None or ln.key != (number, line_type):
        name = str(number) if line_type == 0 else f"{number}:{line_type}"
        raise GbnError(f"line {name} is not at byte {position}: the file changed since it was scanned",
                       code=BAD_FORMAT, path=ix.path, position=position, line=name)
    return ix, ln


# -- the inventory of many files ------------------------------------------


def expand_paths(paths, storage_options=None):
    """A list of paths from a list, one path, or a glob pattern (sorted); URLs as they are, or as a glob matches."""
    if _remote.is_url(paths):
        return _remote.expand(paths, storage_options)
    if isinstance(paths, (str, bytes, os.PathLike)):
        text = as_path(paths)
        if _glob.has_magic(text):
            found = sorted(_glob.glob(text))
            if not found:
                raise FileNotFoundError(f"no file matches {text!r}")
            return found
        return [text]
    out = [p if _remote.is_url(p) else as_path(p) for p in paths]
    if not out:
        raise ValueError("no paths given")
    return out


def _try_index(path, storage_options=None):
    try:
        return index_file(path, storage_options)
    except (OSError, ValueError) as exc:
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
    # From this thread's task context: get_worker() also finds an in-process
    # worker (Client(processes=False)) from the client's own thread.
    try:
        from distributed.worker import thread_state
    except ImportError:
        return False
    return hasattr(thread_state, "start_time") and hasattr(thread_state, "execution_state")


def index_files(paths, client=None, storage_options=None):
    """FileIndex (or a failure) of each path, in order; one task per file on a Dask cluster.

    A local file this process has seen indexed, unchanged since (by size, mtime and inode), is
    not indexed again."""
    paths = expand_paths(paths, storage_options)
    found = [None if _remote.is_url(p) else _recall(p) for p in paths]
    todo = [p for p, ix in zip(paths, found) if ix is None]
    if todo:
        done = iter(_index_all(todo, client, storage_options))
        found = [next(done) if ix is None else ix for ix in found]
        for ix in found:
            if isinstance(ix, FileIndex):
                _remember(ix)
    return found


def _index_all(paths, client, storage_options):
    if client is None and _in_task():
        from distributed import worker_client

        with worker_client() as c:
            return _on_cluster(c, paths, storage_options)
    if client is None:
        client = _current_client()
    if client is None:
        return [_try_index(p, storage_options) for p in paths]
    return _on_cluster(client, paths, storage_options)


# -- indexes seen, by file identity, so that a collection made again over the same files costs
# a stat of each, not a scan (and on a cluster its round trip)

_REMEMBERED_BYTES = 64 << 20  # of their tables of lines
_remembered = _ByPath()
_remembered_lock = threading.Lock()


def _remember(ix):
    if _remote.is_url(ix.path):
        return
    with _remembered_lock:
        _remembered[ix.path] = (ix, None)
        _remembered.move_to_end(ix.path)
        while _remembered.held > _REMEMBERED_BYTES and len(_remembered) > 1:
            _remembered.popitem(last=False)


def _forget():
    """Forgets the indexes remembered, so the next scan reads every file (for benchmarks)."""
    with _remembered_lock:
        _remembered.clear()


def index_seen(path, storage_options=None):
    """`index_file`, or the index this process made of the file before when it is unchanged since."""
    if not _remote.is_url(path):
        path = as_path(path)
        ix = _recall(path)
        if ix is not None:
            return ix
    ix = index_file(path, storage_options)
    _remember(ix)
    return ix


def _recall(path):
    with _remembered_lock:
        ix = _remembered.get(path, (None,))[0]
    if ix is None:
        return None
    try:
        st = os.stat(path)
    except OSError:
        return None
    return ix if ix.identity == (st.st_size, st.st_mtime_ns, st.st_ino) else None


def _try_index_all(paths, storage_options=None):
    return [_try_index(p, storage_options) for p in paths]


def _on_cluster(client, paths, storage_options):
    if getattr(client, "asynchronous", False):
        # on the client's own event loop (inside client.run, say) nothing may wait for the cluster
        return _try_index_all(paths, storage_options)
    # a few files a task, a few tasks a worker thread: a task costs the scheduler milliseconds, an index less
    try:
        threads = max(1, sum(client.nthreads().values()))
    except Exception:  # a client that cannot say
        threads = 1
    n = min(len(paths), 4 * threads)
    batches = [paths[k * len(paths) // n:(k + 1) * len(paths) // n] for k in range(n)]
    done = client.gather(client.map(_try_index_all, batches, storage_options=storage_options, pure=False))
    return [ix for batch in done for ix in batch]


def inventory_frame(indexes):
    # built column by column from each index's table of lines, not a row object per line
    by_column = {"line": "number", "line_type": "line_type", "flight": "flight", "date": "date",
                 "line_date": "line_date", "start_fid": "start_fid", "end_fid": "end_fid", "rows": "rows",
                 "position": "position"}
    parts = {name: [] for name in by_column}
    for ix in indexes:
        for name, col in by_column.items():
            parts[name].append(np.zeros(1, np.int64) if isinstance(ix, _Failed) else ix.lines.column(col))
    # a failed file is one row; the path and error columns repeat one object per file, not a list per line
    failed = np.array([isinstance(ix, _Failed) for ix in indexes], dtype=bool)
    counts = np.array([1 if isinstance(ix, _Failed) else len(ix.lines) for ix in indexes], dtype=np.int64)

    def per_file(values):
        out = np.empty(len(values), dtype=object)
        out[:] = values
        return np.repeat(out, counts)

    rows_failed = np.repeat(failed, counts)
    data = {"path": per_file([ix.path for ix in indexes])}
    for name in by_column:
        values = np.concatenate(parts[name]) if parts[name] else np.zeros(0, np.int64)
        kind = np.int64 if name in ("rows", "position") else np.int32
        # masked arrays made as they are, not coerced value by value; a mask of its own each
        data[name] = pd.arrays.IntegerArray(values.astype(kind), rows_failed.copy())
    data["error"] = per_file([ix.error if isinstance(ix, _Failed) else None for ix in indexes])
    # in order, not by columns=, which makes pandas copy every column through a Series of them
    return pd.DataFrame({k: data[k] for k in SCAN_COLUMNS}, copy=False)


def scan(paths: Union[PathArg, Sequence[PathArg]], client: Any = None, storage_options: Optional[dict] = None) -> pd.DataFrame:
    """The inventory of many GBN files from their line indexes, without reading values.

    One row per line: path, line, line_type, flight, date (the flight's),
    line_date (the line header's), start_fid, end_fid, rows, position (of
    the line header) and error (None). A file
    that cannot be read gives one row with its path and its error text, and
    the scan goes on. `paths` is a list or a glob pattern. With a Dask
    client (given, default, or the one a task runs under) the files are
    indexed on the cluster, a few a task. A local file this process has
    indexed before and finds unchanged (size, mtime and inode) is not read
    again.
    """
    return inventory_frame(index_files(paths, client, storage_options))


class _CallableModule(type(os)):
    """This module, callable as its own `scan` function, so that `gbn.scan` is both."""

    def __call__(self, paths, client=None):
        return scan(paths, client)

    def __reduce__(self):
        # pickled by name, as a plain module is
        return (_import_module, (self.__name__,))


from importlib import import_module as _import_module  # noqa: E402


import sys as _sys  # noqa: E402

_sys.modules[__name__].__class__ = _CallableModule
