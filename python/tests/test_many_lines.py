"""Files of many small lines: the index is numpy tables end to end, and
whole-file reads cut lines anywhere."""

import numpy as np
import pytest

import gbn
import gbn.scan as gscan
import gbn.xarray as gxr
import gbnfixture as fx

N_LINES = 4500  # more than one piece of the index's line iteration


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    chans = [fx.Channel("MAG", 4), fx.Channel("EM", 2, width=3)]
    lines = []
    for i in range(N_LINES):
        rows = i % 7  # every seventh line has no fids
        values = [fx.sample_values(c, rows, seed=i * 2 + k) for k, c in enumerate(chans)]
        second = i >= N_LINES // 2
        lines.append(fx.Line(10 + i, 10 * i, values, flight=2 if second else 1,
                             date=20240202 if second else 20240101, type_=1 if i % 5 == 0 else 0))
    path = tmp_path_factory.mktemp("many") / "many.gbn"
    path.write_bytes(fx.build(chans, lines))
    mag = np.concatenate([ln.values[0].reshape(-1) for ln in lines])
    em = np.concatenate([ln.values[1].reshape(-1, 3) for ln in lines])
    return path, lines, mag, em


def test_the_index_is_tables_of_int64_with_every_line(many):
    path, lines, _, _ = many
    with gbn.open(path) as f:
        table = f._reader.lines()
        assert isinstance(table, np.ndarray) and table.dtype == np.int64 and table.shape == (N_LINES, 10)
        flights = f._reader.flights()
        assert isinstance(flights, np.ndarray) and flights.shape == (2, 4)
        got = f.lines
        assert got["line"].tolist() == [ln.line for ln in lines]
        assert got["rows"].tolist() == [ln.values[0].shape[0] for ln in lines]
        assert got["line_type"].tolist() == [2 if ln.type_ else 0 for ln in lines]
        assert got["start_fid"][got["rows"] > 0].tolist() == [ln.start_fid for ln in lines if len(ln.values[0])]
        assert got["date"].tolist() == [ln.date for ln in lines]
        ends = [max(ln.start_fid + len(ln.values[0]) - 1 for ln in lines if ln.flight == k) for k in (1, 2)]
        assert f.flights.values.tolist() == [[1, 20240101, 0, ends[0]], [2, 20240202, 10 * (N_LINES // 2), ends[1]]]
        assert list(f.flights.dtypes) == [np.int64] * 4
        assert len(f) == sum(ln.values[0].shape[0] for ln in lines)

    ix = gscan.index_file(path)
    seen = list(ix.lines)
    assert [ln.index for ln in seen] == list(range(N_LINES))
    assert [ln.key for ln in seen] == [(ln.line, 2 if ln.type_ else 0) for ln in lines]
    positions = ix.lines.column("position")
    for k in (0, 1, 4095, 4096, N_LINES - 1):
        assert ix.line_at(int(positions[k])).index == k
    assert ix.line_at(int(positions[7]) + 1) is None and ix.line_at(-1) is None
    assert ix.line_at(int(positions[-1]) + 10 ** 6) is None


# (start, stop) of rows: whole file, cut at both ends, on line boundaries, inside a line,
# across too few lines for one call of whole lines, and empty
RANGES = [(None, None), (1, -1), (2, -2), (4, 4001), (0, 21), (21, 4000), (5, 7), (2, 40), (7, 7), (100, 5000)]


def test_whole_file_reads_cut_lines_anywhere(many):
    path, _, mag, em = many
    with gbn.open(path) as f:
        np.testing.assert_array_equal(np.asarray(f["MAG"]), mag)
        for a, b in RANGES:
            np.testing.assert_array_equal(f["MAG"][a:b], mag[a:b])
            np.testing.assert_array_equal(f["EM"][a:b, 1], em[a:b, 1])
        np.testing.assert_array_equal(f["MAG"][3::2], mag[3::2])
        df = f.to_pandas()
        np.testing.assert_array_equal(df["MAG"].to_numpy(), mag)
        sub = f.to_pandas(lines=[12, 40, 13])
        assert sub["line"].tolist() == [12] * 2 + [40] * 2 + [13] * 3
    with gxr.open_dataset(path) as ds:
        np.testing.assert_array_equal(ds.MAG.values, mag)
        for a, b in RANGES:
            np.testing.assert_array_equal(ds.EM[a:b].values, em[a:b])


@pytest.mark.parametrize("scratch", [16 << 20, 64])  # one call of every run, or a call of a few runs each
def test_reads_that_skip_rows_read_each_run_of_a_line(many, monkeypatch, scratch):
    from gbn import _rows

    monkeypatch.setattr(_rows, "_SCRATCH_BYTES", scratch)
    path, _, mag, em = many
    picks = np.flatnonzero(np.arange(len(mag)) % 5 < 2)
    with gbn.open(path) as f:
        for key in (slice(None, None, 2), slice(1, None, 3), slice(3, 9000, 7), picks, picks[::-1], [17, 3, 3, 9000]):
            np.testing.assert_array_equal(f["MAG"][key], mag[key])
            np.testing.assert_array_equal(f["EM"][key, 2], em[key, 2])
    with gxr.open_dataset(path) as ds:
        np.testing.assert_array_equal(ds.EM[1::2].values, em[1::2])


def test_per_line_variables_come_from_the_index(many):
    path, lines, _, _ = many
    with gbn.open(path) as f:
        table = f.lines
    with gxr.open_dataset(path) as ds:
        assert ds.sizes["line"] == N_LINES
        names = ds["line"].values.tolist()
        assert names[:3] == ["10:2", "11", "12"] and names[-1] == f"{10 + N_LINES - 1}"
        assert ds.sel(line="15:2")["line_number"].item() == 15
        for var, col in (("line_number", "line"), ("line_type", "line_type"), ("rowsize", "rows"),
                         ("start_fid", "start_fid"), ("end_fid", "end_fid"), ("date", "date"), ("flight", "flight")):
            got = ds[var]
            assert got.dtype == np.int32, var
            assert got.values.tolist() == table[col].tolist(), var
            assert got[10:20].values.tolist() == table[col][10:20].tolist(), var
            assert got.isel(line=[3, 1]).values.tolist() == table[col][[3, 1]].tolist(), var
        assert int(ds["rowsize"].sum()) == ds.sizes["sample"]


def test_a_table_read_takes_arrays_or_lists_and_refuses_lines_it_lacks(many):
    path, _, mag, _ = many
    with gbn.open(path) as f:
        r = f._reader
        out = np.zeros((6, 1), np.float32)
        # lines 1 and 2 hold rows 0 and 1 to 2 of the file
        r.read_table(np.array([1, 2]), np.array([0, 1]), [0], [out])
        r.read_table([1, 2], [3, 4], [0], [out])
        np.testing.assert_array_equal(out[:, 0], np.concatenate([mag[0:3], mag[0:3]]))
        for lines in ([N_LINES], [-1], [2 ** 40]):
            with pytest.raises(IndexError):
                r.read_table(lines, [0], [0], [out])
        with pytest.raises(ValueError):
            r.read_table([1, 2], [0], [0], [out])
        for rows in ([2 ** 62], [-1]):  # rows far outside the target
            with pytest.raises(ValueError):
                r.read_table([1], rows, [0], [out])
        with pytest.raises(ValueError):
            r.read_table([[1, 2]], [[0, 1]], [0], [out])
        # line 3 holds fids 30 to 32 of the file's rows 3 to 5
        r.read_ranges([3, 3], [32, 30], [32, 31], [0, 1], 0, out)
        np.testing.assert_array_equal(out[:3, 0], mag[[5, 3, 4]])
        for lines, firsts, lasts, rows in (([3], [29], [30], [0]), ([3], [31], [30], [0]), ([7], [70], [70], [0]),
                                           ([3], [30], [32], [4]), ([3], [30], [30], [2 ** 62]), ([3], [30], [30], [-1])):
            with pytest.raises((IndexError, ValueError)):
                r.read_ranges(lines, firsts, lasts, rows, 0, out)
        with pytest.raises(ValueError):
            r.read_ranges([3], [30], [30], [0], 0, np.zeros((6, 1), np.float64))


def test_the_inventory_is_built_from_the_tables(many, tmp_path):
    path, lines, _, _ = many
    missing = tmp_path / "missing.gbn"
    inv = gbn.scan([str(missing), str(path), str(missing)])
    assert len(inv) == N_LINES + 2
    assert inv.dtypes.astype(str).tolist() == ["object"] + ["Int32"] * 7 + ["Int64"] * 2 + ["object"]
    assert inv["path"].tolist() == [str(missing)] + [str(path)] * N_LINES + [str(missing)]
    assert inv["error"].isna().tolist() == [False] + [True] * N_LINES + [False]
    assert inv["line"].isna().tolist() == [True] + [False] * N_LINES + [True]
    assert inv["line"][1:-1].tolist() == [ln.line for ln in lines]
    assert inv["rows"][1:-1].tolist() == [len(ln.values[0]) for ln in lines]
    # a mask of its own per column: marking one value missing leaves the others
    inv.loc[1, "flight"] = None
    assert not inv.loc[1, ["line", "rows"]].isna().any()
