"""Dask DataFrames and arrays over many GBN files."""

import importlib
import os
import pickle

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

import gbn.dask as gdask  # noqa: E402
gscan = importlib.import_module("gbn.scan")  # the module; `gbn.scan` names its function
from test_scan import BLOCK_HEAD, CHANNELS, DTYPES, build, survey  # noqa: E402


def expected_frame(lines):
    """The rows of a fixture file's lines, built from the values written."""
    dates = {}
    frames = []
    for number, flight, date, start, values, _version, _type in lines:
        flight = flight or 9999
        rows = len(next(iter(values.values())))
        cols = {"line": np.full(rows, number, "int32"), "line_type": np.zeros(rows, "int32"),
                "flight": np.full(rows, flight, "int32"), "date": np.full(rows, dates.setdefault(flight, date), "int32"),
                "fid": np.arange(start, start + rows, dtype="int32")}
        for name, v in values.items():
            flat = np.asarray(v).reshape(rows, -1)
            if flat.shape[1] == 1:
                cols[name] = flat[:, 0]
            else:
                for k in range(flat.shape[1]):
                    cols[f"{name}[{k}]"] = flat[:, k]
        frames.append(pd.DataFrame(cols))
    return frames


@pytest.fixture
def archive(tmp_path):
    """Three files of different line layouts; their expected frames in order."""
    line_shapes = [
        ((100, 1, 20120404, 10, 5), (200, 1, 20120404, 0, 7), (300, 2, 20120405, 1000, 3)),
        ((1, 0, 20200101, 0, 4),),
        ((5, 3, 20210101, 7, 6), (6, 3, 20210102, 13, 2)),
    ]
    paths, frames = [], []
    for i, line_shape in enumerate(line_shapes):
        p = tmp_path / f"f{i}.gbn"
        frames += expected_frame(survey(p, line_shapes=line_shape, seed=i))
        paths.append(str(p))
    whole = pd.concat(frames, ignore_index=True)
    return paths, whole


def test_dataframe_is_every_file_line_by_line_under_one_index(archive):
    paths, whole = archive
    ddf = gdask.read_dataframe(paths, blocksize=None)
    assert ddf.npartitions == 6
    assert ddf.known_divisions and ddf.divisions == (0, 5, 12, 15, 19, 25, 26)
    got = ddf.compute(scheduler="sync")
    pd.testing.assert_frame_equal(got, whole)
    pd.testing.assert_frame_equal(ddf.dtypes.to_frame(), got.dtypes.to_frame())
    # a division lookup touches only the partition it names
    pd.testing.assert_frame_equal(ddf.loc[12:14].compute(scheduler="sync"), whole.loc[12:14])


def test_dataframe_equals_the_package_read_of_each_file(archive):
    gbn = pytest.importorskip("gbn")
    if not hasattr(gbn, "read"):
        pytest.skip("gbn.read is not built")
    paths, _ = archive
    want = pd.concat([gbn.read(p) for p in paths], ignore_index=True)
    pd.testing.assert_frame_equal(gdask.read_dataframe(paths).compute(scheduler="sync"), want)


def test_lines_and_columns_pick_partitions_and_columns(archive):
    paths, whole = archive
    ddf = gdask.read_dataframe(paths, columns=["line", "EM", "BOTH[3]"], lines=[200, (5, 0)], blocksize=None)
    assert list(ddf.columns) == ["line", "EM[0]", "EM[1]", "EM[2]", "BOTH[3]"]
    got = ddf.compute(scheduler="sync")
    want = whole[whole["line"].isin([200, 5])][list(ddf.columns)].reset_index(drop=True)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want)
    assert ddf.divisions == (0, 7, 12)
    with pytest.raises(KeyError, match="NOPE"):
        gdask.read_dataframe(paths, columns=["NOPE"])
    with pytest.raises(ValueError, match="no line"):
        gdask.read_dataframe(paths, lines=[999])


def _bytes_read(compute):
    gscan.reset_read_stats()
    out = compute()
    return gscan.read_stats()["bytes"], out


def test_projection_reads_only_the_projected_channels_bytes(archive):
    paths, whole = archive
    ddf = gdask.read_dataframe(paths)
    ddf[["line"]].compute(scheduler="sync")  # every file's channel table now known to this process
    headers_only, _ = _bytes_read(lambda: ddf[["line"]].compute(scheduler="sync"))
    mag, got = _bytes_read(lambda: ddf[["line", "MAG"]].compute(scheduler="sync"))
    # MAG is float32: its values and its block's header in each of the six lines, nothing more
    assert mag - headers_only == 4 * len(whole) + BLOCK_HEAD * 6
    pd.testing.assert_frame_equal(got, whole[["line", "MAG"]])
    full, _ = _bytes_read(lambda: ddf.compute(scheduler="sync"))
    sizes = {c[0]: np.dtype(DTYPES[c[1]]).itemsize * c[2] * c[3] for c in CHANNELS}
    # lines this small, read whole, go through the core's window: every block at least, the files at most
    need = sum(sizes.values()) * len(whole) + BLOCK_HEAD * len(CHANNELS) * 6
    assert need <= full - headers_only <= need + sum(os.path.getsize(p) for p in paths)
    # the keyword later dask versions pass does the same
    part = gdask.read_dataframe(paths)
    reader = part.dask.layers[part._name].io_func
    first = _first_part(paths)
    one, frame = _bytes_read(lambda: reader(first, columns=["MAG"]))
    none, _ = _bytes_read(lambda: reader(first, columns=["fid"]))
    assert list(frame.columns) == ["MAG"] and one - none == BLOCK_HEAD + 4 * 5


