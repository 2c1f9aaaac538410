"""CF, fully: positions, CRS and time carried into xarray and netCDF,
checked against the CF 1.8 rules the file claims by a checker of our own
and read back by xarray and netCDF4."""

import re
import warnings

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")

import gbn  # noqa: E402
import gbn.xarray as gxr  # noqa: E402
import gbnfixture as fx  # noqa: E402
from gbn import _netcdf  # noqa: E402

STANDARD_NAMES = {"projection_x_coordinate", "projection_y_coordinate", "longitude", "latitude", "time"}


def cf_problems(path):
    """What breaks the CF 1.8 rules of a contiguous ragged trajectory file (empty when none)."""
    out = []
    with netCDF4.Dataset(path) as nc:
        names = set(nc.variables)
        glob = {k: nc.getncattr(k) for k in nc.ncattrs()}
        if "CF-1.8" not in glob.get("Conventions", "").replace(" ", "").split(","):
            out.append(f"Conventions {glob.get('Conventions')!r}")
        if glob.get("featureType") != "trajectory":
            out.append(f"featureType {glob.get('featureType')!r}")
        if "coordinates" in glob:
            out.append("a global coordinates attribute")
        ids = [v for v in nc.variables.values() if getattr(v, "cf_role", None) == "trajectory_id"]
        if len(ids) != 1 or len(ids[0].dimensions) != 1:
            out.append(f"{len(ids)} trajectory_id variables")
            return out
        instance = ids[0].dimensions[0]
        counts = [v for v in nc.variables.values() if "sample_dimension" in v.ncattrs()]
        if len(counts) != 1:
            out.append(f"{len(counts)} count variables")
            return out
        count = counts[0]
        sample = count.sample_dimension
        if count.dimensions != (instance,) or count.dtype.kind not in "iu":
            out.append(f"count variable {count.name} on {count.dimensions} of {count.dtype}")
        if sample not in nc.dimensions or int(np.sum(count[:])) != len(nc.dimensions[sample]):
            out.append(f"the counts do not add up to the {sample} dimension")
        for v in nc.variables.values():
            attrs = {k: v.getncattr(k) for k in v.ncattrs()}
            if sample in v.dimensions and v.dimensions[0] != sample:
                out.append(f"{v.name}: the sample dimension is not its first")
            for aux in attrs.get("coordinates", "").split():
                if aux not in names:
                    out.append(f"{v.name}: coordinate {aux} does not exist")
                elif not set(nc[aux].dimensions) <= set(v.dimensions):
                    out.append(f"{v.name}: coordinate {aux} has dimensions outside its own")
            if "grid_mapping" in attrs:
                gm = attrs["grid_mapping"]
                if gm not in names or "grid_mapping_name" not in nc[gm].ncattrs() or \
                        not isinstance(getattr(nc[gm], "crs_wkt", None), str):
                    out.append(f"{v.name}: grid_mapping {gm} is not a grid mapping variable with crs_wkt")
            if "units" in attrs and not isinstance(attrs["units"], str):
                out.append(f"{v.name}: units is not text")
            sn = attrs.get("standard_name")
            if sn is not None:
                if sn not in STANDARD_NAMES:
                    out.append(f"{v.name}: standard_name {sn}")
                want = {"longitude": "degrees_east", "latitude": "degrees_north"}.get(sn)
                if want and attrs.get("units") != want:
                    out.append(f"{v.name}: {sn} in {attrs.get('units')}")
                if sn == "time" and not re.match(r"^\w+ since \d{4}-\d{1,2}-\d{1,2}", attrs.get("units", "")):
                    out.append(f"{v.name}: time units {attrs.get('units')!r}")
            if attrs.get("axis", "X") not in ("X", "Y", "Z", "T"):
                out.append(f"{v.name}: axis {attrs['axis']}")
    return out


