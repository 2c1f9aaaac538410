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
