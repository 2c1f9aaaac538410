"""Dask collections over many GBN files, a partition (or chunk) per run of lines.

``read_dataframe(paths)`` gives the rows ``gbn.read`` gives for each file,
one after the other in file and line order, under one global index
(0, 1, 2, ... over all files, so the divisions are known from the scan).
A partition is consecutive lines of one file of about ``blocksize`` bytes
(128 MiB by default), so a file of many small lines makes a few tasks, not
one per line.

Files whose channel tables differ are read as the union of their columns,
in the order they first appear: a channel a file lacks is NaN in that
file's rows, and an integer channel that some file lacks is read as
float64 so NaN can stand in it. A channel whose type or shape (samples per
fid, array width) differs between two files raises ValueError naming both
files: values are never converted behind the caller's back.

Every task opens its file itself: a partition carries the file's path and
identity (size, mtime ns, inode; for a URL, size and ETag) and its lines'
index entries, so any worker that sees the file can read it: the core
reads the file's head and adopts those entries instead of walking the
file, reads those lines' bytes alone, and refuses a file that is no longer
the one scanned. The identities are in the keys: a rewritten file never
gets the values persisted from the old.

A task reads on its own thread (the core's reader starts none): the
scheduler already runs a task per worker thread.

Workers that ``distributed`` starts get ``MALLOC_TRIM_THRESHOLD_=65536``,
which also pins glibc's mmap threshold, so every large temporary is mapped
and faulted in afresh: a partition's blocks are the package's own memory
and its key columns are written in place, so reading makes none; what the
caller computes on the frames still pays it.
"""

import collections
import importlib
import os
import threading

import numpy as np
import pandas as pd

from . import _gbn, _remote
from ._channel import Channel
from ._names import KEY_COLUMNS
from .scan import GbnError

# the module, not the function that `gbn.scan` may name
_scan = importlib.import_module(__package__ + ".scan")

__all__ = ["read_dataframe", "read_array", "LineReader", "Part"]

KEY_DTYPE = np.dtype("int32")

Part = collections.namedtuple("Part", "path identity first_row rows lines")
Part.__doc__ = """One partition: consecutive lines of one file.

`identity` is the file's (size, mtime ns, inode) when it was scanned, or
(size, ETag, 0) for a URL; `lines` an int64 array of one row per line, the
LINE_FIELDS of its index entry, which the core adopts as the file's index.
"""

# index in the file, header position, rows, start fid, number, line type, flight, (flight's) date
LINE_FIELDS = ("index", "position", "rows", "start_fid", "number", "line_type", "flight", "date")


class _Schema:
    """The union of the files' channels: name -> (dtype in the frame, per-fid shape, column names)."""

    def __init__(self, indexes):
        self.channels = {}
        first_seen = {}
        everywhere = {}
        for ix in indexes:
            for c in ix.channels:
                known = self.channels.get(c.name)
                if known is None:
                    self.channels[c.name] = (c.dtype, c.shape, c.columns())
                    first_seen[c.name] = ix.path
                    everywhere[c.name] = 0
                elif (known[0], known[1]) != (c.dtype, c.shape):
                    raise ValueError(
                        f"channel {c.name} is {_kind(known[0], known[1])} in {first_seen[c.name]} "
                        f"but {_kind(c.dtype, c.shape)} in {ix.path}")
                everywhere[c.name] += 1
        for name, count in everywhere.items():
            dtype, shape, cols = self.channels[name]
            if count < len(indexes) and dtype.kind in "iu":
                self.channels[name] = (np.dtype("float64"), shape, cols)
        self.column_dtypes = {k: KEY_DTYPE for k in KEY_COLUMNS}
        self.column_channel = {}
        for name, (dtype, _shape, cols) in self.channels.items():
            for k, col in enumerate(cols):
                self.column_dtypes[col] = np.dtype(dtype).newbyteorder("=")
                self.column_channel[col] = (name, k)

    def select(self, columns):
        """Column names for `columns`: key columns, channel names (all their columns) or NAME[k]."""
        if columns is None:
            return list(self.column_dtypes)
        if isinstance(columns, str):
            columns = [columns]
        out = []
        for name in columns:
            if name in self.channels:
                out += self.channels[name][2]
            elif name in self.column_dtypes:
                out.append(name)
            else:
                raise KeyError(f"no column or channel {name!r} in these files")
        return out

    def select_channels(self, channels):
        """Column names for `channels` as ``gbn.read`` gives them: the key columns, then each channel's."""
        if isinstance(channels, str):
            channels = [channels]
        out = list(KEY_COLUMNS)
        seen = set()
        for name in channels:
            if not isinstance(name, str):
                raise TypeError(f"a channel is named by a str, not {type(name).__name__}")
            if name not in self.channels:
                raise KeyError(f"no channel {name!r} in these files")
            if name in seen:
                raise ValueError(f"channel {name!r} is asked for twice")
            seen.add(name)
            out += self.channels[name][2]
        return out

    def meta(self, columns):
        return pd.DataFrame({c: np.empty(0, dtype=self.column_dtypes[c]) for c in columns})


