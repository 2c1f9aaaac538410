"""Rows of a whole file, read on demand: which line each row falls in, and
reads of any set of rows into one buffer (many whole lines in one call,
parts of lines a range each, never the rows between rows far apart).
Shared by ``File[name]`` and the xarray backend."""

import numpy as np

from . import _gbn

# Rows between two wanted rows of one line that are read rather than
# skipped by a read of their own, in bytes.
_GAP_BYTES = 64 << 10
# Fewer whole lines than this are read exactly, one call each; more go in
# one call, which reads a window around small blocks.
_MANY_LINES = 32
# At most this many bytes of scratch for the spans of runs that skip rows, per call.
_SCRATCH_BYTES = 16 << 20


class Rows:
    """Where each line's rows fall among all the rows; ``lines`` have index, rows and start_fid."""

    def __init__(self, lines):
        if hasattr(lines, "column"):  # an index's table of lines: views of it, its lines in its order
            self.line_index = None
            self.sizes = lines.column("rows")
            self.start_fids = lines.column("start_fid")
        else:
            self.line_index = np.array([ln.index for ln in lines], dtype=np.int64)
            self.sizes = np.array([ln.rows for ln in lines], dtype=np.int64)
            self.start_fids = np.array([ln.start_fid for ln in lines], dtype=np.int64)
        self.starts = np.concatenate([[0], np.cumsum(self.sizes)])
        self.total = int(self.starts[-1])

    def reader_lines(self, lines):
        """The reader's indexes of these lines."""
        return lines if self.line_index is None else self.line_index[lines]

    def locate(self, rows):
        """(line, row in the line) of each of the sorted ``rows``."""
        line = np.searchsorted(self.starts, rows, side="right") - 1
        return line, rows - self.starts[line]


def rows_of(key0, total):
    """(sorted distinct rows to read, what turns them into the answer, squeeze) for a key along the rows."""
    if isinstance(key0, (int, np.integer)):
        i = int(key0) + (total if key0 < 0 else 0)
        if not 0 <= i < total:
            raise IndexError(f"row {int(key0)} is out of range for {total} rows")
        return np.array([i], dtype=np.int64), None, True
    if isinstance(key0, slice):
        start, stop, step = key0.indices(total)
        picked = np.arange(start, stop, step, dtype=np.int64)
        if step > 0:
            return picked, None, False
        return picked[::-1], slice(None, None, -1), False
    picked = np.asarray(key0)
    if picked.dtype == bool:
        if picked.shape != (total,):
            raise IndexError(f"a boolean index of {picked.shape} for {total} rows")
        return np.flatnonzero(picked), None, False
    if picked.dtype.kind not in "iu" or picked.ndim != 1:
        raise IndexError("rows are chosen by an int, a slice, or a 1-D array of ints or booleans")
    picked = picked.astype(np.int64)
    picked = np.where(picked < 0, picked + total, picked)
    if picked.size and (picked.min() < 0 or picked.max() >= total):
        raise IndexError(f"row index out of range for {total} rows")
    distinct, inverse = np.unique(picked, return_inverse=True)
    return distinct, inverse, False


def outer(read, key, total):
    """``key`` (a tuple: rows, then the other axes, each an int, slice or 1-D array) applied
    axis by axis, the rows read by ``read(sorted distinct rows)``."""
    rows, arrange, squeeze = rows_of(key[0], total)
    out = read(rows)
    if arrange is not None:
        out = out[arrange]
    # the other axes are small: outer indexing one axis at a time
    ints = []
    for axis, k in enumerate(key[1:], start=1):
        if isinstance(k, (int, np.integer)):
            out = np.take(out, [int(k)], axis=axis)
            ints.append(axis)
        elif isinstance(k, slice):
            out = out[(slice(None),) * axis + (k,)]
        else:
            out = np.take(out, np.asarray(k, dtype=np.int64), axis=axis)
    if ints:
        out = out.squeeze(axis=tuple(ints))
    return out[0] if squeeze else out


def read_fids(layout, rows):
    """The fids of ``rows``, from the index alone."""
    if rows.size == 0:
        return np.empty(0, np.int32)
    line, row = layout.locate(rows)
    return (layout.start_fids[line] + row).astype(np.int32)


