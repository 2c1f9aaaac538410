"""Partitions of consecutive lines by size, with the divisions known."""

import importlib
import os
import pickle

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

import gbn  # noqa: E402
import gbn.dask as gdask  # noqa: E402
import gbnfixture as fx  # noqa: E402
from test_dask import expected_frame  # noqa: E402
from test_scan import CHANNELS, survey  # noqa: E402

gscan = importlib.import_module("gbn.scan")

FID_BYTES = 8 + 4 + 1 + 2 + 2 + 4 + 12 + 8 + 16  # the stored bytes of one fid of CHANNELS


def test_fifty_thousand_small_lines_are_a_few_partitions(tmp_path):
    channels = [fx.Channel("A", 5), fx.Channel("B", 2, hits=2)]
    lines = [fx.Line(n + 1, n * 3, [np.full((2, 1, 1), n, "<f8"), np.full((2, 2, 1), n % 30000, "<i2")],
                     flight=1 + n // 20000) for n in range(50_000)]
    path = str(tmp_path / "small.gbn")
    with open(path, "wb") as f:
        f.write(fx.build(channels, lines))
    ddf = gdask.read_dataframe([path], blocksize="256KiB")
    # 12 bytes a fid, 2 fids a line: 10,922 lines to a partition
    assert ddf.npartitions == 5 and max(np.diff(ddf.divisions)) == 21_844
    assert ddf.known_divisions and ddf.divisions[0] == 0 and ddf.divisions[-1] == 99_999
    pd.testing.assert_frame_equal(ddf.compute(scheduler="sync"), gbn.read(path))
    assert gdask.read_dataframe([path]).npartitions == 1
    arr = gdask.read_array([path], "B", blocksize="64KiB")  # 4 bytes of B a fid
    assert len(arr.chunks[0]) == 7 and max(arr.chunks[0]) == 16384
    np.testing.assert_array_equal(arr.compute(scheduler="sync").ravel(),
                                  np.repeat(np.arange(50_000) % 30000, 4).astype("<i2"))


@pytest.mark.parametrize("blocksize", [1, 200 * FID_BYTES, 450 * FID_BYTES, "1MiB"])
def test_lines_are_grouped_in_order_up_to_the_blocksize(tmp_path, blocksize):
    sizes = [(100, 120), (101, 80), (102, 260), (103, 5), (104, 5), (105, 300)], [(7, 150), (8, 40)]
    paths, frames = [], []
    for k, shape in enumerate(sizes):
        p = str(tmp_path / f"f{k}.gbn")
        frames += expected_frame(survey(p, line_shapes=[(n, 1, 20200101, 0, rows) for n, rows in shape], seed=k))
        paths.append(p)
    ddf = gdask.read_dataframe(paths, blocksize=blocksize)
    limit = blocksize if isinstance(blocksize, int) else 1 << 20
    got = [ddf.get_partition(i).compute(scheduler="sync") for i in range(ddf.npartitions)]
    pd.testing.assert_frame_equal(pd.concat(got), pd.concat(frames, ignore_index=True))
    assert list(ddf.divisions[:-1]) == [int(g.index[0]) for g in got]
    for k, g in enumerate(got):
        n_lines = g["line"].nunique()
        assert n_lines == 1 or len(g) * FID_BYTES <= limit
        files = {100 <= n < 200 for n in g["line"]}
        assert len(files) == 1  # never across files
        if k + 1 < len(got) and files == {100 <= n < 200 for n in got[k + 1]["line"]}:
            # the next line did not fit
            first_next = got[k + 1][got[k + 1]["line"] == got[k + 1]["line"].iloc[0]]
            assert (len(g) + len(first_next)) * FID_BYTES > limit


def test_short_and_long_lines_of_one_partition_keep_their_keys_fids_and_array_channels(tmp_path):
    # the key columns go in pieces of a few thousand rows and the array channels in pieces of 256 KiB:
    # lines shorter, longer and on either side of those, in one partition
    p = str(tmp_path / "mixed.gbn")
    shapes = [(1, 1, 20200101, 7, 3), (2, 1, 20200101, 50, 9000), (3, 2, 20200102, 0, 4), (4, 2, 20200102, 9, 5000),
              (5, 2, 20200102, 100, 5000), (6, 3, 20200103, 5, 1)]
    want = pd.concat(expected_frame(survey(p, line_shapes=shapes, seed=3)), ignore_index=True)
    ddf = gdask.read_dataframe([p])
    assert ddf.npartitions == 1
    pd.testing.assert_frame_equal(ddf.compute(scheduler="sync"), want)


def test_a_blocksize_that_is_not_a_size_is_refused(tmp_path):
    p = str(tmp_path / "a.gbn")
    survey(p, channels=CHANNELS[:2])
    for bad in (0, -5, "lots", 1.5, True):
        with pytest.raises((ValueError, TypeError)):
            gdask.read_dataframe([p], blocksize=bad)


def _many_lines(path, n=8000, seed=0):
    channels = [fx.Channel("A", 5), fx.Channel("B", 2, hits=2)]
    lines = [fx.Line(k + 1, k * 10, [np.full((3, 1, 1), k + seed, "<f8"), np.full((3, 2, 1), k % 1000, "<i2")])
             for k in range(n)]
    with open(path, "wb") as f:
        f.write(fx.build(channels, lines))


def test_a_process_that_never_indexed_the_file_reads_by_the_shipped_lines(tmp_path):
    p = str(tmp_path / "many.gbn")
    _many_lines(p)
    ddf = gdask.read_dataframe([p], blocksize=200 * 3 * 12)  # 200 lines a partition
    assert ddf.npartitions == 40
    want = gbn.read(p)
    layer = ddf.dask.layers[ddf._name]
    reader, part = layer.io_func, layer.inputs[4]
    reader, part = pickle.loads(pickle.dumps((reader, part)))  # as a worker gets them
    gscan._kept.clear()  # this process no longer holds the file indexed
    gscan.reset_read_stats()
    got = reader(part)
    pd.testing.assert_frame_equal(got, want.iloc[2400:3000])
    # the head and first line (some KiB), and the partition's 19 KB through a window of 64 KiB for
    # each of its two channels: a walk over the 8,000 lines reads the whole 990 KB
    assert gscan.read_stats()["bytes"] < 200_000
    assert gscan.kept(p, part.identity) is None
    # a file rewritten since the scan is refused, not read by the old index
    _many_lines(p, seed=5)
    st = os.stat(p)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    with pytest.raises(gbn.GbnError, match="changed since it was scanned"):
        reader(part)


def test_array_chunks_run_across_files(tmp_path):
    paths, want = [], []
    for k, rows in enumerate((5, 300, 7)):
        p = str(tmp_path / f"f{k}.gbn")
        lines = survey(p, line_shapes=[(1, 1, 20200101, 0, rows), (2, 1, 20200101, 500, 3)], seed=k)
        want += [ln[4]["EM"] for ln in lines]
        paths.append(p)
    want = np.concatenate(want)
    # EM is 12 bytes a fid: 200 fids a chunk, a larger line alone
    arr = gdask.read_array(paths, "EM", blocksize=200 * 12)
    assert arr.chunks[0] == (8, 300, 13) and arr.chunks[1] == (3,)
    np.testing.assert_array_equal(arr.compute(scheduler="sync"), want)
    one = gdask.read_array(paths, "EM")
    assert one.numblocks == (1, 1)
    np.testing.assert_array_equal(one.compute(scheduler="sync"), want)
