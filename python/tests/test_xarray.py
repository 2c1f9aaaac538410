"""A GBN file as a lazy xarray Dataset in the CF ragged trajectory layout, and as netCDF."""

import importlib
import os
import subprocess
import sys

import numpy as np
import pytest

xr = pytest.importorskip("xarray")

import gbn.xarray as gxr  # noqa: E402
from gbn import _netcdf  # noqa: E402
gscan = importlib.import_module("gbn.scan")  # the module; `gbn.scan` names its function
from test_scan import survey  # noqa: E402
from conftest import run_gbn  # noqa: E402


@pytest.fixture
def surveyed(tmp_path):
    p = tmp_path / "s.gbn"
    lines = survey(p)
    samples = {name: np.concatenate([ln[4][name] for ln in lines]) for name in lines[0][4]}
    fids = np.concatenate([np.arange(ln[3], ln[3] + len(ln[4]["X"])) for ln in lines])
    return str(p), lines, samples, fids


def test_layout_is_a_cf_contiguous_ragged_trajectory_collection(surveyed):
    path, lines, samples, fids = surveyed
    ds = gxr.open_dataset(path)
    assert ds.attrs["Conventions"] == "CF-1.8" and ds.attrs["featureType"] == "trajectory"
    assert dict(ds.sizes) == {"line": 3, "sample": 15, "EM_element": 3, "HIT_hit": 4, "BOTH_hit": 2,
                              "BOTH_element": 2}
    assert ds["line"].attrs["cf_role"] == "trajectory_id"
    assert ds["rowsize"].attrs["sample_dimension"] == "sample"
    assert ds["rowsize"].values.tolist() == [5, 7, 3] and ds["line"].values.tolist() == ["100", "200", "300"]
    assert ds["flight"].values.tolist() == [1, 1, 2]
    assert ds["BOTH"].dims == ("sample", "BOTH_hit", "BOTH_element")
    assert ds["MAG"].attrs["units"] == "nT" and ds["MAG"].attrs["gbn_class"] == "MF"
    assert ds["X"].attrs["long_name"] == "easting"
    np.testing.assert_array_equal(ds["fid"].values, fids)
    for name, v in samples.items():
        np.testing.assert_array_equal(ds[name].values, v)
        assert ds[name].dtype == v.dtype


def test_open_reads_no_values_and_a_selection_only_its_own(surveyed):
    path, lines, samples, _ = surveyed
    gscan.reset_read_stats()
    gscan.index_file(path)
    index_bytes = gscan.read_stats()["bytes"]
    gscan.reset_read_stats()
    ds = gxr.open_dataset(path)
    assert gscan.read_stats()["bytes"] == index_bytes
    gscan.reset_read_stats()
    np.testing.assert_array_equal(ds["MAG"].isel(sample=slice(5, 12)).values, samples["MAG"][5:12])
    assert gscan.read_stats()["bytes"] == 29 + 7 * 4  # the second line's MAG block header and values, nothing more


