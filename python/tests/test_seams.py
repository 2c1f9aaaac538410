"""What the package must not lose or refuse at its seams: channels named
like its own columns, lines without fids, paths that are not UTF-8."""

import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

import gbn
import gbnfixture as fx

gscan = importlib.import_module("gbn.scan")


@pytest.fixture
def key_named(tmp_path):
    """A file whose channels are named like the key columns (and one like the renamed form)."""
    names = ["fid", "date", "line", "flight", "line_type", "rowsize", "fid_channel", "MAG"]
    channels = [fx.Channel(n, 3 if n != "MAG" else 4) for n in names]
    lines = []
    for k, (number, start, rows) in enumerate(((10, 100, 4), (20, 0, 3))):
        lines.append(fx.Line(number, start, [fx.sample_values(c, rows, seed=k * 10 + i)
                                             for i, c in enumerate(channels)]))
    path = tmp_path / "keys.gbn"
    path.write_bytes(fx.build(channels, lines))
    exposed = ["fid_channel", "date_channel", "line_channel", "flight_channel", "line_type_channel",
               "rowsize_channel", "fid_channel_channel", "MAG"]
    want = {e: np.concatenate([ln.values[i].reshape(-1) for ln in lines]) for i, e in enumerate(exposed)}
    return path, names, exposed, want


def test_channels_named_like_key_columns_are_read_as_name_channel_everywhere(key_named):
    path, names, exposed, want = key_named
    with pytest.warns(gbn.GbnWarning, match="fid_channel") as said:
        df = gbn.read(path)
    assert len(said) == 1
    assert list(df.columns) == ["line", "line_type", "flight", "date", "fid"] + exposed
    assert df["fid"].dtype == np.int32
    assert df["fid"].tolist() == [100, 101, 102, 103, 0, 1, 2] and df["line"].tolist() == [10] * 4 + [20] * 3
    for e in exposed:
        np.testing.assert_array_equal(df[e].to_numpy(), want[e])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", gbn.GbnWarning)
        with gbn.open(path) as f:
            assert list(f.channels["name"]) == exposed and list(f.channels["host_name"]) == names
            # the host's name finds the channel too
            np.testing.assert_array_equal(f.read(10, channels=["fid"])["fid_channel"], want["fid_channel"][:4])

        ddf = gbn.dask.read_dataframe([str(path)])
        got = ddf.compute(scheduler="sync")
        pd.testing.assert_frame_equal(got.reset_index(drop=True), df)
        assert ddf["fid"].dtype == np.int32

        ds = gbn.xarray.open_dataset(path)
        np.testing.assert_array_equal(ds["date_channel"].values, want["date_channel"])
        np.testing.assert_array_equal(ds["fid"].values, df["fid"].to_numpy())
        assert ds["rowsize"].values.tolist() == [4, 3]


def test_writing_a_read_table_stores_the_channels_under_their_own_names(key_named, tmp_path):
    path, names, exposed, want = key_named
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", gbn.GbnWarning)
        df = gbn.read(path)
        out = tmp_path / "again.gbn"
        gbn.write(out, df)
        with gbn.open(out) as f:
            assert list(f.channels["host_name"]) == names
        pd.testing.assert_frame_equal(gbn.read(out), df)


def test_a_line_without_fids_gives_empty_arrays_and_the_lines_after_it(tmp_path):
    chans = [fx.Channel("A", 3), fx.Channel("E", 4, width=2)]
    shapes = ((1, 10, 3), (2, 20, 0), (3, 5, 2))
    lines = [fx.Line(n, start, [fx.sample_values(c, rows, seed=n * 10 + i) for i, c in enumerate(chans)])
             for n, start, rows in shapes]
    path = tmp_path / "empty.gbn"
    path.write_bytes(fx.build(chans, lines))
    with gbn.open(path) as f:
        got = f.read(2)
        assert got["A"].shape == (0,) and got["A"].dtype == np.int32
        assert got["E"].shape == (0, 2) and got["E"].dtype == np.float32
        seen = [(ln.line, arrays["A"].shape[0]) for ln, arrays in f.iter_lines()]
        assert seen == [(1, 3), (2, 0), (3, 2)]
        np.testing.assert_array_equal(f.read(3)["E"], lines[2].values[1].reshape(2, 2))
        assert len(f.to_pandas()) == 5