def _kind(dtype, shape):
    return f"{np.dtype(dtype).name}" + (f" of shape {shape} per fid" if shape else "")


class LineReader:
    """Reads one partition (a Part) into a DataFrame of the chosen columns.

    Follows the column projection protocol of dask's ``from_map``
    (``columns`` and ``project_columns``) and also takes ``columns=`` as a
    keyword, as later dask versions pass it.
    """

    def __init__(self, column_dtypes, column_channel, columns, storage_options=None):
        self._dtypes = column_dtypes
        self._channel = column_channel
        self._columns = list(columns)
        self._storage_options = storage_options

    @property
    def columns(self):
        return list(self._columns)

    def __dask_tokenize__(self):
        return (type(self).__name__, self._columns, sorted((k, str(v)) for k, v in self._dtypes.items()))

    def project_columns(self, columns):
        columns = list(columns)
        if columns == self._columns:
            return self
        return LineReader(self._dtypes, self._channel, columns, self._storage_options)

    def __call__(self, part, columns=None):
        columns = self._columns if columns is None else list(columns)
        try:
            return self._read(part, columns)
        except GbnError:
            raise
        except OSError as exc:
            raise GbnError(f"cannot read line {_line_name(part)}: {exc}", path=part.path) from exc

    def _read(self, part, columns):
        opened, channels, lines, in_reader = _opened(part, self._storage_options)
        reader = opened.reader
        rows = int(part.rows)
        counts = lines[:, 2]
        by_name = {c.name: c for c in channels}
        keys = {"line": 4, "line_type": 5, "flight": 6, "date": 7}

        # One block per dtype, as pandas keeps them; channels of one value per fid are read
        # straight into their rows of the blocks, array channels a piece at a time and spread.
        positions = {}
        for i, col in enumerate(columns):
            positions.setdefault(self._dtypes[col], []).append(i)
        blocks = {dt: _new_block(len(at), rows, dt) for dt, at in positions.items()}
        row_of = {}
        for dt, at in positions.items():
            for r, i in enumerate(at):
                row_of[columns[i]] = (blocks[dt], r)
        firsts = np.cumsum(counts) - counts
        pieces = _pieces(counts)
        direct, spread = {}, {}
        for col in columns:
            block, r = row_of[col]
            if col in keys:
                _fill_runs(block[r], lines[:, keys[col]], firsts, counts, pieces)
            elif col == "fid":
                _fill_fids(block[r], lines[:, 3], firsts, counts, pieces)
            else:
                name, k = self._channel[col]
                c = by_name.get(name)
                if c is None:
                    block[r] = np.nan
                elif c.values == 1 and c.dtype == block.dtype:
                    direct[name] = block[r]
                else:
                    spread.setdefault(name, []).append((k, block, r))
        ahead = _read_ahead(channels, set(direct) | set(spread), rows, len(lines))
        if direct:
            reader.read_table(in_reader, firsts, [by_name[n].index for n in direct],
                              list(direct.values()), threads=_TASK_THREADS, read_ahead=ahead)
        for name, targets in spread.items():
            _spread_lines(reader, in_reader, lines[:, 3], counts, firsts, by_name[name], _runs(targets), ahead)
        index = pd.RangeIndex(part.first_row, part.first_row + rows)
        return _frame_of_blocks(blocks, positions, columns, index)


def _new_block(n, m, dtype):
    # The package's own memory: a large block comes resident in one call (huge pages where the
    # kernel gives them), not a fault every 4 KiB, as it would under the MALLOC_TRIM_THRESHOLD_
    # that distributed sets for its workers, which maps every large array afresh.
    return _gbn.empty(n * m, dtype).reshape(n, m)


