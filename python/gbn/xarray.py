"""A GBN file as an xarray Dataset: ``xarray.open_dataset(path, engine="gbn")``.

The layout is the CF 1.8 contiguous ragged array of trajectories, one
trajectory per line: every fid of every line is one element of the
``sample`` dimension, lines follow each other in file order, and
``rowsize(line)`` (its ``sample_dimension`` the samples) says how many
samples each line holds. Channels are variables over ``sample`` (and
``NAME_hit`` / ``NAME_element`` for several samples per fid or array
channels), with their units, labels as ``long_name`` and every attribute
slot. The position channels (named by ``_PJ_X``/``_PJ_Y``, else of class
GCS or PCS or usual names) are coordinates with their ``standard_name``,
a ``crs`` grid-mapping variable holds the CRS that ``_PJ_NAME`` names
(through pyproj), and a TIME channel gives a ``time`` coordinate on each
line's flight day. The file is decoded as netCDF files are, with the same
options (``decode_times``, ``decode_coords``, ...).

Nothing is read on open beyond the file's index; selecting samples reads
the bytes of those samples alone (``chunks={}`` gives one dask chunk per
line).

Many files go through ``gbn.dask.read_dataframe``: combining ragged files
with ``open_mfdataset`` would silently pair one file's ``rowsize`` with
another's samples, so this backend offers no such thing.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Iterable, Union

if TYPE_CHECKING:
    import xarray

import numpy as np

from . import _cf, _rows
from ._channel import KEYWORDS, SLOTS
from ._names import SIGNATURE
from ._paths import PathArg, as_path

from . import scan as _scan

try:
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
except ImportError as exc:  # pragma: no cover - xarray is a listed dependency
    raise ImportError("gbn.xarray needs xarray") from exc

__all__ = ["open_dataset", "GbnBackendEntrypoint", "dataset_from_index"]


class _LazyRows(BackendArray):
    """Samples of one variable, read on demand into one buffer (see gbn._rows)."""

    def __init__(self, index, rows, shape_tail, dtype, channel=None):
        self.index, self.rows, self.channel = index, rows, channel
        self.shape = (rows.total,) + tuple(shape_tail)
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._raw)

    def _raw(self, key):
        return _rows.outer(self._read, tuple(key), self.rows.total)

    def _read(self, samples):
        if self.channel is None:
            return _rows.read_fids(self.rows, samples)
        return _rows.read_samples(self.index._reader().reader, self.rows, self.channel, samples)


class _LazyColumn(BackendArray):
    """A column of the index's table of lines as int32, made when asked for: the table is
    the one copy of the lines a Dataset holds."""

    def __init__(self, column):
        self.column = column
        self.shape = column.shape
        self.dtype = np.dtype(np.int32)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._raw)

    def _raw(self, key):
        return np.asarray(self.column[tuple(key)], dtype=np.int32)


def _line_names(numbers, types):
    """Each line's name, NUMBER or NUMBER:TYPE. The one Python object per line at open: the
    names are the ``line`` index, which pandas keeps as str objects whatever it is given."""
    out = np.empty(len(numbers), dtype=object)
    step = 1 << 16  # a piece at a time, no list of every line beside the names
    for a in range(0, len(numbers), step):
        out[a:a + step] = [str(n) if t == 0 else f"{n}:{t}"
                           for n, t in zip(numbers[a:a + step].tolist(), types[a:a + step].tolist())]
    return out


def _channel_dims(channel):
    dims = ["sample"]
    if channel.hits > 1:
        dims.append(f"{channel.name}_hit")
    if channel.width > 1:
        dims.append(f"{channel.name}_element")
    return tuple(dims)


# About 3000 years in seconds: far within what datetime64[ns] holds.
_TIME_LIMIT = 1e11


class _LazyTime(_LazyRows):
    """Seconds since the first line's day: the TIME channel's time of day on
    each line's (flight's) day."""

    def __init__(self, index, rows, channel, scale, line_offsets):
        super().__init__(index, rows, (), np.float64, channel)
        self._source = _LazyRows(index, rows, (), channel.dtype.newbyteorder("="), channel)
        self._scale, self._offsets = scale, line_offsets

    def _read(self, samples):
        values = self._source._read(samples).astype(np.float64)
        if samples.size == 0:
            return values
        line, _ = self.rows.locate(samples)
        seconds = values * self._scale + self._offsets[line]
        # a time no calendar holds (a dummy such as -1e32) is no time, not an overflow when decoded
        seconds[~(np.abs(seconds) < _TIME_LIMIT)] = np.nan
        return seconds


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
    for slot, keyword in zip(SLOTS[3:], KEYWORDS[3:]):
        if getattr(channel, slot):
            attrs["gbn" + keyword.lower()] = getattr(channel, slot)
    return attrs


def _free_name(wanted, taken):
    name = wanted
    while name in taken:
        name = "gbn_" + name
    return name


def raw_variables(index):
    """The variables and global attributes of a file as a CF 1.8 netCDF file holds them (lazy, not decoded)."""
    import xarray as xr

    rows = _rows.Rows(index.lines)
    per_line = tuple(rows.sizes.tolist())
    lazy = lambda arr: indexing.LazilyIndexedArray(arr)  # noqa: E731
    chunking = {"preferred_chunks": {"sample": per_line}} if per_line else {}
    roles = _cf.Roles(index.channels, index.path)
    variables = {}

    def per_line_var(name, values, attrs):
        variables[name] = xr.Variable("line", values, attrs)

    # numpy columns of the index, never a Python object per line: a file may hold millions
    lines = index.lines
    numbers, types = lines.column("number"), lines.column("line_type")
    per_line_var("line", _line_names(numbers, types),
                 {"cf_role": "trajectory_id", "long_name": "line (NUMBER or NUMBER:TYPE)"})
    for name, column, attrs in (
            ("line_number", "number", {"long_name": "line number"}),
            ("line_type", "line_type", {"long_name": "line type"}),
            ("flight", "flight", {"long_name": "flight number"}),
            ("date", "date", {"long_name": "flight date", "comment": "yyyymmdd"}),
            ("line_date", "line_date", {"long_name": "date in the line header", "comment": "yyyymmdd"}),
            ("start_fid", "start_fid", {"long_name": "first fid"}),
            ("end_fid", "end_fid", {"long_name": "last fid"}),
            ("rowsize", "rows", {"long_name": "number of samples in this line", "sample_dimension": "sample"})):
        per_line_var(name, lazy(_LazyColumn(lines.column(column))), attrs)
    variables["fid"] = xr.Variable("sample", lazy(_LazyRows(index, rows, (), np.int32)),
                                   {"long_name": "fiducial number"}, encoding=dict(chunking))
    coordinates = ["fid"]
    taken = {c.name for c in index.channels} | set(variables)

    time_name = None
    if roles.time is not None:
        dates, of_line = np.unique(lines.column("date"), return_inverse=True)
        days = [_cf.day(int(d)) for d in dates.tolist()]
        if days and all(d is not None for d in days):
            first = min(days)
            offsets = np.array([(d - first).days * 86400.0 for d in days])[of_line]
            time_name = _free_name("time", taken)
            taken.add(time_name)
            variables[time_name] = xr.Variable(
                "sample", lazy(_LazyTime(index, rows, roles.time, roles.time_scale, offsets)),
                {"standard_name": "time", "long_name": f"time of {roles.time.name} on the flight's day",
                 "units": f"seconds since {first.isoformat()} 00:00:00", "calendar": "standard", "axis": "T"},
                encoding=dict(chunking))
            coordinates.append(time_name)

    grid = roles.grid_mapping_attrs()
    crs_name = None
    if grid is not None:
        crs_name = _free_name("crs", taken)
        variables[crs_name] = xr.Variable((), np.int32(0), grid)

    positions = [c for c in (roles.x, roles.y) if c is not None]
    for c in positions:
        coordinates.append(c.name)
    for c in index.channels:
        arr = _LazyRows(index, rows, c.shape, c.dtype.newbyteorder("="), c)
        attrs = _channel_attrs(c)
        if c in positions:
            attrs.update(roles.position_attrs(c))
        else:
            attrs["coordinates"] = " ".join(coordinates)
            if crs_name is not None and positions:
                attrs["grid_mapping"] = crs_name
        if c is roles.time and time_name is not None:
            attrs.setdefault("units", "s")
        variables[c.name] = xr.Variable(_channel_dims(c), lazy(arr), attrs, encoding=dict(chunking))

    header = index.header
    attrs = {
        "Conventions": "CF-1.8",
        "featureType": "trajectory",
        "title": header["database"].strip() or os.path.basename(index.path),
        "source": f"GBN file {os.path.basename(index.path)}",
        "gbn_header_date": header["date"].strip(),
        "gbn_header_time": header["time"].strip(),
    }
    if roles.crs_name and crs_name is None:
        attrs["gbn_pj_name"] = roles.crs_name
    return variables, attrs


def dataset_from_index(index, drop_variables=None, *, mask_and_scale=True, decode_times=True,
                       concat_characters=True, decode_coords=True, use_cftime=None, decode_timedelta=None):
    """The lazy Dataset of an indexed file (a ``gbn.scan.FileIndex``), decoded as xarray decodes netCDF."""
    import xarray as xr

    variables, attrs = raw_variables(index)
    drop = [drop_variables] if isinstance(drop_variables, str) else list(drop_variables or ())
    variables, attrs, coord_names = xr.conventions.decode_cf_variables(
        variables, attrs, concat_characters=concat_characters, mask_and_scale=mask_and_scale,
        decode_times=decode_times, decode_coords=decode_coords, drop_variables=drop, use_cftime=use_cftime,
        decode_timedelta=decode_timedelta)
    ds = xr.Dataset(variables, attrs=attrs)
    return ds.set_coords(coord_names.intersection(variables))


class GbnBackendEntrypoint(BackendEntrypoint):
    """xarray's door to GBN files (engine "gbn")."""

    description = "GBN airborne survey files as CF trajectories (contiguous ragged arrays), read lazily"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale", "decode_times",
                               "concat_characters", "decode_coords", "use_cftime", "decode_timedelta",
                               "storage_options")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, mask_and_scale=True, decode_times=True,
                     concat_characters=True, decode_coords=True, use_cftime=None, decode_timedelta=None,
                     storage_options=None):
        if not isinstance(filename_or_obj, (str, bytes, os.PathLike)):
            raise TypeError("the gbn engine opens files by path")
        return dataset_from_index(_scan.index_seen(filename_or_obj, storage_options), drop_variables,
                                  mask_and_scale=mask_and_scale, decode_times=decode_times,
                                  concat_characters=concat_characters, decode_coords=decode_coords,
                                  use_cftime=use_cftime, decode_timedelta=decode_timedelta)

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


def open_dataset(path: PathArg, drop_variables: Union[str, Iterable[str], None] = None, chunks: Any = None,
                 **options: Any) -> "xarray.Dataset":
    """``xarray.open_dataset(path, engine="gbn")`` without installing the entry point; ``options`` are
    xarray's (decode_times, mask_and_scale, decode_coords, use_cftime, concat_characters, ...)."""
    import xarray as xr

    return xr.open_dataset(as_path(path), engine=GbnBackendEntrypoint, drop_variables=drop_variables,
                           chunks=chunks, **options)