def test_lines_name_both_dates_and_the_header_is_trimmed(tmp_path):
    # the line header says one day, its flight (first line of flight 1) another
    chans = [fx.Channel("A", 3)]
    lines = [fx.Line(1, 0, [np.zeros((2, 1, 1))], date=20200101), fx.Line(2, 5, [np.zeros((1, 1, 1))], date=20200102)]
    path = tmp_path / "dates.gbn"
    path.write_bytes(fx.build(chans, lines))
    with gbn.open(path) as f:
        assert f.lines["line_date"].tolist() == [20200101, 20200102]
        assert f.lines["date"].tolist() == f.flights["date"].tolist() * 2 == [20200101] * 2
        assert set(f.to_pandas()["date"]) == {20200101}
        assert [ln.date for ln, _ in f.iter_lines()] == [20200101] * 2
        assert f.header == {"date": "2012/04/04", "time": "08:54:17", "database": "fixture"}
    inv = gbn.scan([str(path)])
    assert inv["date"].tolist() == [20200101] * 2 and inv["line_date"].tolist() == [20200101, 20200102]


def test_an_error_that_names_a_line_says_it_in_line(tmp_path):
    chans = [fx.Channel("A", 3), fx.Channel("B", 3)]
    good = fx.build(chans, [fx.Line(1, 0, [np.zeros((2, 1, 1))] * 2)], end=False)
    path = tmp_path / "bad.gbn"
    path.write_bytes(good + fx.line_header(4) + fx.line_header(5) + b"\0")
    with pytest.raises(gbn.GbnError, match="line 4") as info:
        gbn.open(path)
    assert info.value.line == "4"


def test_a_failed_write_is_an_io_error_with_an_errno(tmp_path):
    import errno

    from gbn import _gbn

    _gbn._arm_write_fault(2)
    try:
        with pytest.raises(gbn.GbnError) as info:
            gbn.write(tmp_path / "w.gbn", {"line": np.ones(3, "i4"), "fid": np.arange(3), "V": np.ones(3)})
    finally:
        _gbn._arm_write_fault(0)
    assert info.value.errno == errno.EIO and info.value.filename is not None


def test_a_copy_of_a_file_closes_alone(survey_file):
    import copy

    path, _, _ = survey_file
    with gbn.open(path) as f:
        for other in (copy.copy(f), copy.deepcopy(f)):
            other.close()
            assert other.closed and not f.closed
            assert len(f.read(100)["X"]) == 5


@pytest.mark.parametrize("date,ok", [(2024011, False), (20241399, False), (20230229, False), (20240230, False),
                                     (20240229, True), (0, True), (10000101, True)])
def test_the_writer_takes_only_days_of_the_calendar(tmp_path, date, ok):
    data = {"line": np.ones(2, "i4"), "fid": np.arange(2), "date": np.full(2, date), "V": np.ones(2)}
    path = tmp_path / "d.gbn"
    if ok:
        gbn.write(path, data)
        assert set(gbn.read(path)["date"]) == {date}
    else:
        with pytest.raises(ValueError, match="calendar"):
            gbn.write(path, data)
        gbn.write(path, data, lossy=True)
        assert set(gbn.read(path)["date"]) == {0}


def test_gbn_scan_is_the_function_and_the_module(survey_file):
    import types

    path, _, _ = survey_file
    assert isinstance(gbn.scan, types.ModuleType) and gbn.scan is gscan
    assert gbn.scan([str(path)])["line"].tolist() == [100, 200, 300]
    assert gbn.scan.index_file(str(path)).lines[0].rows == 5


def test_probe_of_a_path_that_does_not_exist_is_false(survey_file, tmp_path):
    path, _, _ = survey_file
    assert gbn.probe(path) is True
    assert gbn.probe(tmp_path / "missing.gbn") is False
    assert gbn.probe(tmp_path / "missing.GBN") is False