def _first_part(paths):
    ix = gscan.index_file(paths[0])
    ln = ix.lines[0]
    line = (ln.index, ln.position, ln.rows, ln.start_fid, ln.number, ln.line_type, ln.flight, ln.date)
    return gdask.Part(ix.path, ix.identity, 0, ln.rows, np.array([line], dtype=np.int64))


def test_an_increment_rounded_as_other_writers_store_it_reads_as_gbn_read_does(tmp_path):
    gbn = pytest.importorskip("gbn")
    # 0.1 kept as the nearest float32: its reciprocal is a hair below 10, yet a fid holds 10 samples
    rounded = float(np.float32(0.1))
    assert int(1.0 / rounded) == 9
    ch = [("T", 3, 1, 10, []), ("M", 4, 1, 1, [])]
    lines = []
    for n, (start, rows) in enumerate(((0, 3), (50, 4))):
        t = np.arange(n * 100, n * 100 + rows * 10, dtype="<i4").reshape(rows, 10)
        m = np.arange(rows, dtype="<f4") + n
        lines.append((n + 1, 1, 20200101, start, {"T": t, "M": m}, 0, 0))
    p = tmp_path / "rounded.gbn"
    p.write_bytes(build(ch, lines, increments={"T": rounded}))
    want = pd.concat(expected_frame(lines), ignore_index=True)
    direct = gbn.read(str(p))
    pd.testing.assert_frame_equal(direct, want)
    pd.testing.assert_frame_equal(gdask.read_dataframe([str(p)]).compute(scheduler="sync"), direct)
    np.testing.assert_array_equal(gdask.read_array([str(p)], "T").compute(scheduler="sync"),
                                  np.concatenate([ln[4]["T"] for ln in lines]))


def test_reader_and_part_pickle_as_path_line_and_position(archive):
    paths, whole = archive
    ddf = gdask.read_dataframe(paths, columns=["fid", "HIT"])
    reader = ddf.dask.layers[ddf._name].io_func
    part = _first_part(paths)
    blob = pickle.dumps((reader, part))
    assert len(blob) < 2000
    reader2, part2 = pickle.loads(blob)
    assert part2.path == paths[0] and part2.lines.tolist() == part.lines.tolist()
    pd.testing.assert_frame_equal(reader2(part2), whole.loc[0:4, list(ddf.columns)])


def test_a_file_that_fails_is_named(archive, tmp_path):
    paths, _ = archive
    bad = tmp_path / "bad.gbn"
    bad.write_bytes(b"OASIS BINARY DATA but no terminator")
    with pytest.raises(gscan.GbnError) as e:
        gdask.read_dataframe(paths + [str(bad)])
    assert str(bad) in str(e.value) and e.value.code == 1000203
    # a file that changes between the scan and the read
    ddf = gdask.read_dataframe(paths)
    with open(paths[2], "r+b") as f:
        f.truncate(200)
    with pytest.raises(gscan.GbnError) as e:
        ddf.compute(scheduler="sync")
    assert paths[2] in str(e.value)


def test_differing_channel_tables_give_the_union_or_a_clear_error(tmp_path):
    a, b, c = (str(tmp_path / n) for n in ("a.gbn", "b.gbn", "c.gbn"))
    fa = expected_frame(survey(a, line_shapes=((1, 1, 20200101, 0, 3),), channels=CHANNELS[:3]))
    fb = expected_frame(survey(b, line_shapes=((2, 1, 20200101, 0, 2),), channels=[CHANNELS[0], CHANNELS[5]]))
    got = gdask.read_dataframe([a, b]).compute(scheduler="sync")
    assert list(got.columns) == ["line", "line_type", "flight", "date", "fid", "X", "MAG", "B8", "I32"]
    # int8 B8 and int32 I32 are missing from one file each: float64 with NaN there
    assert got["B8"].dtype == np.float64 and got["I32"].dtype == np.float64
    assert got["B8"].tolist()[:3] == fa[0]["B8"].tolist() and got["B8"][3:].isna().all()
    assert got["I32"][:3].isna().all() and got["I32"][3:].tolist() == fb[0]["I32"].tolist()
    assert got["MAG"].dtype == np.float32 and got["MAG"][3:].isna().all()
    clash = [("X", 4, 1, 1, [])]  # X as float32 where the others hold float64
    survey(c, line_shapes=((3, 1, 20200101, 0, 2),), channels=clash)
    with pytest.raises(ValueError) as e:
        gdask.read_dataframe([a, c])
    assert a in str(e.value) and c in str(e.value) and "float32" in str(e.value)


