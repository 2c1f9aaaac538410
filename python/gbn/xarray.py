"""A GBN file as an xarray Dataset: ``xarray.open_dataset(path, engine="gbn")``.

The layout is the CF (1.7) contiguous ragged array of trajectories, one
trajectory per line: every fid of every line is one element of the
``sample`` dimension, lines follow each other in file order, and
``rowsize(line)`` says how many samples each line holds. Channels are
variables over ``sample`` (and ``NAME_hit`` / ``NAME_element`` for
several samples per fid or array channels). Nothing is read on open
beyond the file's index; selecting samples reads the bytes of those
samples alone (``chunks={}`` gives one dask chunk per line).

Many files go through ``gbn.dask.read_dataframe``: combining ragged files
with ``open_mfdataset`` would silently pair one file's ``rowsize`` with
another's samples, so this backend offers no such thing.
"""

import os

import numpy as np

from ._names import SIGNATURE
from ._paths import as_path

from . import scan as _scan

try:
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
except ImportError as exc:  # pragma: no cover - xarray is a listed dependency
    raise ImportError("gbn.xarray needs xarray") from exc

__all__ = ["open_dataset", "GbnBackendEntrypoint", "dataset_from_index"]


class _Rows:
    """Where each line's rows fall among the samples."""

    def __init__(self, lines):
        self.sizes = np.array([ln.rows for ln in lines], dtype=np.int64)
        self.starts = np.concatenate([[0], np.cumsum(self.sizes)])
        self.total = int(self.starts[-1])
        self.start_fids = np.array([ln.start_fid for ln in lines], dtype=np.int64)

    def locate(self, samples):
        """(line, row in the line) of each of the sorted ``samples``."""
        line = np.searchsorted(self.starts, samples, side="right") - 1
        return line, samples - self.starts[line]


def _samples(key0, total):
    """(sorted distinct samples to read, what turns them into the answer, squeeze) for a key along the samples."""
    if isinstance(key0, (int, np.integer)):
        i = int(key0) + (total if key0 < 0 else 0)
        return np.array([i], dtype=np.int64), None, True
    if isinstance(key0, slice):
        start, stop, step = key0.indices(total)
        picked = np.arange(start, stop, step, dtype=np.int64)
        if step > 0:
            return picked, None, False
        return picked[::-1], slice(None, None, -1), False
    picked = np.asarray(key0, dtype=np.int64)
    picked = np.where(picked < 0, picked + total, picked)
    if picked.size and (picked.min() < 0 or picked.max() >= total):
        raise IndexError(f"sample index out of range for {total} samples")
    distinct, inverse = np.unique(picked, return_inverse=True)
    return distinct, inverse, False


# Rows between two wanted samples of one line that are read rather than
# skipped by a read of their own, in bytes.
_GAP_BYTES = 64 << 10
_MANY_LINES = 32