def _opened(part, storage_options=None):
    """(counted reader, channels, lines, the lines' indexes in the reader) of a partition's file.

    The file as this process already holds it open and indexed where its
    identity is the one scanned; else opened with the partition's lines as
    its index (the head is read, the lines are not walked). Refused when it
    is not the file scanned.
    """
    lines = np.asarray(part.lines, dtype=np.int64).reshape(-1, len(LINE_FIELDS))
    got = _scan.kept(part.path, part.identity)
    if got is not None and (len(lines) == 0 or 0 <= lines[:, 0].min() and lines[:, 0].max() < len(got[0].lines)):
        return got[1], got[0].channels, lines, lines[:, 0]
    if _remote.is_url(part.path):
        reader = _remote.open_reader(part.path, storage_options, adopt=lines[:, 1:8], identity=part.identity)[0]
        opened = _scan._Counted(part.path, reader)
        return opened, [Channel.from_reader(i, d) for i, d in enumerate(reader.channels())], lines, np.arange(len(lines))
    try:
        reader = _gbn.Reader(os.fsencode(part.path), adopt=lines[:, 1:8])
    except (OSError, ValueError) as exc:
        _refuse_if_changed(part, exc)
        raise
    opened = _scan._Counted(part.path, reader)
    if tuple(reader.identity()) != tuple(part.identity):
        _refuse_if_changed(part, None, changed=True)
    return opened, [Channel.from_reader(i, d) for i, d in enumerate(reader.channels())], lines, np.arange(len(lines))


def _refuse_if_changed(part, cause, changed=False):
    if not changed:
        try:
            st = os.stat(part.path)
            changed = (st.st_size, st.st_mtime_ns, st.st_ino) != tuple(part.identity)
        except OSError:
            changed = True
    if changed:
        raise GbnError("the file changed since it was scanned", code=_scan.BAD_FORMAT, path=part.path) from cause


# Key columns are written in place, a piece of the partition at a time: no temporary the size of a
# partition, each of which a worker of distributed (whose MALLOC_TRIM_THRESHOLD_ maps every large
# allocation afresh) would pay in page faults, and no Python step per line, which costs more than the
# read where lines are short.
_PIECE_ROWS = 8192  # a piece's temporaries of int64 stay under glibc's mmap threshold


def _pieces(counts, most=_PIECE_ROWS):
    """(first line, stop line, first row, stop row) of runs of consecutive lines of at most `most`
    rows together, or of one longer line."""
    ends = np.cumsum(counts)
    out, k = [], 0
    while k < len(counts):
        before = int(ends[k - 1]) if k else 0
        stop = max(k + 1, int(np.searchsorted(ends, before + most, side="right")))
        out.append((k, stop, before, int(ends[stop - 1])))
        k = stop
    return out


def _fill_runs(row, values, firsts, counts, pieces):
    for k, stop, a, b in pieces:
        row[a:b] = values[k] if stop == k + 1 else np.repeat(values[k:stop], counts[k:stop])


_counting = np.arange(0, dtype=np.int64)


def _fill_fids(row, starts, firsts, counts, pieces):
    global _counting
    longest = max((b - a for _k, _s, a, b in pieces), default=0)
    if len(_counting) < longest:
        _counting = np.arange(longest, dtype=np.int64)
    for k, stop, a, b in pieces:
        if stop == k + 1:
            np.add(_counting[:b - a], starts[k], out=row[a:b], casting="unsafe")
        else:
            # row a + i of the piece is fid start + (a + i - first) of its line
            np.add(_counting[:b - a], np.repeat(starts[k:stop] - (firsts[k:stop] - a), counts[k:stop]), out=row[a:b],
                   casting="unsafe")


def _read_ahead(channels, chosen, rows, lines):
    """Whether loads go through the core's 64 KiB window: for small lines of which most is asked for,
    a few reads a window instead of two a block; otherwise each block's bytes exactly."""
    fid_bytes = sum(c.dtype.itemsize * c.values for c in channels)
    by_name = {c.name: c for c in channels}
    wanted = sum(by_name[n].dtype.itemsize * by_name[n].values for n in chosen)
    return rows * fid_bytes <= lines * _WINDOW and 2 * wanted >= fid_bytes


_WINDOW = 64 << 10
# A task reads with its own thread alone: the scheduler runs as many tasks as the worker has
# threads, and the core's table threads on top of those oversubscribe the machine's cores.
_TASK_THREADS = 1
_PIECE_BYTES = 256 << 10
_scratch_local = threading.local()
_SCRATCH_KEPT = 64 << 20


