"""Dask collections over many GBN files, one partition (or chunk) per line.

``read_dataframe(paths)`` gives the rows ``gbn.read`` gives for each file,
one after the other in file and line order, under one global index
(0, 1, 2, ... over all files, so the divisions are known from the scan).

Files whose channel tables differ are read as the union of their columns,
in the order they first appear: a channel a file lacks is NaN in that
file's rows, and an integer channel that some file lacks is read as
float64 so NaN can stand in it. A channel whose type or shape (samples per
fid, array width) differs between two files raises ValueError naming both
files: values are never converted behind the caller's back.

Every task opens its file itself: a partition is described by the file's
path, the line and the byte position of its header, so any worker that
sees the file can read it, and reads that line's bytes alone.

Workers that ``distributed`` starts get ``MALLOC_TRIM_THRESHOLD_=65536``,
which also pins glibc's mmap threshold, so every array of a line is mapped
and faulted in afresh. Starting workers with ``MALLOC_TRIM_THRESHOLD_=67108864``
and ``MALLOC_MMAP_THRESHOLD_=33554432`` in their environment let one worker
read and aggregate lines about twice as fast in python/bench/dask_bench.py.
"""

import collections
import importlib
import threading

import numpy as np
import pandas as pd

from ._names import KEY_COLUMNS
from .scan import GbnError

# the module, not the function that `gbn.scan` may name
_scan = importlib.import_module(__package__ + ".scan")

__all__ = ["read_dataframe", "read_array", "LineReader", "Part"]

KEY_DTYPE = np.dtype("int32")

Part = collections.namedtuple("Part", "path line line_type flight date position first_row rows")
Part.__doc__ = "One partition: a line of a file, where its header stands, and where its rows fall in the whole."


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

    def __init__(self, column_dtypes, column_channel, columns):
        self._dtypes = column_dtypes
        self._channel = column_channel
        self._columns = list(columns)

    @property
    def columns(self):
        return list(self._columns)

    def __dask_tokenize__(self):
        return (type(self).__name__, self._columns, sorted((k, str(v)) for k, v in self._dtypes.items()))

    def project_columns(self, columns):
        columns = list(columns)
        if columns == self._columns:
            return self
        return LineReader(self._dtypes, self._channel, columns)

    def __call__(self, part, columns=None):
        columns = self._columns if columns is None else list(columns)
        try:
            return self._read(part, columns)
        except GbnError:
            raise
        except OSError as exc:
            raise GbnError(f"cannot read line {_line_name(part)}: {exc}", path=part.path,
                           position=part.position) from exc

    def _read(self, part, columns):
        ix, line = _scan.line_at(part.path, part.position, part.line, part.line_type)
        if line.rows != part.rows:
            raise GbnError(f"line {_line_name(part)} has {line.rows} rows, not the {part.rows} the scan found: "
                           "the file changed", code=_scan.BAD_FORMAT, path=part.path, position=part.position)
        rows = line.rows
        by_name = {c.name: c for c in ix.channels}
        keys = {"line": part.line, "line_type": part.line_type, "flight": part.flight, "date": part.date}

        # One block per dtype, as pandas keeps them; a channel of one value per fid is read
        # straight into its row of the block, an array channel is read a piece at a time and spread.
        positions = {}
        for i, col in enumerate(columns):
            positions.setdefault(self._dtypes[col], []).append(i)
        blocks = {dt: np.empty((len(at), rows), dtype=dt) for dt, at in positions.items()}
        row_of = {}
        for dt, at in positions.items():
            for r, i in enumerate(at):
                row_of[columns[i]] = (blocks[dt], r)
        direct, spread = {}, {}
        for col in columns:
            block, r = row_of[col]
            if col in keys:
                block[r] = keys[col]
            elif col == "fid":
                block[r] = np.arange(line.start_fid, line.start_fid + rows, dtype=block.dtype)
            else:
                name, k = self._channel[col]
                c = by_name.get(name)
                if c is None:
                    block[r] = np.nan
                elif c.values == 1 and c.dtype == block.dtype:
                    direct[name] = block[r]
                else:
                    spread.setdefault(name, []).append((k, block, r))
        if direct:
            ix.read_into(line, [by_name[n] for n in direct], 0, list(direct.values()))
        for name, targets in spread.items():
            _spread_channel(ix, line, by_name[name], targets)
        index = pd.RangeIndex(part.first_row, part.first_row + rows)
        return _frame_of_blocks(blocks, positions, columns, index)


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