def test_opened_again_the_file_is_not_indexed_again_until_it_changes(surveyed):
    path, lines, samples, _ = surveyed
    gxr.open_dataset(path)
    gscan.reset_read_stats()
    np.testing.assert_array_equal(gxr.open_dataset(path)["MAG"].values, samples["MAG"])
    assert gscan.read_stats()["bytes"] == sum(29 + 4 * len(ln[4]["MAG"]) for ln in lines)  # MAG's blocks alone
    before = os.stat(path)
    new = survey(path + ".new", seed=5)
    os.utime(path + ".new", ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(path + ".new", path)
    np.testing.assert_array_equal(gxr.open_dataset(path)["MAG"].values, np.concatenate([ln[4]["MAG"] for ln in new]))


@pytest.mark.parametrize("key", [
    (3,), (-1,), (slice(3, 9),), (slice(None, None, 4),), (slice(13, 2, -3),), (slice(20, 30),),
    ([0, 14, 5, 5],), (slice(4, 13), 1), (np.array([2, 11]), slice(None), 0),
])
def test_indexing_matches_numpy(surveyed, key):
    path, _, samples, _ = surveyed
    ds = gxr.open_dataset(path)
    name = "BOTH" if len(key) > 1 else "HIT"
    np.testing.assert_array_equal(ds[name].values.__getitem__(key), samples[name][key])
    np.testing.assert_array_equal(ds[name][key].values, samples[name][key])


def test_chunks_are_the_lines(surveyed):
    path, _, samples, _ = surveyed
    ds = gxr.open_dataset(path, chunks={})
    assert ds["EM"].chunks[0] == (5, 7, 3)
    np.testing.assert_array_equal(ds["EM"].compute().values, samples["EM"])


def test_netcdf_round_trip_through_netcdf4(surveyed, tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    path, _, samples, fids = surveyed
    target = tmp_path / "s.nc"
    gxr.open_dataset(path).to_netcdf(target)
    converted = tmp_path / "c.nc"
    assert _netcdf.main([path, str(converted)]) == 0
    # the program's door to the same writer
    program = tmp_path / "p.nc"
    run = run_gbn("convert", path, str(program))
    assert run.returncode == 0, run.stderr
    assert sorted(os.listdir(tmp_path)) == ["c.nc", "p.nc", "s.gbn", "s.nc"]
    for nc_path in (target, converted, program):
        with netCDF4.Dataset(nc_path) as nc:
            nc.set_auto_mask(False)
            assert nc.Conventions == "CF-1.8" and nc.featureType == "trajectory"
            assert nc["rowsize"].sample_dimension == "sample" and nc["line"].cf_role == "trajectory_id"
            assert nc["rowsize"][:].tolist() == [5, 7, 3]
            assert list(nc["line"][:]) == ["100", "200", "300"]
            np.testing.assert_array_equal(nc["fid"][:], fids)
            for name, v in samples.items():
                np.testing.assert_array_equal(nc[name][:], v)
                assert nc[name].dtype == v.dtype.newbyteorder("=")
            assert nc["MAG"].units == "nT"
            assert nc["BOTH"].dimensions == ("sample", "BOTH_hit", "BOTH_element")


def test_convert_of_a_bad_file_fails_cleanly(tmp_path):
    bad = tmp_path / "bad.gbn"
    bad.write_bytes(b"OASIS BINARY DATA\x1a\x05" + b"\0" * 192)
    target = tmp_path / "out.nc"
    run = subprocess.run([sys.executable, "-m", "gbn._netcdf", str(bad), str(target)], capture_output=True,
                         text=True)
    assert run.returncode == 1
    assert str(bad) in run.stderr and "1000403" in run.stderr
    assert os.listdir(tmp_path) == ["bad.gbn"]


def test_convert_to_a_name_of_255_bytes_keeping_the_mode(surveyed, tmp_path):
    path, _, samples, _ = surveyed
    target = tmp_path / ("n" * 252 + ".nc")
    assert _netcdf.main([path, str(target)]) == 0
    target.chmod(0o640)
    assert _netcdf.main([path, str(target)]) == 0
    assert sorted(os.listdir(tmp_path)) == sorted(["s.gbn", target.name])
    assert target.stat().st_mode & 0o777 == 0o640
    with xr.open_dataset(target, engine="netcdf4") as ds:
        np.testing.assert_array_equal(ds["MAG"].values, samples["MAG"])


def test_engine_name_when_installed(surveyed):
    if "gbn" not in xr.backends.list_engines():
        pytest.skip("the xarray.backends entry point is not installed")
    path, _, samples, _ = surveyed
    np.testing.assert_array_equal(xr.open_dataset(path, engine="gbn")["MAG"].values, samples["MAG"])
    # without an engine named, xarray picks this one for a GBN file
    assert xr.open_dataset(path).attrs["featureType"] == "trajectory"


def test_strided_and_picked_samples_read_only_their_own_fids(tmp_path):
    from test_scan import build

    rows = 100000  # 400 KB of MAG in one line, and a line after it
    values = {"MAG": np.arange(rows, dtype="<f4")}
    path = tmp_path / "long.gbn"
    path.write_bytes(build([("MAG", 4, 1, 1, [])], [(1, 1, 20240101, 0, values, 0, 0),
                                                    (2, 1, 20240101, rows, {"MAG": values["MAG"][:10]}, 0, 0)]))
    ds = gxr.open_dataset(str(path))
    want = np.concatenate([values["MAG"], values["MAG"][:10]])
    for key, samples in ((slice(None, None, 50000), 3), ([99999, 3, 100004, 3], 3), (slice(7, None, 50001), 3)):
        gscan.reset_read_stats()
        np.testing.assert_array_equal(ds["MAG"][key].values, want[key])
        # a block header and one value per sample far from the others
        assert gscan.read_stats()["bytes"] == samples * (29 + 4), key
    np.testing.assert_array_equal(ds["fid"][[0, 100009]].values, [0, 100009])


def test_many_lines_read_in_one_call_match_line_by_line(tmp_path):
    from test_scan import build, values_for

    chans = [("MAG", 4, 1, 1, []), ("EM", 2, 3, 1, []), ("H", 3, 1, 2, [])]
    lines, fid = [], 0
    for n in range(60):
        rows = 1 + n % 3
        lines.append((n + 1, 1, 20240101, fid, {c[0]: values_for(c[1], c[2], c[3], rows, n * 7 + i)
                                                 for i, c in enumerate(chans)}, 0, 0))
        fid += rows + 5
    path = tmp_path / "many.gbn"
    path.write_bytes(build(chans, lines))
    ds = gxr.open_dataset(str(path))
    for name in ("MAG", "EM", "H"):
        want = np.concatenate([ln[4][name] for ln in lines])
        np.testing.assert_array_equal(ds[name].values, want)
        for key in (slice(3, 110), slice(1, None, 2), [5, 0, 119, 5]):
            np.testing.assert_array_equal(ds[name][key].values, want[key])