def _scratch(count, dtype):
    """A per-thread buffer for values on their way into blocks: fresh memory costs page faults."""
    need = count * dtype.itemsize
    buf = getattr(_scratch_local, "buf", None)
    if buf is None or buf.size < need:
        buf = np.empty(need, dtype=np.uint8)
        if need <= _SCRATCH_KEPT:
            _scratch_local.buf = buf
    return buf[:need].view(dtype)


def _frame_of_blocks(blocks, positions, columns, index):
    """A DataFrame holding `blocks` as they are (no consolidating copy)."""
    try:
        from pandas.core.internals import BlockManager
        from pandas.core.internals.api import make_block

        mgr = BlockManager(tuple(make_block(blocks[dt], placement=positions[dt]) for dt in blocks),
                           [pd.Index(columns), index])
        return pd.DataFrame._from_mgr(mgr, mgr.axes) if hasattr(pd.DataFrame, "_from_mgr") else pd.DataFrame(mgr)
    except (ImportError, TypeError, ValueError, AttributeError):
        data = {}
        for dt, at in positions.items():
            for r, i in enumerate(at):
                data[columns[i]] = blocks[dt][r]
        return pd.DataFrame(data, index=index, columns=columns)


def _runs(targets):
    """(k, block, r, m): columns k..k+m that land in rows r..r+m of one block."""
    targets = sorted(targets, key=lambda t: (id(t[1]), t[2]))
    runs, i = [], 0
    while i < len(targets):
        k, block, r = targets[i]
        m = 1
        while (i + m < len(targets) and targets[i + m][1] is block and targets[i + m][2] == r + m
               and targets[i + m][0] == k + m):
            m += 1
        runs.append((k, block, r, m))
        i += m
    return runs