def test_the_checker_finds_what_breaks_the_rules(tmp_path):
    ds = xr.Dataset({"rowsize": ("line", np.array([2, 2], np.int32), {"sample_dimension": "sample"}),
                     "V": ("sample", np.zeros(3), {"coordinates": "nope", "units": 3}),
                     "L": ("line", np.array(["a", "b"], object), {"cf_role": "trajectory_id"})},
                    attrs={"Conventions": "CF-1.7", "featureType": "trajectory"})
    p = tmp_path / "bad.nc"
    ds.to_netcdf(p)
    found = " | ".join(cf_problems(p))
    for fault in ("Conventions", "do not add up", "coordinate nope", "units is not text"):
        assert fault in found


def projected(tmp_path, gaps=True):
    pj = [("_PJ_X", "EAST"), ("_PJ_Y", "NORTH"), ("_PJ_NAME", "GDA94 / MGA zone 55")]
    chans = [fx.Channel("EAST", 5, attrs=[("CLASS", "PCS"), ("UNITS", "m")] + pj),
             fx.Channel("NORTH", 5, attrs=[("CLASS", "PCS"), ("UNITS", "m")] + pj),
             fx.Channel("TIME", 5, attrs=[("CLASS", "TIME"), ("UNITS", "s")]),
             fx.Channel("MAG", 4, attrs=[("LABEL", "total field"), ("UNITS", "nT")]),
             fx.Channel("EM", 4, width=3)]
    lines = []
    for n, (number, start, rows, flight, date) in enumerate(((10, 0, 4, 1, 20240301), (20, 100, 3, 2, 20240302))):
        values = [fx.sample_values(c, rows, seed=n * 10 + i) for i, c in enumerate(chans)]
        values[2] = np.arange(rows, dtype="<f8").reshape(rows, 1, 1) * 10 + 3600  # one o'clock, then 10 s apart
        if n == 1 and gaps:
            values[2][1:3] = [[[np.nan]], [[-1e32]]]  # no time
        lines.append(fx.Line(number, start, values, flight=flight, date=date))
    path = tmp_path / "proj.gbn"
    path.write_bytes(fx.build(chans, lines))
    return path, lines


def test_positions_crs_and_time_are_cf_coordinates(tmp_path):
    path, lines = projected(tmp_path)
    ds = gxr.open_dataset(path)
    assert {"EAST", "NORTH", "time", "fid"} <= set(ds.coords)
    assert ds["EAST"].attrs["standard_name"] == "projection_x_coordinate" and ds["EAST"].attrs["units"] == "m"
    assert ds["NORTH"].attrs["standard_name"] == "projection_y_coordinate"
    assert ds["MAG"].attrs["long_name"] == "total field" and ds["MAG"].attrs["units"] == "nT"
    for name in ("MAG", "EM"):
        assert ds[name].attrs["grid_mapping"] == "crs"
    crs = ds["crs"].attrs
    assert crs["grid_mapping_name"] == "transverse_mercator" and "GDA94 / MGA zone 55" in crs["crs_wkt"]
    assert crs["spatial_ref"] == crs["crs_wkt"]
    import pyproj

    assert pyproj.CRS.from_cf(crs).to_epsg() == 28355
    # TIME is the time of day on each line's flight day
    assert ds["time"].values[0] == np.datetime64("2024-03-01T01:00:00")
    assert ds["time"].values[4] == np.datetime64("2024-03-02T01:00:00")
    # a TIME that is no time (NaN, a dummy far beyond any calendar) is no time
    assert np.isnat(ds["time"].values[5:7]).all()
    np.testing.assert_array_equal(ds["TIME"].values[:4], [3600, 3610, 3620, 3630])
    mag = np.concatenate([ln.values[3].reshape(-1) for ln in lines])
    np.testing.assert_array_equal(ds["MAG"].values, mag)


