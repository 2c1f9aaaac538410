import os

import numpy as np
import pandas as pd
import pytest

import gbn
import gbnfixture


def frame(n_lines=3, rows=4):
    """Three lines in two flights, line types 0 and 2."""
    keys = []
    for i in range(n_lines):
        for r in range(rows):
            keys.append((10 * (i + 1), 0 if i < 2 else 2, 1 if i < 2 else 7, 20240101 + i // 2, 100 * i + r))
    return pd.DataFrame(keys, columns=["line", "line_type", "flight", "date", "fid"])


def files_in(directory):
    return sorted(os.listdir(directory))


ROUND_TRIP_TYPES = [
    # written dtype, values, dtype read back
    ("int8", [-128, 0, 5, 127], "int8"),
    ("uint16", [0, 1, 40000, 65535], "uint16"),
    ("int16", [-32768, -1, 0, 32767], "int16"),
    ("int32", [-(2**31), 0, 7, 2**31 - 1], "int32"),
    ("float32", [-1.5, 0.0, 3.25, 1e30], "float32"),
    ("float64", [-1e300, 0.1, np.pi, 2.0**60], "float64"),
    # held exactly, read back as a wider dtype
    ("uint8", [0, 1, 200, 255], "uint16"),
    ("uint32", [0, 1, 2**31, 2**32 - 1], "float64"),
    ("float16", [0.5, -2.0, 1024.0, 0.0], "float32"),
]


@pytest.mark.parametrize("dtype,values,back", ROUND_TRIP_TYPES)
def test_round_trip_of_every_type(tmp_path, dtype, values, back):
    df = frame()
    df["V"] = np.tile(np.array(values, dtype=dtype), 3)
    path = tmp_path / "t.gbn"
    gbn.write(path, df)
    got = gbn.read(path)
    assert got["V"].dtype == np.dtype(back)
    np.testing.assert_array_equal(got["V"].to_numpy(), df["V"].to_numpy().astype(back))
    pd.testing.assert_frame_equal(got.drop(columns="V"), df.drop(columns="V"), check_dtype=False)


def test_round_trip_of_array_and_multi_hit_channels_with_attributes(tmp_path):
    df = frame()
    n = len(df)
    for k in range(3):
        df[f"EM[{k}]"] = np.arange(n, dtype="float32") + k / 4
    for k in range(4):
        df[f"H[{k}]"] = (np.arange(n) * 10 + k).astype("int16")
    df["MAG"] = np.linspace(50000, 50010, n)
    path = tmp_path / "a.gbn"
    gbn.write(path, df, hits={"H": 2}, classes={"MAG": "MTF"}, labels={"MAG": "total field", "EM": "coils"})
    with gbn.open(path) as f:
        ch = f.channels.set_index("name")
        assert (ch.loc["EM", "hits"], ch.loc["EM", "width"]) == (1, 3)
        assert (ch.loc["H", "hits"], ch.loc["H", "width"]) == (2, 2)
        assert ch.loc["MAG", "class_name"] == "MTF" and ch.loc["MAG", "label"] == "total field"
        assert ch.loc["EM", "label"] == "coils" and ch.loc["EM", "class_name"] == ""
        assert f.lines[["line", "line_type", "flight", "rows"]].values.tolist() == [
            [10, 0, 1, 4], [20, 0, 1, 4], [30, 2, 7, 4]]
        assert f.flights[["flight", "date"]].values.tolist() == [[1, 20240101], [7, 20240102]]
        h = f.read(20)["H"]
        assert h.shape == (4, 2, 2)
        np.testing.assert_array_equal(h[1].ravel(), df.loc[5, ["H[0]", "H[1]", "H[2]", "H[3]"]].to_numpy())
        back = f.to_pandas()
    pd.testing.assert_frame_equal(back, df, check_dtype=False)


def test_a_read_file_writes_back_the_same(survey_file, tmp_path):
    path, channels, _ = survey_file
    with gbn.open(path) as f:
        df = f.to_pandas()
        ch = f.channels
    hits = {n: int(h) for n, h in zip(ch["name"], ch["hits"]) if h > 1}
    classes = {n: c for n, c in zip(ch["name"], ch["class_name"]) if c}
    labels = {n: t for n, t in zip(ch["name"], ch["label"]) if t}
    out = tmp_path / "copy.gbn"
    gbn.write(out, df, hits=hits, classes=classes, labels=labels)
    with gbn.open(out) as g:
        pd.testing.assert_frame_equal(g.to_pandas(), df)
        again = g.channels
    # the class comes back by its table name, in upper case
    cols = ["name", "dtype", "hits", "width", "class_code", "label"]
    pd.testing.assert_frame_equal(again[cols], ch[cols])


def test_nullable_columns_are_written_by_their_numpy_type(tmp_path):
    df = frame()
    df["N"] = pd.array(np.arange(len(df)), dtype="Int16")
    df["F"] = pd.array([1.5] * (len(df) - 1) + [None], dtype="Float64")
    path = tmp_path / "n.gbn"
    gbn.write(path, df)
    got = gbn.read(path)
    assert got["N"].dtype == np.int16 and got["N"].tolist() == list(range(len(df)))
    assert got["F"].dtype == np.float64 and np.isnan(got["F"].iloc[-1])
    df.loc[0, "N"] = None
    with pytest.raises(ValueError, match="missing"):
        gbn.write(path, df)


def test_dict_of_arrays_with_shaped_channels(tmp_path):
    rows = 5
    data = {
        "line": np.full(rows, 3), "fid": np.arange(rows),
        "W": np.arange(rows * 6, dtype="int32").reshape(rows, 2, 3),  # hits 2, width 3
        "P": np.arange(rows * 2, dtype="float64").reshape(rows, 2),
    }
    path = tmp_path / "d.gbn"
    gbn.write(path, data)
    with gbn.open(path) as f:
        got = f.read(3)
        np.testing.assert_array_equal(got["W"], data["W"])
        np.testing.assert_array_equal(got["P"], data["P"])
        assert list(f.flights["flight"]) == [1]


def refused_cases():
    base = frame()
    base["V"] = np.arange(len(base), dtype="int32")

    def with_(**changes):
        df = base.copy()
        for k, v in changes.items():
            df[k] = v
        return df

    wide = base.copy()
    wide["X" * 32] = 1.0
    two_dates = base.copy()
    two_dates.loc[4:7, "date"] = 20240105
    return [
        ("blank in a name", with_(**{"A B": 1.0}), {}),
        ("name over 31 bytes", wide, {}),
        ("64-bit integers", with_(V=np.arange(len(base), dtype="int64")), {}),
        ("line type 1", with_(line_type=1), {}),
        ("flight 0", with_(flight=0), {}),
        ("date of nine digits", with_(date=202401011), {}),
        ("negative date", with_(date=-1), {}),
        ("value out of range", with_(V=np.arange(len(base)) * 100), {"dtypes": {"V": "int8"}}),
        ("fraction into an integer", with_(V=np.full(len(base), 0.5)), {"dtypes": {"V": "int16"}}),
        ("one indexed column", with_(**{"Q[0]": 1.0}), {}),
        ("a flight with two dates", two_dates, {}),
        ("no rows", base.iloc[:0], {}),
    ]


@pytest.mark.parametrize("name,df,kw", refused_cases(), ids=[c[0] for c in refused_cases()])
def test_what_gbn_cannot_hold_is_refused_before_writing(tmp_path, name, df, kw):
    path = tmp_path / "r.gbn"
    path.write_bytes(b"older file")
    with pytest.raises(ValueError, match="lossy=True"):
        gbn.write(path, df, **kw)
    assert path.read_bytes() == b"older file"
    assert files_in(tmp_path) == ["r.gbn"]


def test_lossy_writes_what_can_be_written(tmp_path):
    df = frame()
    df["flight"] = 0
    df["date"] = -1
    df["V"] = np.arange(len(df), dtype="int64")
    df["W"] = np.full(len(df), 300)
    df["U"] = np.full(len(df), 2**63, dtype="uint64")
    path = tmp_path / "l.gbn"
    gbn.write(path, df, dtypes={"W": "int8", "U": "int16"}, lossy=True)
    got = gbn.read(path)
    assert set(got["U"]) == {32767}
    assert set(got["flight"]) == {9999} and set(got["date"]) == {0}
    assert got["V"].dtype == np.float64 and got["V"].tolist() == list(range(len(df)))
    assert set(got["W"]) == {127}


WRONG_INPUT = [
    ("no fid", lambda df: df.drop(columns="fid"), {}, ValueError),
    ("text column", lambda df: df.assign(S=["a"] * len(df)), {}, TypeError),
    ("bool column", lambda df: df.assign(B=True), {}, TypeError),
    ("fids that skip", lambda df: df.assign(fid=df["fid"] * 2), {}, ValueError),
    ("a line split in two", lambda df: df.iloc[[0, 1, 4, 2, 3]], {}, ValueError),
    ("hits that do not divide", lambda df: df, {"hits": {"V": 2}}, ValueError),
    ("hits for no channel", lambda df: df, {"hits": {"Z": 2}}, KeyError),
    ("unknown class", lambda df: df, {"classes": {"V": "NOSUCH"}}, ValueError),
    ("not a dtype GBN holds", lambda df: df, {"dtypes": {"V": "complex64"}}, ValueError),
    ("only key columns", lambda df: df.drop(columns="V"), {}, ValueError),
    # what a file could hold but no reader would read back
    ("fid of -2**31", lambda df: df.assign(fid=df["fid"] - 2**31), {}, ValueError),
    ("line type of -2**31", lambda df: df.assign(line_type=-(2**31)), {}, ValueError),
    ("line beyond 32 bits", lambda df: df.assign(line=2**31), {}, ValueError),
]


@pytest.mark.parametrize("name,change,kw,exc", WRONG_INPUT, ids=[c[0] for c in WRONG_INPUT])
def test_wrong_input_raises_before_writing(tmp_path, name, change, kw, exc):
    df = frame()
    df["V"] = np.arange(len(df), dtype="int32")
    with pytest.raises(exc):
        gbn.write(tmp_path / "w.gbn", change(df), **kw)
    assert files_in(tmp_path) == []


def test_write_errors_of_the_path(tmp_path):
    df = frame()
    df["V"] = 1.0
    with pytest.raises(IsADirectoryError):
        gbn.write(tmp_path, df)
    with pytest.raises(FileNotFoundError):
        gbn.write(tmp_path / "no" / "such.gbn", df)
    with pytest.raises(TypeError):
        gbn.write(tmp_path / "x.gbn", [1, 2, 3])


def test_a_failed_save_leaves_the_older_file_and_no_part_of_a_new_one(tmp_path):
    from gbn import _gbn

    df = frame()
    df["V"] = np.arange(len(df), dtype="float64")
    path = tmp_path / "keep.gbn"
    path.write_bytes(b"older file")
    _gbn._arm_write_fault(2)
    try:
        with pytest.raises(gbn.GbnError):
            gbn.write(path, df)
    finally:
        _gbn._arm_write_fault(0)
    assert path.read_bytes() == b"older file"
    assert files_in(tmp_path) == ["keep.gbn"]
    gbn.write(path, df)  # and the next save goes through
    assert gbn.read(path)["V"].tolist() == df["V"].tolist()


PJ = [("_PJ_X", "X"), ("_PJ_Y", "Y"), ("_PJ_NAME", "GDA94 / MGA zone 55"), ("_PJ_ELLIPSOID", "GRS 1980"),
      ("_PJ_PROJECTION", "UTM zone 55S"), ("_PJ_DATUM_TRANSFORM", "none"), ("_PJ_UNITS", "m"), ("_PJ_IPJ", "ipj")]


def test_every_attribute_slot_is_read_and_a_read_table_writes_back_its_meaning(tmp_path):
    chans = [gbnfixture.Channel("X", 5, attrs=[("LABEL", "easting"), ("CLASS", "pcs"), ("UNITS", "m")] + PJ),
             gbnfixture.Channel("H", 2, hits=2, attrs=[("CLASS", "TEM"), ("LABEL", "gates")]),
             gbnfixture.Channel("Q", 3, attrs=[("CLASS", "NOSUCH")])]
    values = [gbnfixture.sample_values(c, 3, seed=i) for i, c in enumerate(chans)]
    src = tmp_path / "all.gbn"
    src.write_bytes(gbnfixture.build(chans, [gbnfixture.Line(7, 0, values)]))
    with gbn.open(src) as f:
        ch = f.channels.set_index("name")
        assert ch.loc["X", "units"] == "m" and ch.loc["X", "pj_name"] == "GDA94 / MGA zone 55"
        assert [ch.loc["X", k] for k in ("pj_x", "pj_y", "pj_ellipsoid", "pj_projection", "pj_datum_transform",
                                         "pj_units", "pj_ipj")] == [v for k, v in PJ if k != "_PJ_NAME"]
        assert (ch.loc["X", "show_width"], ch.loc["X", "show_decimals"]) == (10, 2)
        df = f.to_pandas()
    assert [e["name"] for e in df.attrs["gbn"]["channels"]] == ["X", "H", "Q"]
    out = tmp_path / "back.gbn"
    gbn.write(out, df)
    with gbn.open(out) as g:
        again = g.channels.set_index("name")
        pd.testing.assert_frame_equal(g.to_pandas(), df)
    # every slot; a class of the table comes back by its name there, another as it was
    assert again["class_name"].tolist() == ["PCS", "TEM", "NOSUCH"]
    pd.testing.assert_frame_equal(again.drop(columns="class_name"), ch.drop(columns="class_name"))
    gbn.write(out, df, formats={"X": "14.3"}, labels={"X": "east"}, units={"H": "mV", "X": ""})
    with gbn.open(out) as g:
        now = g.channels.set_index("name")
        assert now.loc["X", ["show_width", "show_decimals", "label", "units", "pj_name"]].tolist() == [
            14, 3, "east", "", "GDA94 / MGA zone 55"]
        assert now.loc["H", "units"] == "mV"


def test_source_date_epoch_makes_the_bytes_reproducible(tmp_path, monkeypatch):
    import time

    data = {"line": np.ones(3, "i4"), "fid": np.arange(3), "V": np.arange(3.0)}
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")  # 2023-11-14 22:13:20 UTC
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    one, two = tmp_path / "a" / "s.gbn", tmp_path / "b" / "s.gbn"
    gbn.write(one, data)
    time.sleep(1.1)
    gbn.write(two, data)
    assert one.read_bytes() == two.read_bytes()
    with gbn.open(one) as f:
        assert (f.header["date"], f.header["time"]) == ("2023/11/14", "22:13:20")
    for bad in ("-1", "17e8", "", "253402300800"):
        monkeypatch.setenv("SOURCE_DATE_EPOCH", bad)
        with pytest.raises(ValueError, match="SOURCE_DATE_EPOCH"):
            gbn.write(one, data)
    assert one.read_bytes() == two.read_bytes()
