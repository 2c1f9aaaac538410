import gc

import numpy as np
import pandas as pd
import pytest

import gbn
import gbnfixture as fx
from conftest import run_gbn


def expected_shape(c, rows):
    return (rows,) + tuple(n for n in (c.hits, c.width) if n > 1)


def test_open_lists_channels_lines_and_flights(survey_file):
    path, channels, lines = survey_file
    with gbn.open(path) as f:
        ch = f.channels
        assert list(ch.columns)[:8] == ["name", "dtype", "hits", "width", "class_name", "class_code", "label", "units"]
        assert list(ch["name"]) == [c.name for c in channels]
        assert list(ch["dtype"]) == [np.dtype(d) for d in ("f8", "i1", "u2", "i2", "i4", "f4", "f4", "i2", "i4")]
        assert list(ch["hits"]) == [1, 1, 1, 1, 1, 1, 1, 4, 2]
        assert list(ch["width"]) == [1, 1, 1, 1, 1, 1, 3, 1, 2]
        x = ch.iloc[0]
        assert (x["label"], x["class_name"], x["units"]) == ("easting", "CS", "m")
        assert x["class_code"] == 0x20
        assert ch.iloc[3]["label"] == "lower-case keyword"
        assert ch.iloc[5]["class_name"] == "mtf" and ch.iloc[5]["class_code"] == 0x51 and ch.iloc[5]["units"] == "nT"
        assert ch.iloc[1]["class_code"] == 0 and ch.iloc[1]["label"] == ""

        assert f.lines.to_dict("list") == {
            "line": [100, 200, 300],
            "line_type": [0, 0, 0],
            "flight": [1, 1, 2],
            "date": [20120404, 20120404, 20120405],
            "start_fid": [10, 0, 1000],
            "end_fid": [14, 6, 1002],
            "rows": [5, 7, 3],
            "line_date": [20120404, 20120404, 20120405],
        }
        assert f.flights.to_dict("list") == {
            "flight": [1, 2],
            "date": [20120404, 20120405],
            "start_fid": [0, 1000],
            "end_fid": [14, 1002],
        }
        assert f.header["date"].strip() == "2012/04/04"
        assert f.header["time"].strip() == "08:54:17"


def test_read_gives_each_channel_in_its_shape_and_dtype(survey_file):
    path, channels, lines = survey_file
    with gbn.open(path) as f:
        for ln in lines:
            got = f.read(ln.line)
            assert list(got) == [c.name for c in channels]
            for c, want in zip(channels, ln.values):
                a = got[c.name]
                assert a.dtype == c.dtype
                assert a.shape == expected_shape(c, want.shape[0])
                np.testing.assert_array_equal(a.reshape(want.shape), want)
                # a view of memory the package owns, not a copy
                assert a.base is not None and not a.flags.owndata


def test_read_some_channels_and_some_fids(survey_file):
    path, channels, lines = survey_file
    ln = lines[1]  # fids 0..6
    with gbn.open(path) as f:
        got = f.read(200, channels=["BOTH", "MAG"], fids=(2, 4))
        assert list(got) == ["BOTH", "MAG"]
        np.testing.assert_array_equal(got["MAG"], ln.values[5][2:5, 0, 0])
        np.testing.assert_array_equal(got["BOTH"], ln.values[8][2:5])
        assert f.read(200, channels="HIT", fids=(6, 6))["HIT"].shape == (1, 4)
        with pytest.raises(ValueError):
            f.read(200, fids=(5, 7))


def test_arrays_outlive_the_file(survey_file):
    path, channels, lines = survey_file
    f = gbn.open(path)
    a = f.read(300)["EM"]
    rows = list(f.iter_lines(channels=["X"]))
    f.close()
    assert f.closed
    del f
    gc.collect()
    np.testing.assert_array_equal(a, lines[2].values[6][:, 0, :])
    for (info, arrays), ln in zip(rows, lines):
        assert info.line == ln.line and info.rows == len(ln.values[0])
        np.testing.assert_array_equal(arrays["X"], ln.values[0][:, 0, 0])


def test_iter_lines_never_reuses_a_buffer_under_the_caller(survey_file):
    path, channels, lines = survey_file
    with gbn.open(path) as f:
        kept = []
        for info, arrays in f.iter_lines(channels=["I32"]):
            kept.append(arrays["I32"])
            del arrays
        gc.collect()
        # later lines may reuse freed buffers, never ones still held
        for a, ln in zip(kept, lines):
            np.testing.assert_array_equal(a, ln.values[4][:, 0, 0])
        assert len({a.__array_interface__["data"][0] for a in kept}) == len(kept)


