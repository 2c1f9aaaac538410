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
        sizes = np.array([ln.rows for ln in lines], dtype=np.int64)
        self.starts = np.concatenate([[0], np.cumsum(sizes)])
        self.total = int(self.starts[-1])

    def spans(self, first, stop):
        """(line number in the file, first row, stop row) of each line the samples first..stop touch."""
        j = int(np.searchsorted(self.starts, first, side="right")) - 1
        while first < stop:
            end = int(self.starts[j + 1])
            if end > first:
                hi = min(stop, end)
                yield j, first - int(self.starts[j]), hi - int(self.starts[j])
                first = hi
            j += 1


def _axis0(key0, total):
    """(first, stop, step, squeeze) for an int or slice along the samples."""
    if isinstance(key0, (int, np.integer)):
        i = int(key0) + (total if key0 < 0 else 0)
        return i, i + 1, 1, True
    start, stop, step = key0.indices(total)
    if step < 0:
        # read the covered range forward, then walk it backward
        count = len(range(start, stop, step))
        if count == 0:
            return 0, 0, 1, False
        lo = start + (count - 1) * step
        return lo, start + 1, step, False
    return start, max(start, stop), step, False


class _LazyRows(BackendArray):
    """Samples of one variable, read a line's span at a time on demand."""

    def __init__(self, index, rows, shape_tail, dtype, fetch):
        self.index, self.rows = index, rows
        self.shape = (rows.total,) + tuple(shape_tail)
        self.dtype = np.dtype(dtype)
        self._fetch = fetch

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._raw)

    def _raw(self, key):
        first, stop, step, squeeze = _axis0(key[0], self.rows.total)
        pieces = [self._fetch(self.index.lines[j], lo, hi) for j, lo, hi in self.rows.spans(first, stop)]
        out = (np.concatenate(pieces) if len(pieces) > 1 else pieces[0] if pieces
               else np.empty((0,) + self.shape[1:], self.dtype))
        if step > 0:
            out = out[::step]
        else:
            out = out[::-1][::-step]
        if squeeze:
            out = out[0]
            return out[tuple(key[1:])]
        return out[(slice(None),) + tuple(key[1:])]


def _channel_fetch(index, channel):
    def fetch(line, lo, hi):
        return index.read(line, [channel.name], rows=(lo, hi))[channel.name]

    return fetch


def _fid_fetch(line, lo, hi):
    return np.arange(line.start_fid + lo, line.start_fid + hi, dtype=np.int32)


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
        fid = _LazyRows(index, rows, (), np.int32, _fid_fetch)
        coords["fid"] = xr.Variable("sample", lazy(fid), {"long_name": "fiducial number"}, encoding=dict(chunking))

    data_vars = {}
    for c in index.channels:
        if c.name in drop:
            continue
        arr = _LazyRows(index, rows, c.shape, c.dtype.newbyteorder("="), _channel_fetch(index, c))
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
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "storage_options")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, storage_options=None):
        if not isinstance(filename_or_obj, (str, bytes, os.PathLike)):
            raise TypeError("the gbn engine opens files by path")
        return dataset_from_index(_scan.index_file(filename_or_obj, storage_options), drop_variables)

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


def open_dataset(path, drop_variables=None, chunks=None, storage_options=None):
    """``xarray.open_dataset(path, engine="gbn")`` without installing the entry point."""
    import xarray as xr

    return xr.open_dataset(as_path(path), engine=GbnBackendEntrypoint, drop_variables=drop_variables,
                           chunks=chunks, storage_options=storage_options)