def test_pip_uninstalls_what_cmake_installed(tmp_path):
    import os
    import shutil
    import subprocess
    import sys

    from conftest import gbn_program

    pytest.importorskip("pip")
    build = os.path.dirname(os.path.dirname(gbn_program()))
    cmake = shutil.which("cmake")
    if cmake is None or not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        pytest.skip("no cmake build tree")
    subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    site = next(tmp_path.glob("lib/python*/site-packages"))
    assert (site / "gbn" / "__init__.py").exists()
    env = dict(os.environ, PYTHONPATH=str(site), PIP_DISABLE_PIP_VERSION_CHECK="1")
    done = subprocess.run([sys.executable, "-m", "pip", "uninstall", "-y", "--break-system-packages", "gbn"],
                          env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert list(site.iterdir()) == []


def test_paths_that_are_not_utf8_bytes_and_pathlike_open_everywhere(survey_file, tmp_path):
    import os

    src, channels, _ = survey_file
    raw = os.fsencode(str(tmp_path)) + b"/" + "测量".encode("gbk") + b".gbn"  # not UTF-8
    with open(raw, "wb") as out:
        out.write(src.read_bytes())
    want = gbn.read(src)
    as_text = os.fsdecode(raw)
    for path in (raw, as_text, __import__("pathlib").Path(as_text)):
        assert gbn.probe(path) is True
        with gbn.open(path) as f:
            assert f.path == as_text and len(f.read(100)["X"]) == 5
        pd.testing.assert_frame_equal(gbn.read(path), want)
        assert gbn.scan([path])["rows"].tolist() == [5, 7, 3]
        assert gbn.xarray.open_dataset(path)["MAG"].shape == (15,)
    # written under such a name, and an error names it
    out = os.fsencode(str(tmp_path)) + b"/" + "副本".encode("gbk") + b".gbn"
    gbn.write(out, want)
    pd.testing.assert_frame_equal(gbn.read(out), want)
    missing = os.fsencode(str(tmp_path)) + b"/" + "无".encode("gbk") + b".gbn"
    with pytest.raises(FileNotFoundError) as info:
        gbn.open(missing)
    assert info.value.filename == os.fsdecode(missing)
    with pytest.raises(TypeError, match="path"):
        gbn.open(3.5)


def test_small_arrays_are_not_a_page_each(survey_file):
    path, _, _ = survey_file
    with gbn.open(path) as f:
        kept = [f.read(300, channels=["MAG"], fids=(1000, 1000))["MAG"] for _ in range(16)]
    addresses = [a.ctypes.data for a in kept]
    assert all(at % 64 == 0 for at in addresses)
    # ordinary allocations: not every one starts a page of its own
    assert any(at % 4096 for at in addresses)


def _table():
    return {"line": np.ones(4, "i4"), "fid": np.arange(4), "V": np.arange(4.0)}


def test_write_keeps_what_is_at_the_path(tmp_path):
    import os
    import stat
    import threading

    kept = tmp_path / "kept.gbn"
    gbn.write(kept, _table())
    kept.chmod(0o640)
    gbn.write(kept, _table())
    assert stat.S_IMODE(kept.stat().st_mode) == 0o640

    # a symlink is written through, its target replaced beside itself
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "t.gbn"
    target.write_bytes(b"old")
    links = tmp_path / "links"
    links.mkdir()
    link = links / "l.gbn"
    link.symlink_to(target)
    gbn.write(link, _table())
    assert link.is_symlink() and os.listdir(links) == ["l.gbn"] and os.listdir(elsewhere) == ["t.gbn"]
    assert gbn.read(target)["V"].tolist() == [0.0, 1.0, 2.0, 3.0]

    # a FIFO stays a FIFO and gets the file's bytes
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    gbn.write(fifo, _table())
    reader.join(10)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert got and got[0][:17] == b"OASIS BINARY DATA"
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "kept.gbn", "links", "pipe"]


def test_write_into_a_device_leaves_it_a_device(tmp_path):
    import os
    import stat

    node = tmp_path / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a null device of our own
    except (PermissionError, OSError) as exc:
        pytest.skip(f"cannot make a device node here: {exc}")
    gbn.write(node, _table())
    assert stat.S_ISCHR(os.stat(node).st_mode)


def test_the_package_is_typed_and_its_stub_says_what_the_extension_has():
    import ast
    import os
    import typing

    from gbn import _gbn

    here = os.path.dirname(gbn.__file__)
    assert os.path.exists(os.path.join(here, "py.typed"))
    stub = ast.parse(open(os.path.join(here, "_gbn.pyi")).read())
    declared = {n.name for n in stub.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert declared == {n for n in dir(_gbn) if not n.startswith("__")}
    reader = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Reader")
    assert {n.name for n in reader.body if isinstance(n, ast.FunctionDef)} - {"__init__"} == {
        n for n in dir(_gbn.Reader) if not n.startswith("__")}
    for fn in (gbn.open, gbn.read, gbn.write, gbn.probe, gbn.scan.scan, gbn.File.read, gbn.File.to_pandas,
               gbn.File.iter_lines, gbn.File.__getitem__, gbn.xarray.open_dataset):
        hints = typing.get_type_hints(fn, localns={"pandas": pd, "xarray": __import__("xarray")})
        assert "return" in hints, fn


def test_a_file_that_does_not_read_back_as_written_is_not_reported_written(tmp_path):
    from gbn import _gbn

    data = {"line": np.ones(1000, "i4"), "fid": np.arange(1000), "V": np.arange(1000.0)}
    path = tmp_path / "keep.gbn"
    path.write_bytes(b"older file")
    # the lines' bytes (the first write of more than 512 bytes) changed on their way out
    _gbn._arm_write_fault(1, corrupt=True)
    try:
        with pytest.raises(gbn.GbnError, match="reads? back"):
            gbn.write(path, data)
    finally:
        _gbn._arm_write_fault(0)
    assert path.read_bytes() == b"older file" and [p.name for p in tmp_path.iterdir()] == ["keep.gbn"]