def expected_frame(channels, lines):
    parts = []
    for ln in lines:
        rows = ln.values[0].shape[0]
        d = {
            "line": np.full(rows, ln.line),
            "line_type": np.zeros(rows, int),
            "flight": np.full(rows, ln.flight),
            "date": np.full(rows, ln.date),
            "fid": np.arange(ln.start_fid, ln.start_fid + rows),
        }
        for c, v in zip(channels, ln.values):
            flat = v.reshape(rows, -1)
            if flat.shape[1] == 1:
                d[c.name] = flat[:, 0]
            else:
                for k in range(flat.shape[1]):
                    d[f"{c.name}[{k}]"] = flat[:, k]
        parts.append(pd.DataFrame(d))
    return pd.concat(parts, ignore_index=True)


def test_to_pandas_is_one_row_per_fid(survey_file):
    path, channels, lines = survey_file
    want = expected_frame(channels, lines)
    got = gbn.read(path)
    assert list(got.columns) == list(want.columns)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)
    for c in channels:
        col = c.name if c.hits * c.width == 1 else f"{c.name}[0]"
        assert got[col].dtype == c.dtype
    # some channels and lines, in the order asked
    part = gbn.read(path, channels=["EM", "B8"], lines=[300, 100])
    assert list(part.columns) == ["line", "line_type", "flight", "date", "fid", "EM[0]", "EM[1]", "EM[2]", "B8"]
    assert list(part["line"]) == [300] * 3 + [100] * 5
    sel = pd.concat([want[want.line == 300], want[want.line == 100]], ignore_index=True)
    pd.testing.assert_frame_equal(part, sel[list(part.columns)], check_dtype=False)


def test_to_pandas_columns_are_not_copied(survey_file):
    path, _, _ = survey_file
    df = gbn.read(path, channels=["EM"])
    # the three columns of one array channel stay strided views of one buffer
    a, b = df["EM[0]"].to_numpy(), df["EM[2]"].to_numpy()
    assert a.strides == (3 * 4,) and np.may_share_memory(a, b)


def test_read_matches_gbn_dump(survey_file, tmp_path):
    path, _, _ = survey_file
    dumped = run_gbn("dump", str(path))
    assert dumped.returncode == 0, dumped.stderr
    csv = tmp_path / "dump.csv"
    csv.write_bytes(dumped.stdout)
    want = pd.read_csv(csv, float_precision="round_trip")
    got = gbn.read(path)
    assert list(got.columns) == list(want.columns)
    # the dump prints each value in the shortest form that reads back to it in its own type
    want = want.astype(got.dtypes.to_dict())
    pd.testing.assert_frame_equal(got, want, rtol=0, atol=0)


def test_repeated_line_number_is_chosen_by_type(tmp_path):
    c = fx.Channel("V", 3)
    lines = [
        fx.Line(7, 0, [np.arange(3, dtype="<i4").reshape(3, 1, 1)], type_=0),
        fx.Line(7, 10, [np.arange(10, 12, dtype="<i4").reshape(2, 1, 1)], type_=2),
    ]
    path = tmp_path / "twice.gbn"
    path.write_bytes(fx.build([c], lines))
    with gbn.open(path) as f:
        assert list(f.lines["line_type"]) == [0, 3]
        with pytest.raises(ValueError, match="give"):
            f.read(7)
        np.testing.assert_array_equal(f.read((7, 3))["V"], [10, 11])
        np.testing.assert_array_equal(f.read((7, 0))["V"], [0, 1, 2])


def test_probe(survey_file, tmp_path):
    path, _, _ = survey_file
    other = tmp_path / "other.txt"
    other.write_bytes(b"oasis binary data\x1a")
    assert gbn.probe(path) is True
    assert gbn.probe(other) is False
    assert gbn.probe(tmp_path) is False
    # a missing path is judged by its extension, as the plug-in judges it
    assert gbn.probe(tmp_path / "missing.GBN") is False
    assert gbn.probe(tmp_path / "missing.csv") is False