def _spread_channel(ix, line, channel, targets):
    # A few thousand rows at a time, read and moved into their columns while they are in the cache.
    runs = _runs(targets)
    row_bytes = channel.values * channel.dtype.itemsize
    step = max(1, min(line.rows, _PIECE_BYTES // row_bytes))
    buf = _scratch(step * channel.values, channel.dtype)
    for a in range(0, line.rows, step):
        b = min(line.rows, a + step)
        flat = buf[:(b - a) * channel.values].reshape((b - a,) + channel.shape)
        ix.read_into(line, [channel], a, [flat])
        flat = flat.reshape(b - a, channel.values)
        for k, block, r, m in runs:
            block[r:r + m, a:b] = flat[:, k:k + m].T


def _line_name(part):
    return str(part.line) if part.line_type == 0 else f"{part.line}:{part.line_type}"


def _line_matcher(lines):
    if lines is None:
        return lambda ln: True
    if isinstance(lines, (int, np.integer, tuple)):
        lines = [lines]
    numbers, keys = set(), set()
    for item in lines:
        if isinstance(item, tuple):
            keys.add((int(item[0]), int(item[1])))
        else:
            numbers.add(int(item))
    return lambda ln: ln.number in numbers or ln.key in keys


def _indexes(paths, client):
    indexes = _scan.index_files(paths, client)
    failed = [ix for ix in indexes if isinstance(ix, _scan._Failed)]
    if failed:
        more = f" (and {len(failed) - 1} more files)" if len(failed) > 1 else ""
        raise GbnError(failed[0].error + more, code=failed[0].code, path=failed[0].path)
    return indexes


def _parts(indexes, lines):
    match = _line_matcher(lines)
    parts, row = [], 0
    for ix in indexes:
        for ln in ix.lines:
            if ln.rows > 0 and match(ln):
                parts.append(Part(ix.path, ln.number, ln.line_type, ln.flight, ln.date, ln.position, row, ln.rows))
                row += ln.rows
    if not parts:
        raise ValueError(f"no line with rows matches lines={lines!r}")
    return parts


def read_dataframe(paths, columns=None, lines=None, client=None):
    """A dask DataFrame of many GBN files, one partition per (file, line).

    `paths` is a list or a glob pattern; `columns` picks columns (key
    columns, channel names, or NAME[k]) and only their channels' bytes are
    read, as they are for ``ddf[[...]]`` later; `lines` picks lines by number
    or (number, line_type) in every file. The files are scanned first (on
    `client`, or the default Dask client, one task per file); a file that
    cannot be read raises GbnError naming it.
    """
    import dask.dataframe as dd
    from dask.base import tokenize

    indexes = _indexes(paths, client)
    schema = _Schema(indexes)
    selected = schema.select(columns)
    parts = _parts(indexes, lines)
    divisions = [p.first_row for p in parts] + [parts[-1].first_row + parts[-1].rows - 1]
    reader = LineReader(schema.column_dtypes, schema.column_channel, selected)
    # a rewritten file gets new keys, never the values persisted from the old one
    token = tokenize(reader, [tuple(p) for p in parts], _identities(indexes))
    return dd.from_map(reader, parts, meta=schema.meta(selected), divisions=divisions, label="read-gbn",
                       token=token, enforce_metadata=False)


def _identities(indexes):
    return [(ix.path,) + tuple(ix.identity) for ix in indexes]


def _read_chunk(part, channel):
    ix, line = _scan.line_at(part.path, part.position, part.line, part.line_type)
    return ix.read(line, [channel])[channel]


def read_array(paths, channel, lines=None, client=None):
    """A dask array of one channel over many files, one chunk per line.

    Its shape is (rows,) plus the channel's per-fid shape ((hits,),
    (width,) or (hits, width)); every file must hold the channel with the
    same type and shape.
    """
    import dask.array as da
    from dask.base import tokenize

    indexes = _indexes(paths, client)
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
    parts = _parts(indexes, lines)
    name = "read-gbn-array-" + tokenize([tuple(p) for p in parts], channel, _identities(indexes))
    tail = (0,) * len(shape)
    graph = {(name, i) + tail: (_read_chunk, p, channel) for i, p in enumerate(parts)}
    chunks = (tuple(p.rows for p in parts),) + tuple((n,) for n in shape)
    return da.Array(graph, name, chunks, dtype=dtype)
