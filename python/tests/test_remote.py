"""Files that are not local: read by ranges from an HTTP server on 127.0.0.1 that adds latency."""

import importlib
import os
import pickle

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

import gbn  # noqa: E402
import gbnfixture as fx  # noqa: E402
from rangeserver import RangeServer  # noqa: E402

gscan = importlib.import_module("gbn.scan")
gremote = importlib.import_module("gbn._remote")


def _survey(path, lines=300, seed=0):
    channels = [fx.Channel("X", 5), fx.Channel("MAG", 4, attrs=[("UNITS", "nT")]), fx.Channel("EM", 4, width=3)]
    made = [fx.Line(n + 1, 100 * n, [fx.sample_values(c, 40, seed=seed * 1000 + n * 3 + i) for i, c in enumerate(channels)],
                    flight=1 + n // 100) for n in range(lines)]
    path.write_bytes(fx.build(channels, made))
    return made


@pytest.fixture
def served(tmp_path):
    _survey(tmp_path / "a.gbn")
    server = RangeServer(tmp_path, latency=0.005)
    gremote._cache.clear()
    gscan._kept.clear()
    yield server, tmp_path
    gscan._kept.clear()
    server.stop()


def test_open_read_and_scan_by_ranges_give_what_the_local_file_gives(served):
    server, root = served
    url = server.url + "a.gbn"
    local = gbn.read(root / "a.gbn")
    with gbn.open(url) as f:
        opened = server.count()["GET"]
        # the 300 lines' headers come with a read-ahead of 1 MiB, not a request each
        assert opened <= 3 + os.path.getsize(root / "a.gbn") // gremote.READ_AHEAD
        got = f.read(150, channels=["MAG"])["MAG"]
        np.testing.assert_array_equal(got, local.loc[local["line"] == 150, "MAG"].to_numpy())
        assert f.path == url and len(f.lines) == 300
    pd.testing.assert_frame_equal(gbn.read(url), local)
    inv = gbn.scan([url])
    assert inv["error"].isna().all() and inv["rows"].sum() == len(local)


def test_dask_and_xarray_read_urls(served):
    import gbn.dask as gdask

    xr = pytest.importorskip("xarray")
    server, root = served
    url = server.url + "a.gbn"
    local = gbn.read(root / "a.gbn")
    ddf = gdask.read_dataframe([url], blocksize="64KiB", storage_options={})
    assert ddf.npartitions > 1
    pd.testing.assert_frame_equal(ddf.compute(scheduler="sync"), local)
    # a task on a worker that has not opened the file: the head and its partition's lines, by ranges
    layer = ddf.dask.layers[ddf._name]
    reader, part = pickle.loads(pickle.dumps((layer.io_func, layer.inputs[2])))
    gscan._kept.clear()
    gremote._cache.clear()
    before = server.count()["GET"]
    frame = reader(part)
    pd.testing.assert_frame_equal(frame, local.iloc[frame.index[0]:frame.index[-1] + 1])
    assert server.count()["GET"] - before <= 4
    arr = gdask.read_array([url], "EM", blocksize="64KiB")
    np.testing.assert_array_equal(arr.compute(scheduler="sync")[:, 2], local["EM[2]"].to_numpy())
    ds = xr.open_dataset(url, engine="gbn")
    np.testing.assert_array_equal(ds["MAG"].values, local["MAG"].to_numpy())


def test_what_was_fetched_is_kept_by_url_size_and_etag(served):
    server, root = served
    url = server.url + "a.gbn"
    first = gbn.read(url)
    gets = server.count()["GET"]
    pd.testing.assert_frame_equal(gbn.read(url), first)
    assert server.count()["GET"] == gets  # only a HEAD to learn it is unchanged
    # a new version under the same URL, of the same size: another ETag, read afresh
    _survey(root / "b.gbn", seed=7)
    os.replace(root / "b.gbn", root / "a.gbn")
    again = gbn.read(url)
    assert server.count()["GET"] > gets
    pd.testing.assert_frame_equal(again, gbn.read(root / "a.gbn"))
    assert not again.equals(first)


def test_remote_faults_are_errors_that_name_the_url(tmp_path):
    _survey(tmp_path / "a.gbn", lines=1200)  # more than one piece of read-ahead
    gremote._cache.clear()
    for ranges, fail_from, expect in ((True, None, None), (False, None, "ranges"), (True, 1_100_000, "reading")):
        server = RangeServer(tmp_path, ranges=ranges)
        server.fail_gets_from = fail_from
        try:
            with pytest.raises(FileNotFoundError):
                gbn.open(server.url + "missing.gbn")
            if expect is None:
                continue
            with pytest.raises(gbn.GbnError) as e:
                gbn.read(server.url + "a.gbn")
            assert server.url + "a.gbn" in str(e.value) and expect in str(e.value)
        finally:
            server.stop()
            gremote._cache.clear()