def test_no_column_is_lost_to_a_name_that_repeats(tmp_path):
    # a channel may carry the name of another channel's NAME[k] (one named like a key column: test_seams)
    chans = [fx.Channel("fid", 3), fx.Channel("A", 3, width=2), fx.Channel("A[1]", 3)]
    values = [np.full((2, 1, 1), 7, "<i4"), np.array([[[1, 2]], [[3, 4]]], "<i4"), np.full((2, 1, 1), 9, "<i4")]
    path = tmp_path / "names.gbn"
    path.write_bytes(fx.build(chans, [fx.Line(1, 50, values)]))
    with pytest.warns(gbn.GbnWarning):
        df = gbn.read(path)
    assert list(df.columns) == ["line", "line_type", "flight", "date", "fid", "fid_channel", "A[0]", "A[1]", "A[1]"]
    assert df.iloc[:, 4].tolist() == [50, 51] and df.iloc[:, 5].tolist() == [7, 7]
    assert df.iloc[:, 7].tolist() == [2, 4] and df.iloc[:, 8].tolist() == [9, 9]


def test_a_read_touches_only_the_blocks_asked_for(tmp_path):
    chans = [fx.Channel(f"C{i}", 5) for i in range(4)]
    rows = 20000  # 160 KB a block
    lines = [fx.Line(n, 0, [np.zeros((rows, 1, 1), "<f8")] * 4) for n in range(1, 5)]
    path = tmp_path / "big.gbn"
    path.write_bytes(fx.build(chans, lines))
    block = rows * 8
    with gbn.open(path) as f:
        opened = f._reader.bytes_read()
        assert opened < block  # the index skips every value
        f.read(3, channels=["C2"])
        assert block <= f._reader.bytes_read() - opened < block + 16 * 1024
        before = f._reader.bytes_read()
        for _ in f.iter_lines(channels=["C0", "C3"]):
            pass
        assert 8 * block <= f._reader.bytes_read() - before < 8 * block + 64 * 1024


def test_a_channel_of_the_whole_file_reads_only_the_rows_asked(survey_file):
    path, channels, lines = survey_file
    whole = {c.name: np.concatenate([ln.values[i] for ln in lines]).reshape(
        (-1,) + tuple(n for n in (c.hits, c.width) if n > 1)) for i, c in enumerate(channels)}
    with gbn.open(path) as f:
        assert len(f) == 15 and [ln.line for ln, _ in f] == [100, 200, 300]
        assert "MAG" in f and "NOPE" not in f
        mag, both = f["MAG"], f["BOTH"]
        assert len(mag) == 15 and mag.shape == (15,) and mag.dtype == np.float32
        assert both.shape == (15, 2, 2)
        np.testing.assert_array_equal(np.asarray(mag), whole["MAG"])
        for key in (3, -1, slice(4, 13), slice(None, None, 4), [14, 0, 5, 5], np.arange(15) % 3 == 0):
            np.testing.assert_array_equal(mag[key], whole["MAG"][key])
        np.testing.assert_array_equal(both[2:9, 1], whole["BOTH"][2:9, 1])
        np.testing.assert_array_equal(both[[1, 7], :, 0], whole["BOTH"][[1, 7], :, 0])
        np.testing.assert_array_equal(both[..., 1], whole["BOTH"][..., 1])
        before = f._reader.bytes_read()
        assert mag[6] == whole["MAG"][6]
        assert f._reader.bytes_read() - before == 29 + 4  # one block header and one value
        with pytest.raises(IndexError):
            mag[15]
        with pytest.raises(KeyError):
            f["NOPE"]


def test_channels_and_columns_are_taken_alike(survey_file):
    path, _, _ = survey_file
    by_channels = gbn.read(path, channels=["MAG", "EM"])
    assert list(by_channels.columns) == ["line", "line_type", "flight", "date", "fid", "MAG", "EM[0]", "EM[1]", "EM[2]"]
    exact = gbn.read(path, columns=["fid", "EM[1]", "MAG"], lines=[200])
    assert list(exact.columns) == ["fid", "EM[1]", "MAG"] and len(exact) == 7
    pd.testing.assert_frame_equal(exact.reset_index(drop=True),
                                  by_channels[by_channels["line"] == 200][["fid", "EM[1]", "MAG"]].reset_index(drop=True))
    with gbn.open(path) as f:
        assert list(f.read(100, columns=["MAG"])) == ["MAG"]
        assert [list(a) for _, a in f.iter_lines(columns="X")] == [["X"]] * 3
        with pytest.raises(TypeError):
            f.to_pandas(channels=["MAG"], columns=["MAG"])
        with pytest.raises(KeyError):
            f.to_pandas(columns=["EM[3]"])