class _LazyRows(BackendArray):
    """Samples of one variable, read on demand into one buffer: whole lines
    in one call, parts of lines a range each, never the rows between
    samples far apart."""

    def __init__(self, index, rows, shape_tail, dtype, channel=None):
        self.index, self.rows, self.channel = index, rows, channel
        self.shape = (rows.total,) + tuple(shape_tail)
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._raw)

    def _raw(self, key):
        samples, arrange, squeeze = _samples(key[0], self.rows.total)
        out = self._read(samples)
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

    def _read(self, samples):
        n = samples.size
        out = np.empty((n,) + self.shape[1:], self.dtype)
        if n == 0:
            return out
        line, row = self.rows.locate(samples)
        if self.channel is None:  # the fids, known from the index
            out[:] = self.rows.start_fids[line] + row
            return out
        c = self.channel
        flat = out.reshape(n, c.values)
        gap = max(1, _GAP_BYTES // (c.values * c.dtype.itemsize))
        # runs: samples of one line, each within `gap` rows of the one before
        new = np.ones(n, bool)
        new[1:] = (line[1:] != line[:-1]) | (row[1:] - row[:-1] > gap)
        firsts = np.flatnonzero(new)
        lasts = np.append(firsts[1:], n) - 1
        run_line, lo, hi = line[firsts], row[firsts], row[lasts] + 1
        dense = (lasts - firsts + 1) == (hi - lo)
        whole = dense & (lo == 0) & (hi == self.rows.sizes[run_line])
        # many whole lines go in one call (which reads a window around small
        # blocks); a few are read exactly, nothing around them
        if whole.sum() < _MANY_LINES:
            whole[:] = False
        lines = self.index.lines
        reader = self.index._reader().reader
        if whole.any():
            reader.read_table([lines[j].index for j in run_line[whole].tolist()], firsts[whole].tolist(),
                              [c.index], [flat])
        for k in np.flatnonzero(~whole).tolist():
            ln, a, b = lines[int(run_line[k])], int(firsts[k]), int(lasts[k]) + 1
            first, last = ln.start_fid + int(lo[k]), ln.start_fid + int(hi[k]) - 1
            if dense[k]:
                reader.read_into(ln.index, [c.index], first, last, [flat[a:b]], read_ahead=False)
            else:
                part = np.empty((int(hi[k] - lo[k]), c.values), c.dtype)
                reader.read_into(ln.index, [c.index], first, last, [part], read_ahead=False)
                flat[a:b] = part[row[a:b] - lo[k]]
        return out


def _channel_dims(channel):
    dims = ["sample"]
    if channel.hits > 1:
        dims.append(f"{channel.name}_hit")
    if channel.width > 1:
        dims.append(f"{channel.name}_element")
    return tuple(dims)


def _channel_attrs(channel):
    attrs = {}
    if channel.label:
        attrs["long_name"] = channel.label
    if channel.units:
        attrs["units"] = channel.units
    if channel.class_name:
        attrs["gbn_class"] = channel.class_name
        attrs["gbn_class_code"] = np.int16(channel.class_code)
    attrs["gbn_samples_per_fid"] = np.int32(channel.hits)
    attrs["gbn_array_width"] = np.int32(channel.width)
    attrs["gbn_display_format"] = f"{channel.show_width}.{channel.show_decimals}"
    return attrs


def dataset_from_index(index, drop_variables=None):
    """The lazy Dataset of an indexed file (a ``gbn.scan.FileIndex``)."""
    import xarray as xr

    drop = set([drop_variables] if isinstance(drop_variables, str) else drop_variables or ())
    rows = _Rows(index.lines)
    per_line = tuple(ln.rows for ln in index.lines)
    lazy = lambda arr: indexing.LazilyIndexedArray(arr)  # noqa: E731
    chunking = {"preferred_chunks": {"sample": per_line}} if per_line else {}

    line_vars = {
        "line": ("line", np.array([ln.name for ln in index.lines], dtype=object),
                 {"cf_role": "trajectory_id", "long_name": "line (NUMBER or NUMBER:TYPE)"}),
        "line_number": ("line", np.array([ln.number for ln in index.lines], np.int32), {"long_name": "line number"}),
        "line_type": ("line", np.array([ln.line_type for ln in index.lines], np.int32), {"long_name": "line type"}),
        "flight": ("line", np.array([ln.flight for ln in index.lines], np.int32), {"long_name": "flight number"}),
        "date": ("line", np.array([ln.date for ln in index.lines], np.int32),
                 {"long_name": "flight date", "comment": "yyyymmdd"}),
        "line_date": ("line", np.array([ln.line_date for ln in index.lines], np.int32),
                      {"long_name": "date in the line header", "comment": "yyyymmdd"}),
        "start_fid": ("line", np.array([ln.start_fid for ln in index.lines], np.int32), {}),
        "end_fid": ("line", np.array([ln.end_fid for ln in index.lines], np.int32), {}),
        "rowsize": ("line", np.array(per_line, np.int32),
                    {"long_name": "number of samples in this line", "sample_dimension": "sample"}),
    }
    coords = {}
    for name, (dim, values, attrs) in line_vars.items():
        if name not in drop:
            coords[name] = xr.Variable(dim, values, attrs)
    if "fid" not in drop:
        fid = _LazyRows(index, rows, (), np.int32)
        coords["fid"] = xr.Variable("sample", lazy(fid), {"long_name": "fiducial number"}, encoding=dict(chunking))

    data_vars = {}
    for c in index.channels:
        if c.name in drop:
            continue
        arr = _LazyRows(index, rows, c.shape, c.dtype.newbyteorder("="), c)
        data_vars[c.name] = xr.Variable(_channel_dims(c), lazy(arr), _channel_attrs(c), encoding=dict(chunking))

    header = index.header
    attrs = {
        "Conventions": "CF-1.7",
        "featureType": "trajectory",
        "title": header["database"].strip() or os.path.basename(index.path),
        "source": f"GBN file {os.path.basename(index.path)}",
        "gbn_header_date": header["date"].strip(),
        "gbn_header_time": header["time"].strip(),
    }
    return xr.Dataset(data_vars, coords=coords, attrs=attrs)


class GbnBackendEntrypoint(BackendEntrypoint):
    """xarray's door to GBN files (engine "gbn")."""

    description = "GBN airborne survey files as CF trajectories (contiguous ragged arrays), read lazily"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj, *, drop_variables=None):
        if not isinstance(filename_or_obj, (str, bytes, os.PathLike)):
            raise TypeError("the gbn engine opens files by path")
        return dataset_from_index(_scan.index_file(filename_or_obj), drop_variables)

    def guess_can_open(self, filename_or_obj):
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        path = as_path(filename_or_obj)
        if path.lower().endswith(".gbn"):
            return True
        try:
            with open(path, "rb") as f:
                return f.read(len(SIGNATURE)) == SIGNATURE
        except OSError:
            return False


def open_dataset(path, drop_variables=None, chunks=None):
    """``xarray.open_dataset(path, engine="gbn")`` without installing the entry point."""
    import xarray as xr

    return xr.open_dataset(as_path(path), engine=GbnBackendEntrypoint, drop_variables=drop_variables,
                           chunks=chunks)