def read_samples(reader, layout, channel, rows):
    """The values of ``channel`` at the sorted distinct ``rows``: (len(rows),) + its per-fid shape."""
    c = channel
    n = rows.size
    # the package's memory: a large one comes resident, from buffers freed before where it can, not
    # faulted in afresh (as every large array is under the trim threshold distributed gives workers)
    out = _gbn.empty(n * c.values, c.dtype.newbyteorder("=")).reshape((n,) + c.shape)
    if n == 0:
        return out
    flat = out.reshape(n, c.values)
    if rows[-1] - rows[0] + 1 == n and _read_range(reader, layout, c, int(rows[0]), int(rows[-1]) + 1, flat):
        return out
    line, row = layout.locate(rows)
    gap = max(1, _GAP_BYTES // (c.values * c.dtype.itemsize))
    # runs: rows of one line, each within `gap` rows of the one before
    new = np.ones(n, bool)
    new[1:] = (line[1:] != line[:-1]) | (row[1:] - row[:-1] > gap)
    firsts = np.flatnonzero(new)
    lasts = np.append(firsts[1:], n) - 1
    run_line, lo, hi = line[firsts], row[firsts], row[lasts] + 1
    dense = (lasts - firsts + 1) == (hi - lo)
    whole = dense & (lo == 0) & (hi == layout.sizes[run_line])
    if whole.sum() < _MANY_LINES:
        whole[:] = False
    if whole.any():
        # arrays, not a Python int per line
        reader.read_table(layout.reader_lines(run_line[whole]), firsts[whole], [c.index], [flat])
    # the other runs in calls of many runs each: dense ones straight into their rows, the others
    # through a scratch buffer of their spans, at most _SCRATCH_BYTES a call (or one run)
    rest = np.flatnonzero(~whole)
    lines_of = layout.reader_lines(run_line[rest])
    fids_lo = layout.start_fids[run_line[rest]] + lo[rest]
    fids_hi = layout.start_fids[run_line[rest]] + hi[rest] - 1
    is_dense = dense[rest]
    if is_dense.any():
        reader.read_ranges(lines_of[is_dense], fids_lo[is_dense], fids_hi[is_dense], firsts[rest][is_dense],
                           c.index, flat)
    sparse = np.flatnonzero(~is_dense)
    if sparse.size:
        spans = (hi - lo)[rest][sparse]
        ends = np.cumsum(spans)
        row_bytes = c.values * c.dtype.itemsize
        k = 0
        while k < sparse.size:
            before = ends[k - 1] if k else 0
            stop = max(k + 1, int(np.searchsorted(ends, before + _SCRATCH_BYTES // row_bytes, side="right")))
            pick = sparse[k:stop]
            offsets = ends[k:stop] - spans[k:stop] - before
            scratch = np.empty((int(ends[stop - 1] - before), c.values), c.dtype)
            reader.read_ranges(lines_of[pick], fids_lo[pick], fids_hi[pick], offsets, c.index, scratch)
            # each wanted row of these runs from its place in the scratch
            runs = rest[pick]
            counts = lasts[runs] - firsts[runs] + 1
            picked = np.arange(int(counts.sum())) + np.repeat(firsts[runs] - (np.cumsum(counts) - counts), counts)
            flat[picked] = scratch[np.repeat(offsets - lo[runs], counts) + row[picked]]
            k = stop
    return out


def _read_range(reader, layout, c, a, b, flat):
    """Rows a to b - 1 (all of them, as ``np.asarray`` asks) into ``flat``: the whole lines among
    them in one call, from the index alone, with no array the size of the rows; False where
    they span too few whole lines for that."""
    first, last = (int(v) for v in np.searchsorted(layout.starts, [a, b - 1], side="right") - 1)
    # whole lines: those from the first that starts at or after a to the last that ends by b
    lo = first if layout.starts[first] == a else first + 1
    hi = last + 1 if layout.starts[last + 1] == b else last
    if hi - lo < _MANY_LINES:
        return False
    lines = np.arange(lo, hi, dtype=np.int64)
    lines = lines[layout.sizes[lo:hi] > 0]
    reader.read_table(layout.reader_lines(lines), layout.starts[lines] - a, [c.index], [flat])
    # the rows of a line cut by a or b, each a read of its own
    for j in sorted({j for j in (first, last) if not lo <= j < hi}):
        j0, j1 = max(a, int(layout.starts[j])), min(b, int(layout.starts[j + 1]))
        if j1 > j0:
            fid = int(layout.start_fids[j]) + j0 - int(layout.starts[j])
            reader.read_into(int(layout.reader_lines(j)), [c.index], fid, fid + j1 - j0 - 1, [flat[j0 - a:j1 - a]],
                             read_ahead=False)
    return True