def test_read_array_is_one_chunk_per_line(archive):
    paths, whole = archive
    arr = gdask.read_array(paths, "BOTH", blocksize=None)
    assert arr.shape == (27, 2, 2) and arr.dtype == np.dtype("<i4")
    assert arr.chunks == ((5, 7, 3, 4, 6, 2), (2,), (2,))
    flat = whole[[f"BOTH[{k}]" for k in range(4)]].to_numpy().reshape(-1, 2, 2)
    np.testing.assert_array_equal(arr.compute(scheduler="sync"), flat)
    gscan.reset_read_stats()
    np.testing.assert_array_equal(arr[5:12].compute(scheduler="sync"), flat[5:12])
    assert gscan.read_stats()["bytes"] < 7 * 16 + 2000  # one line's values and a few headers
    with pytest.raises(KeyError):
        gdask.read_array(paths, "NOPE")


def test_a_chunk_is_read_and_reduced_in_one_task(archive):
    """A chunk's read fuses with what is computed on it: n chunks reduced are n tasks and the
    aggregate, not a read, a sum and the alias between them for each."""
    import dask

    paths, whole = archive
    arr = gdask.read_array(paths, "MAG", blocksize=None)
    assert gdask.read_array(paths, "MAG", blocksize=None).name == arr.name
    assert arr.numblocks == (6,)
    mag = whole["MAG"].to_numpy()
    # split_every: the reduction's tree in one step
    for reduced, expected in ((arr.sum(split_every=8), mag.sum()),
                              ((arr * 2 + 1).max(split_every=8), (mag * 2 + 1).max())):
        (opt,) = dask.optimize(reduced)
        assert len(dict(opt.__dask_graph__())) == 7
        np.testing.assert_allclose(reduced.compute(scheduler="sync"), expected, rtol=1e-6)


def test_on_a_cluster_of_two_worker_processes(archive):
    distributed = pytest.importorskip("distributed")
    paths, whole = archive
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        inv = gscan.scan(paths, client=client)
        assert inv["rows"].sum() == len(whole) and inv["error"].isna().all()
        gscan._forget()
        ddf = gdask.read_dataframe(paths)  # the default client runs the scan
        got = client.compute(ddf[["fid", "MAG", "EM[0]", "EM[1]", "EM[2]"]]).result()
        pd.testing.assert_frame_equal(got, whole[["fid", "MAG", "EM[0]", "EM[1]", "EM[2]"]])
        # the workers opened the files themselves: the values came through their reads
        per_worker = client.run(lambda: gscan.read_stats()["bytes"])
        assert sum(per_worker.values()) >= len(whole) * (4 + 12)
        # scan from inside a task uses the cluster too
        nested = client.submit(lambda ps: gscan.scan(ps)["rows"].sum(), paths).result()
        assert nested == len(whole)
        # a dataset's arrays read by workers that hold no file open: each opens it with the dataset's index
        gxr = pytest.importorskip("gbn.xarray")
        client.run(lambda: gscan._kept.clear())
        ds = gxr.open_dataset(paths[0], chunks={})
        np.testing.assert_array_equal(client.compute(ds["MAG"].data).result(), whole["MAG"][:15].to_numpy())
        held = client.run(lambda: list(gscan._kept))
        assert [paths[0]] in held.values() and all(h in ([], [paths[0]]) for h in held.values())
        # the backend array carried in each chunk's task, as inline_array=True has it
        inline = gxr.open_dataset(paths[2], chunks={}, inline_array=True)["MAG"].data
        np.testing.assert_array_equal(client.compute(inline).result(), whole["MAG"][19:].to_numpy())


def _gbn_cli():
    import os

    bin_dir = os.environ.get("GBN_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
    path = os.path.join(bin_dir, "gbn")
    return path if os.path.exists(path) else None


def test_dataframe_equals_what_the_plugin_dumps(archive, tmp_path):
    import io
    import subprocess

    cli = _gbn_cli()
    if cli is None:
        pytest.skip("the gbn tool is not built")
    paths, _ = archive
    got = gdask.read_dataframe(paths).compute(scheduler="sync")
    dumped = pd.concat([pd.read_csv(io.BytesIO(subprocess.run([cli, "dump", p], capture_output=True, check=True)
                                               .stdout), float_precision="round_trip") for p in paths],
                       ignore_index=True)
    assert list(dumped.columns) == list(got.columns)
    for col in got.columns:
        # the tool prints each value in its shortest exact form, so parsing it back gives the same value
        np.testing.assert_array_equal(dumped[col].to_numpy().astype(got[col].dtype), got[col].to_numpy(), col)


def test_a_long_line_of_array_channels_is_spread_whole(tmp_path):
    # longer than one step of the transposing copy, and not a multiple of it
    p = str(tmp_path / "long.gbn")
    chans = [("EM", 4, 3, 1, []), ("BOTH", 3, 2, 2, []), ("MAG", 4, 1, 1, [])]
    want = expected_frame(survey(p, line_shapes=((1, 1, 20200101, 0, 5000),), channels=chans))[0]
    pd.testing.assert_frame_equal(gdask.read_dataframe([p]).compute(scheduler="sync"), want)