def test_netcdf_output_keeps_to_the_rules_and_reads_back(tmp_path):
    path, lines = projected(tmp_path)
    written = tmp_path / "xr.nc"
    gxr.open_dataset(path).to_netcdf(written)
    converted = tmp_path / "conv.nc"
    assert _netcdf.main([str(path), str(converted)]) == 0
    for nc_path in (written, converted):
        assert cf_problems(nc_path) == [], nc_path
        with netCDF4.Dataset(nc_path) as nc:
            assert set(nc["MAG"].coordinates.split()) == {"fid", "time", "EAST", "NORTH"}
            assert nc["MAG"].grid_mapping == "crs" and nc["rowsize"].sample_dimension == "sample"
            assert nc["time"].units.startswith("seconds since 2024-03-01")
            t = netCDF4.num2date(nc["time"][:], nc["time"].units, only_use_cftime_datetimes=False)
            assert str(t[4]) == "2024-03-02 01:00:00" and t.mask[6]
        back = xr.open_dataset(nc_path)
        assert {"EAST", "NORTH", "time"} <= set(back.coords)
        assert back["time"].values[4] == np.datetime64("2024-03-02T01:00:00") and np.isnat(back["time"].values[6])
        xr.testing.assert_identical(back["MAG"].reset_coords(drop=True),
                                    gxr.open_dataset(path)["MAG"].reset_coords(drop=True))


def test_open_options_as_netcdf_engines_take_them(tmp_path):
    path, _ = projected(tmp_path, gaps=False)  # cftime takes no NaN
    raw = gxr.open_dataset(path, decode_times=False)
    assert raw["time"].attrs["units"].startswith("seconds since") and raw["time"].values[0] == 3600.0
    flat = gxr.open_dataset(path, decode_coords=False)
    assert "EAST" in flat.data_vars and flat["MAG"].attrs["coordinates"]
    every = gxr.open_dataset(path, decode_coords="all")
    assert "crs" in every.coords
    cf = gxr.open_dataset(path, use_cftime=True)
    assert type(cf["time"].values[0]).__module__.startswith("cftime")
    dropped = gxr.open_dataset(path, drop_variables=["EM", "crs"])
    assert "EM" not in dropped and "crs" not in dropped
    gxr.open_dataset(path, mask_and_scale=False, concat_characters=False)
    xr.open_dataset(path, engine=gxr.GbnBackendEntrypoint, decode_times=False, chunks={})


def test_geographic_positions_and_a_projection_no_one_knows(tmp_path):
    chans = [fx.Channel("LONGITUDE", 5, attrs=[("CLASS", "GCS"), ("_PJ_NAME", "WGS 84")]),
             fx.Channel("LATITUDE", 5, attrs=[("CLASS", "GCS"), ("_PJ_NAME", "WGS 84")]),
             fx.Channel("V", 3)]
    line = fx.Line(1, 0, [fx.sample_values(c, 2, seed=i) for i, c in enumerate(chans)])
    path = tmp_path / "geo.gbn"
    path.write_bytes(fx.build(chans, [line]))
    ds = gxr.open_dataset(path)
    assert ds["LONGITUDE"].attrs["standard_name"] == "longitude"
    assert ds["LATITUDE"].attrs["units"] == "degrees_north"
    assert ds["crs"].attrs["grid_mapping_name"] == "latitude_longitude"
    out = tmp_path / "geo.nc"
    ds.to_netcdf(out)
    assert cf_problems(out) == []

    chans = [fx.Channel("X", 5, attrs=[("CLASS", "PCS"), ("_PJ_NAME", "Survey grid of 1962")]),
             fx.Channel("Y", 5, attrs=[("CLASS", "PCS")])]
    path = tmp_path / "local.gbn"
    path.write_bytes(fx.build(chans, [fx.Line(1, 0, [fx.sample_values(c, 2, seed=i) for i, c in enumerate(chans)])]))
    with pytest.warns(gbn.GbnWarning, match="Survey grid of 1962"):
        ds = gxr.open_dataset(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gxr.open_dataset(path)  # said once
    assert "crs" not in ds and ds.attrs["gbn_pj_name"] == "Survey grid of 1962"
    assert ds["X"].attrs["standard_name"] == "projection_x_coordinate"
    out = tmp_path / "local.nc"
    ds.to_netcdf(out)
    assert cf_problems(out) == []