def _spread_lines(reader, in_reader, starts, counts, firsts, channel, runs, ahead):
    """An array channel of the partition's lines into its columns: small lines read together by one
    table read into a piece of scratch, a large line a piece at a time."""
    row_bytes = channel.values * channel.dtype.itemsize
    room = max(1, _PIECE_BYTES // row_bytes)
    for k, stop, a, b in _pieces(counts, room):
        if stop == k + 1 and b - a >= room:
            _spread_channel(reader, int(in_reader[k]), int(starts[k]), int(counts[k]), channel, runs, a)
            continue
        rows = b - a
        buf = _scratch(rows * channel.values, channel.dtype).reshape(rows, channel.values)
        reader.read_table(in_reader[k:stop], firsts[k:stop] - a, [channel.index], [buf], threads=1, read_ahead=ahead)
        for kk, block, r, m in runs:
            block[r:r + m, a:b] = buf[:, kk:kk + m].T


def _spread_channel(reader, k, start_fid, rows, channel, runs, at):
    # A few thousand rows at a time, read and moved into their columns while they are in the cache.
    row_bytes = channel.values * channel.dtype.itemsize
    step = max(1, min(rows, _PIECE_BYTES // row_bytes))
    buf = _scratch(step * channel.values, channel.dtype)
    for a in range(0, rows, step):
        b = min(rows, a + step)
        flat = buf[:(b - a) * channel.values]
        reader.read_into(k, [channel.index], start_fid + a, start_fid + b - 1, [flat], read_ahead=False)
        flat = flat.reshape(b - a, channel.values)
        for kk, block, r, m in runs:
            block[r:r + m, at + a:at + b] = flat[:, kk:kk + m].T


def _line_name(part):
    lines = np.asarray(part.lines).reshape(-1, len(LINE_FIELDS))
    names = [str(n) if t == 0 else f"{n}:{t}" for n, t in lines[:, 4:6].tolist()]
    return names[0] if len(names) == 1 else f"{names[0]} to {names[-1]}"


def _line_matcher(lines):
    """chosen(numbers, line_types) -> bool array, for `lines` given as numbers or (number, line_type)."""
    if lines is None:
        return lambda numbers, types: np.ones(len(numbers), dtype=bool)
    if isinstance(lines, (int, np.integer, tuple)):
        lines = [lines]
    numbers, keys = set(), set()
    for item in lines:
        if isinstance(item, tuple):
            keys.add((int(item[0]), int(item[1])))
        else:
            numbers.add(int(item))
    wanted = np.array(sorted(numbers), dtype=np.int64)
    key_numbers = np.array(sorted(k[0] for k in keys), dtype=np.int64)

    def chosen(n, t):
        out = np.isin(n, wanted)
        for i in np.flatnonzero(np.isin(n, key_numbers) & ~out):
            out[i] = (int(n[i]), int(t[i])) in keys
        return out
    return chosen


def _line_table(ix):
    """One row of LINE_FIELDS per line of an index, as int64."""
    lines = ix.lines
    if hasattr(lines, "column"):
        cols = [lines.column(name) for name in ("position", "rows", "start_fid", "number", "line_type", "flight", "date")]
        return np.column_stack([np.arange(len(lines), dtype=np.int64)] + [np.asarray(c, dtype=np.int64) for c in cols])
    return np.array([(ln.index, ln.position, ln.rows, ln.start_fid, ln.number, ln.line_type, ln.flight, ln.date)
                     for ln in lines], dtype=np.int64).reshape(-1, len(LINE_FIELDS))


def _indexes(paths, client, storage_options=None):
    indexes = _scan.index_files(paths, client, storage_options)
    failed = [ix for ix in indexes if isinstance(ix, _scan._Failed)]
    if failed:
        more = f" (and {len(failed) - 1} more files)" if len(failed) > 1 else ""
        raise GbnError(failed[0].error + more, code=failed[0].code, path=failed[0].path)
    return indexes


def _blocksize(blocksize):
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes

        blocksize = parse_bytes(blocksize)
    if isinstance(blocksize, bool) or not isinstance(blocksize, (int, np.integer)) or blocksize <= 0:
        raise ValueError(f"blocksize is a positive number of bytes or a size such as '128MiB', not {blocksize!r}")
    return int(blocksize)


def _stored_fid_bytes(ix):
    return sum(c.dtype.itemsize * c.values for c in ix.channels)


def _parts(indexes, lines, blocksize, fid_bytes=_stored_fid_bytes):
    """Partitions of consecutive chosen lines of one file, each of about `blocksize` bytes of
    `fid_bytes(ix)` a fid (one line only where a line is larger; one line each when `blocksize` is None)."""
    chosen = _line_matcher(lines)
    limit = _blocksize(blocksize)
    parts, row = [], 0
    for ix in indexes:
        table = _line_table(ix)
        table = table[(table[:, 2] > 0) & chosen(table[:, 4], table[:, 5])]
        if not len(table):
            continue
        per_fid = max(1, fid_bytes(ix))
        # rows after each line: a run ends before the first line that would take it past the limit
        ends = np.cumsum(table[:, 2])
        room = None if limit is None else max(1, limit // per_fid)
        start = 0
        while start < len(table):
            before = ends[start - 1] if start else 0
            stop = start + 1 if room is None else max(start + 1, int(np.searchsorted(ends, before + room, side="right")))
            group = table[start:stop]
            rows = int(ends[stop - 1] - before)
            parts.append(Part(ix.path, tuple(ix.identity), row, rows, group))
            row += rows
            start = stop
    if not parts:
        raise ValueError(f"no line with rows matches lines={lines!r}")
    return parts


def read_dataframe(paths, columns=None, lines=None, client=None, blocksize="128MiB", storage_options=None, *,
                   channels=None):
    """A dask DataFrame of many GBN files, a partition per run of consecutive lines of a file.

    `paths` is a list or a glob pattern; `columns` picks exactly these
    columns, in this order (key columns, channel names, or NAME[k]), and
    `channels` picks channels, the key columns always coming first, as they
    do for ``gbn.read``; only the chosen channels' bytes are read, as they
    are for ``ddf[[...]]`` later. `lines` picks lines by number
    or (number, line_type) in every file. The files are scanned first (on
    `client`, or the default Dask client, a few files a task), except those
    this process has indexed before and finds unchanged (size, mtime and
    inode); a file that cannot be read raises GbnError naming it. A
    partition holds consecutive lines of one file of about `blocksize`
    bytes as stored (a number, or a size such as "128MiB"); a larger line
    is a partition of its own, and ``blocksize=None`` gives one partition
    per line. URLs (``https://``,
    ``s3://``, any fsspec protocol) are read by ranges, with `storage_options`.
    """
    import dask.dataframe as dd
    from dask.base import tokenize

    if channels is not None and columns is not None:
        raise TypeError("give channels= or columns=, not both")
    indexes = _indexes(paths, client, storage_options)
    schema = _Schema(indexes)
    selected = schema.select(columns) if channels is None else schema.select_channels(channels)
    parts = _parts(indexes, lines, blocksize)
    divisions = [p.first_row for p in parts] + [parts[-1].first_row + parts[-1].rows - 1]
    reader = LineReader(schema.column_dtypes, schema.column_channel, selected, storage_options)
    # a rewritten file gets new keys, never the values persisted from the old one
    token = tokenize(reader, parts, _identities(indexes))
    return dd.from_map(reader, parts, meta=schema.meta(selected), divisions=divisions, label="read-gbn",
                       token=token, enforce_metadata=False)


def _identities(indexes):
    return [(ix.path,) + tuple(ix.identity) for ix in indexes]


def _read_chunk(parts, channel, storage_options=None):
    """The channel's values of consecutive partitions (of one file or of files one after the other)."""
    rows = sum(int(p.rows) for p in parts)
    out = None
    at = 0
    for part in parts:
        opened, channels, lines, in_reader = _opened(part, storage_options)
        c = next((c for c in channels if c.name == channel), None)
        if c is None:
            raise GbnError(f"no channel {channel!r}: the file changed since it was scanned", path=part.path)
        if out is None:
            out = _new_block(rows, c.values, c.dtype)
            shape = c.shape
        counts = lines[:, 2]
        # each line straight into its rows of the chunk
        opened.reader.read_table(in_reader, np.cumsum(counts) - counts, [c.index],
                                 [out[at:at + int(part.rows)]], threads=_TASK_THREADS, read_ahead=False)
        at += int(part.rows)
    return out.reshape((rows,) + shape)


def _chunks(parts, per_fid, blocksize):
    """Consecutive partitions, across files, of about `blocksize` bytes together (one each for None)."""
    limit = _blocksize(blocksize)
    out, group, rows = [], [], 0
    for p in parts:
        if group and (limit is None or (rows + p.rows) * per_fid > limit):
            out.append(tuple(group))
            group, rows = [], 0
        group.append(p)
        rows += p.rows
    out.append(tuple(group))
    return out


def read_array(paths, channel, lines=None, client=None, blocksize="128MiB", storage_options=None):
    """A dask array of one channel over many files, a chunk per run of consecutive lines.

    Its shape is (rows,) plus the channel's per-fid shape ((hits,),
    (width,) or (hits, width)); every file must hold the channel with the
    same type and shape. A chunk holds about `blocksize` bytes of this
    channel, from consecutive lines of one file or of files one after the
    other; ``blocksize=None`` gives one chunk per line.
    """
    import dask.array as da
    from dask.base import tokenize
    from dask.blockwise import BlockwiseDepDict, blockwise
    from dask.highlevelgraph import HighLevelGraph

    indexes = _indexes(paths, client, storage_options)
    kinds = set()
    for ix in indexes:
        found = [c for c in ix.channels if c.name == channel]
        if not found:
            raise KeyError(f"{ix.path} has no channel {channel!r}")
        kinds.add((found[0].dtype, found[0].shape))
    if len(kinds) > 1:
        raise ValueError(f"channel {channel} differs in type or shape between the files: "
                         + ", ".join(_kind(*k) for k in sorted(kinds, key=str)))
    dtype, shape = kinds.pop()
    per_fid = dtype.itemsize * int(np.prod(shape, dtype=np.int64))
    chunks_of = _chunks(_parts(indexes, lines, blocksize, lambda ix: per_fid), per_fid, blocksize)
    name = "read-gbn-array-" + tokenize(chunks_of, channel, _identities(indexes))
    tail = (0,) * len(shape)
    # A blockwise layer, so that dask fuses each chunk's read with what is computed on it: one task a
    # chunk for read_array(...).sum(), not a read, a sum and the round trip between them.
    out_ind = tuple(range(1 + len(shape)))
    chunk_parts = BlockwiseDepDict({(i,) + tail: list(g) for i, g in enumerate(chunks_of)},
                                   numblocks=(len(chunks_of),) + (1,) * len(shape))
    layer = blockwise(_read_chunk, name, out_ind, chunk_parts, out_ind, channel, None, storage_options, None,
                      numblocks={})
    chunks = (tuple(sum(p.rows for p in g) for g in chunks_of),) + tuple((n,) for n in shape)
    return da.Array(HighLevelGraph.from_collections(name, layer), name, chunks, dtype=dtype)
