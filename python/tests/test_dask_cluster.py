"""Dask keys that follow each file's identity, and reads under an in-process cluster."""

import importlib
import os

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import gbn.dask as gdask  # noqa: E402
from test_dask import expected_frame  # noqa: E402
from test_scan import survey  # noqa: E402

gscan = importlib.import_module("gbn.scan")

SHAPES = ((1, 1, 20200101, 0, 6), (2, 1, 20200101, 100, 4))


def _rewrite(path, seed, how):
    """The same layout and size with other values: in place (new mtime), or renamed over it keeping the mtime."""
    before = os.stat(path)
    if how == "in place":
        lines = survey(path, line_shapes=SHAPES, seed=seed)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000))
    else:
        tmp = path + ".new"
        lines = survey(tmp, line_shapes=SHAPES, seed=seed)
        os.utime(tmp, ns=(before.st_atime_ns, before.st_mtime_ns))
        os.replace(tmp, path)
    after = os.stat(path)
    assert after.st_size == before.st_size
    return pd.concat(expected_frame(lines), ignore_index=True)


@pytest.mark.parametrize("how", ["in place", "renamed over"])
def test_keys_change_with_the_file_and_only_with_it(tmp_path, how):
    p = str(tmp_path / "a.gbn")
    old = pd.concat(expected_frame(survey(p, line_shapes=SHAPES, seed=1)), ignore_index=True)
    first = gdask.read_dataframe([p])
    assert gdask.read_dataframe([p])._name == first._name  # deterministic while the file stays
    arr = gdask.read_array([p], "MAG")
    pd.testing.assert_frame_equal(first.compute(scheduler="sync"), old)
    new = _rewrite(p, seed=2, how=how)
    assert not new.equals(old)
    again = gdask.read_dataframe([p])
    assert again._name != first._name and gdask.read_array([p], "MAG").name != arr.name
    pd.testing.assert_frame_equal(again.compute(scheduler="sync"), new)


@pytest.fixture(scope="module")
def in_process_client():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp://", host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def test_an_in_process_cluster_reads_and_serves_no_stale_values(tmp_path, in_process_client):
    client = in_process_client
    p = str(tmp_path / "a.gbn")
    old = pd.concat(expected_frame(survey(p, line_shapes=SHAPES, seed=1)), ignore_index=True)
    # called from the client's thread, with a worker living in this process
    kept = gdask.read_dataframe([p]).persist()
    pd.testing.assert_frame_equal(kept.compute(), old)
    new = _rewrite(p, seed=2, how="renamed over")
    pd.testing.assert_frame_equal(gdask.read_dataframe([p]).compute(), new)
    np.testing.assert_array_equal(gdask.read_array([p], "MAG").compute(), new["MAG"].to_numpy())
    # inside a task the scan still runs on the cluster, through the task's own client
    nested = client.submit(lambda ps: int(gscan.scan(ps)["rows"].sum()), [p]).result()
    assert nested == len(new)
    del kept


def test_a_scan_run_on_the_event_loop_indexes_where_it_is(tmp_path, in_process_client):
    # client.run calls the function on the worker's event loop, where nothing may wait for the cluster
    p = str(tmp_path / "a.gbn")
    lines = survey(p, line_shapes=SHAPES, seed=3)
    rows = in_process_client.run(lambda: int(gscan.scan([p])["rows"].sum()))
    assert list(rows.values()) == [sum(len(f) for f in expected_frame(lines))]
