"""The inventory of many files, and the small GBN files the Dask and xarray tests share.

The files are put together record by record here, from the byte layouts,
never by the code under test; the values each file holds are returned
beside it so tests compare against them.
"""

import importlib
import os
import pickle
import struct
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

gscan = importlib.import_module("gbn.scan")  # the module; `gbn.scan` names its function

BLOCK_HEAD = 29
DTYPES = {0: "<i1", 1: "<u2", 2: "<i2", 3: "<i4", 4: "<f4", 5: "<f8"}

# name, GBN type code, array width, samples per fid, attributes
CHANNELS = [
    ("X", 5, 1, 1, [("LABEL", "easting"), ("CLASS", "X"), ("UNITS", "m")]),
    ("MAG", 4, 1, 1, [("CLASS", "MF"), ("UNITS", "nT")]),
    ("B8", 0, 1, 1, []),
    ("U16", 1, 1, 1, []),
    ("I16", 2, 1, 1, [("label", "lower-case keyword")]),
    ("I32", 3, 1, 1, []),
    ("EM", 4, 3, 1, [("UNITS", "ppm")]),
    ("HIT", 2, 1, 4, []),
    ("BOTH", 3, 2, 2, []),
]


def _text(s, size):
    raw = s.encode("gbk") if isinstance(s, str) else s
    return raw + b"\0" * (size - len(raw))


def header(database="fixture"):
    return (b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2012/04/04          \r\n"
            b"   Time    : 08:54:17            \r\n   Database: " + database.encode() + b"\r\n"
            b"   User    : super\r\n\r\n" + b"-" * 80 + b"\r\n\x1a")


def values_for(code, width, hits, rows, seed):
    rng = np.random.default_rng(seed)
    dt = np.dtype(DTYPES[code])
    shape = (rows,) + tuple(n for n in (hits, width) if n > 1)
    if dt.kind == "f":
        return (rng.normal(size=shape) * 1000).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, size=shape, endpoint=True).astype(dt)


def build(channels, lines, end=True, increments=None):
    """Bytes of a file; `lines` are (number, flight, date, start_fid, {name: values}, version, type).

    `increments` may give a channel's fid increment as written, instead of 1/hits.
    """
    increments = increments or {}
    out = [header()]
    for name, code, width, _hits, attrs in channels:
        if width == 1:
            out.append(b"\x01" + _text(name, 64) + struct.pack("<4i", code, 0, 10, 2))
        else:
            out.append(b"\x04" + _text(name, 64) + struct.pack("<5i", code, width, 0, 10, 2))
        out += [b"\x05" + _text(k, 64) + _text(v, 128) for k, v in attrs]
    for number, flight, date, start, values, version, ltype in lines:
        y, md = divmod(date, 10000)
        out.append(b"\x02" + struct.pack("<7i", number, version, ltype, flight, y, md // 100, md % 100))
        for i, (name, code, _width, hits, _attrs) in enumerate(channels):
            v = np.ascontiguousarray(values[name], dtype=DTYPES[code])
            inc = increments.get(name, 1.0 / hits)
            out.append(b"\x03" + struct.pack("<iiddi", i, code, float(start), inc, v.size) + v.tobytes())
    if end:
        out.append(b"\0")
    return b"".join(out)


def survey(path, line_shapes=((100, 1, 20120404, 10, 5), (200, 1, 20120404, 0, 7), (300, 2, 20120405, 1000, 3)),
           channels=CHANNELS, seed=0):
    """Writes a file of lines (number, flight, date, start_fid, rows); returns the lines with their values."""
    lines = []
    for n, (number, flight, date, start, rows) in enumerate(line_shapes):
        values = {c[0]: values_for(c[1], c[2], c[3], rows, seed * 1000 + n * 10 + i) for i, c in enumerate(channels)}
        lines.append((number, flight, date, start, values, 0, 0))
    with open(path, "wb") as f:
        f.write(build(channels, lines))
    return lines


def test_scan_lists_every_line_with_the_position_of_its_header(tmp_path):
    a, b = tmp_path / "a.gbn", tmp_path / "b.gbn"
    survey(a)
    survey(b, line_shapes=((7, 0, 20200101, 3, 4),), seed=1)
    inv = gscan.scan([str(a), str(b)])
    assert list(inv.columns) == gscan.SCAN_COLUMNS
    assert inv[["line", "flight", "date", "start_fid", "end_fid", "rows"]].values.tolist() == [
        [100, 1, 20120404, 10, 14, 5],
        [200, 1, 20120404, 0, 6, 7],
        [300, 2, 20120405, 1000, 1002, 3],
        [7, 9999, 20200101, 3, 6, 4],  # flight 0 is flight 9999
    ]
    assert inv["error"].isna().all()
    data = a.read_bytes()
    for pos in inv["position"][:3]:
        assert data[pos] == 2
    # the second line starts where the first line's nine blocks end
    sizes = {c[0]: np.dtype(DTYPES[c[1]]).itemsize * c[2] * c[3] for c in CHANNELS}
    first_line = 29 + sum(29 + 5 * n for n in sizes.values())
    assert inv["position"][1] - inv["position"][0] == first_line


def test_line_numbers_types_and_flight_dates(tmp_path):
    p = tmp_path / "v.gbn"
    ch = [("A", 3, 1, 1, [])]
    one = {"A": np.arange(2, dtype="<i4")}
    # version 3 makes line 12 into 123; type 4 is line type 5; a flight keeps its first line's date
    p.write_bytes(build(ch, [(12, 5, 20080715, 0, one, 3, 0), (12, 5, 20090101, 0, one, 0, 4),
                             (13, 7, 20100101, 0, one, 0, 0), (14, 5, 20110101, 0, one, 0, 0)]))
    inv = gscan.scan(str(p))
    assert inv[["line", "line_type", "flight", "date"]].values.tolist() == [
        [123, 0, 5, 20080715], [12, 5, 5, 20080715], [13, 0, 7, 20100101], [14, 0, 5, 20080715]]


def test_index_reads_channel_table_names_attributes_and_shapes(tmp_path):
    p = tmp_path / "s.gbn"
    survey(p)
    ix = gscan.index_file(str(p))
    got = {c.name: (c.dtype.str, c.shape, c.label, c.units, c.class_name, c.class_code) for c in ix.channels}
    assert got["X"] == ("<f8", (), "easting", "m", "X", 0)
    assert got["MAG"] == ("<f4", (), "", "nT", "MF", 80)
    assert got["I16"][2] == "lower-case keyword"
    assert got["EM"][:2] == ("<f4", (3,))
    assert got["HIT"][:2] == ("<i2", (4,))
    assert got["BOTH"][:2] == ("<i4", (2, 2))
    assert ix.header["date"] == " 2012/04/04 "


def test_names_lose_blanks_and_are_made_unique(tmp_path):
    p = tmp_path / "n.gbn"
    ch = [(" A B ", 3, 1, 1, []), ("AB", 3, 1, 1, []), ("", 3, 1, 1, []), ("L" * 40, 3, 1, 1, [])]
    one = {c[0]: np.arange(2, dtype="<i4") for c in ch}
    p.write_bytes(build(ch, [(1, 1, 20200101, 0, one, 0, 0)]))
    assert [c.name for c in gscan.index_file(str(p)).channels] == ["AB", "AB_2", "CH_3", "L" * 31]


def test_read_line_and_a_slice_of_it_read_only_their_bytes(tmp_path):
    p = tmp_path / "s.gbn"
    lines = survey(p)
    ix = gscan.index_file(str(p))
    got = ix.read(ix.lines[1])
    for name, v in lines[1][4].items():
        np.testing.assert_array_equal(got[name], v)
    gscan.reset_read_stats()
    part = ix.read(ix.lines[1], ["BOTH"], rows=(2, 5))
    np.testing.assert_array_equal(part["BOTH"], lines[1][4]["BOTH"][2:5])
    # the block's header, checked again before its values are trusted, and the slice's values
    assert gscan.read_stats()["bytes"] == BLOCK_HEAD + 3 * 2 * 2 * 4


def test_an_inventory_of_many_files_keeps_few_open_and_still_reads_each(tmp_path, monkeypatch):
    monkeypatch.setattr(gscan, "_KEPT", 16)
    fds = lambda: len(os.listdir("/proc/self/fd"))  # noqa: E731
    before = fds()
    written = [survey(tmp_path / f"{k}.gbn", line_shapes=((k, 1, 20200101, 0, 3),), seed=k) for k in range(40)]
    indexes = [gscan.index_file(str(tmp_path / f"{k}.gbn")) for k in range(40)]
    assert fds() - before <= 20  # the per-process cache, not one per index
    # the first files have left the cache: their reads open them again
    for k in (0, 39, 1):
        got = indexes[k].read(indexes[k].lines[0], ["MAG", "BOTH"])
        np.testing.assert_array_equal(got["MAG"], written[k][0][4]["MAG"])
        np.testing.assert_array_equal(got["BOTH"], written[k][0][4]["BOTH"])
    # a file rewritten since it was indexed is not read as if it were the same
    survey(tmp_path / "0.gbn", line_shapes=((0, 1, 20200101, 0, 9),), seed=7)
    os.utime(tmp_path / "0.gbn", ns=(1, 1))
    with pytest.raises(gscan.GbnError, match="changed"):
        indexes[0].read(indexes[0].lines[0])


def test_a_process_short_of_file_handles_keeps_a_quarter_of_them_open(tmp_path):
    # in a process of its own: the bound is taken from its handle limit when the package is imported
    resource = pytest.importorskip("resource")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 120:
        pytest.skip("the hard limit of file handles is below 120")
    for k in range(80):
        survey(tmp_path / f"{k}.gbn", line_shapes=((k, 1, 20200101, 0, 3),), seed=k)
    script = f"""
import os, resource, importlib
resource.setrlimit(resource.RLIMIT_NOFILE, (120, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
gscan = importlib.import_module("gbn.scan")
before = len(os.listdir("/proc/self/fd"))
indexes = [gscan.index_file(os.path.join({str(tmp_path)!r}, f"{{k}}.gbn")) for k in range(80)]
assert sum(ix.read(ix.lines[0], ["MAG"])["MAG"].size for ix in indexes) == 240
print(gscan._KEPT, len(os.listdir("/proc/self/fd")) - before)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    kept, opened = (int(v) for v in done.stdout.split())
    assert kept == 30 and opened <= 30


def test_files_of_many_lines_are_kept_open_by_the_bytes_of_their_indexes(tmp_path, monkeypatch):
    shapes = [(k + 1, 1, 20200101, 0, 1) for k in range(500)]
    paths = [str(tmp_path / f"{k}.gbn") for k in range(4)]
    for p in paths:
        survey(p, line_shapes=shapes, channels=CHANNELS[:1])
    indexes = [gscan.index_file(p) for p in paths]
    monkeypatch.setattr(gscan, "_KEPT_LINE_BYTES", 2 * indexes[0].lines.nbytes)
    gscan._kept.clear()
    for ix in indexes:
        assert ix.read(ix.lines[499], ["X"])["X"].shape == (1,)
    assert list(gscan._kept) == paths[2:]


def test_a_scan_again_of_unchanged_files_reads_none_and_sees_a_rewrite(tmp_path):
    paths = [str(tmp_path / f"{k}.gbn") for k in range(3)]
    for k, p in enumerate(paths):
        survey(p, line_shapes=((k, 1, 20200101, 0, 3),), seed=k)
    first = gscan.scan(paths)
    gscan.reset_read_stats()
    pd.testing.assert_frame_equal(gscan.scan(paths), first)
    assert gscan.read_stats()["bytes"] == 0
    # renamed over with the old size and mtime: only its inode tells it apart
    before = os.stat(paths[1])
    survey(paths[1] + ".new", line_shapes=((77, 1, 20200101, 0, 3),), seed=9)
    os.utime(paths[1] + ".new", ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(paths[1] + ".new", paths[1])
    assert os.stat(paths[1]).st_size == before.st_size
    assert gscan.scan(paths)["line"].tolist() == [0, 77, 2]
    os.remove(paths[2])
    assert "No such file" in gscan.scan(paths)["error"][2]


def test_an_index_given_to_a_process_that_never_opened_the_file_reads_by_its_own_lines(tmp_path):
    p = str(tmp_path / "many.gbn")
    shapes = [(k + 1, 1, 20200101, 10 * k, 2) for k in range(1500)]
    lines = survey(p, line_shapes=shapes, channels=CHANNELS[:2])
    ix = pickle.loads(pickle.dumps(gscan.index_file(p)))  # as a worker gets it
    gscan._kept.clear()
    gscan.reset_read_stats()
    got = ix.read(ix.lines[1200], ["MAG"])
    np.testing.assert_array_equal(got["MAG"], lines[1200][4]["MAG"])
    # the head (its first window) and the line's block: a walk of the 1,500 lines reads 178 KB
    assert gscan.read_stats()["bytes"] < 20_000
    assert gscan.kept(p, ix.identity)[0] is ix
    survey(p, line_shapes=shapes, channels=CHANNELS[:2], seed=4)
    os.utime(p, ns=(1, 1))
    with pytest.raises(gscan.GbnError, match="changed"):
        ix.read(ix.lines[0])


def _good_and_bad(tmp_path):
    good = tmp_path / "good.gbn"
    survey(good)
    data = good.read_bytes()
    cases = {
        "signature.gbn": (b"oasis binary data" + data[17:], 1000203),
        "attr_first.gbn": (header() + b"\x05" + b"\0" * 192 + data[len(header()):], 1000403),
        "truncated.gbn": (data[:-40], 1000108),
        "empty.gbn": (b"", None),
    }
    # a data block where the first line header should stand
    table_end = gscan.index_file(str(good)).lines[0].position
    cases["block_first.gbn"] = (data[:table_end] + data[table_end + 29:], 1000203)
    paths = {}
    for name, (raw, code) in cases.items():
        (tmp_path / name).write_bytes(raw)
        paths[name] = code
    return good, paths


def test_scan_reports_each_broken_file_with_its_path_and_goes_on(tmp_path):
    good, bad = _good_and_bad(tmp_path)
    order = ["good.gbn"] + sorted(bad) + ["missing.gbn", "good.gbn"]
    inv = gscan.scan([str(tmp_path / n) for n in order])
    failed = inv[inv["error"].notna()]
    assert sorted(os.path.basename(p) for p in failed["path"]) == sorted(list(bad) + ["missing.gbn"])
    for path, error in zip(failed["path"], failed["error"]):
        assert path in error
        code = bad.get(os.path.basename(path))
        if code:
            assert f"error {code}" in error
    assert (inv["error"].isna() & (inv["path"] == str(good))).sum() == 6  # both copies of the good file
    assert failed["rows"].isna().all()


def test_scan_takes_a_glob_pattern_sorted(tmp_path):
    for n in ("b", "a", "c"):
        survey(tmp_path / f"{n}.gbn", line_shapes=((1, 1, 20200101, 0, 2),))
    inv = gscan.scan(str(tmp_path / "*.gbn"))
    assert [os.path.basename(p) for p in inv["path"]] == ["a.gbn", "b.gbn", "c.gbn"]
    with pytest.raises(FileNotFoundError):
        gscan.scan(str(tmp_path / "*.nothing"))


def test_the_package_names_the_scan_and_its_dask_and_xarray_modules(tmp_path):
    import gbn

    survey(tmp_path / "a.gbn", line_shapes=((1, 1, 20200101, 0, 2), (2, 1, 20200101, 5, 3)))
    inv = gbn.scan([str(tmp_path / "a.gbn")])
    assert list(inv["line"]) == [1, 2] and list(inv["rows"]) == [2, 3]
    assert gbn.dask.read_dataframe is importlib.import_module("gbn.dask").read_dataframe
    assert gbn.xarray.open_dataset is importlib.import_module("gbn.xarray").open_dataset


def test_a_block_that_does_not_fit_its_line_is_refused(tmp_path):
    p = tmp_path / "f.gbn"
    ch = [("A", 3, 1, 1, []), ("B", 3, 1, 1, [])]
    p.write_bytes(build(ch, [(1, 1, 20200101, 0, {"A": np.arange(4), "B": np.arange(3)}, 0, 0)]))
    with pytest.raises(gscan.GbnError) as e:
        gscan.index_file(str(p))
    assert e.value.code == 1000203 and e.value.channel == "B"


@pytest.mark.parametrize("hits, rows", [(4, 3), (49, 1), (93, 2), (3, 7)])
def test_samples_per_fid_survive_the_increment_written_as_their_reciprocal(tmp_path, hits, rows):
    # 1/49 times 49 lands a hair below 1, and 1/(1/93) a hair below 93
    p = tmp_path / "h.gbn"
    v = np.arange(rows * hits, dtype="<i2").reshape(rows, hits)
    p.write_bytes(build([("H", 2, 1, hits, [])], [(1, 1, 20200101, 5, {"H": v}, 0, 0)]))
    ix = gscan.index_file(str(p))
    assert (ix.channels[0].hits, ix.lines[0].rows) == (hits, rows)
    np.testing.assert_array_equal(ix.read(ix.lines[0])["H"], v)


def test_a_file_that_ends_inside_its_first_line_is_refused(tmp_path):
    p = tmp_path / "e.gbn"
    p.write_bytes(build([("A", 3, 1, 1, [])], [(1, 1, 20200101, 0, {"A": np.arange(3)}, 0, 0)], end=False))
    with pytest.raises(gscan.GbnError) as e:
        gscan.index_file(str(p))
    assert e.value.code == 1000203


@pytest.mark.parametrize("increment, values", [(0.333, 21), (0.3333, 21), (0.3, 21), (0.1, 50), (0.0999, 50),
                                               (0.167, 30), (0.5, 7), (2.0, 7)])
def test_increments_as_writers_round_them_read_as_the_package_reads_them(tmp_path, increment, values):
    gbn = pytest.importorskip("gbn")
    if not hasattr(gbn, "open"):
        pytest.skip("gbn.open is not built")
    p = tmp_path / "r.gbn"
    p.write_bytes(build([("H", 2, 1, 1, [])], [(1, 1, 20200101, 0, {"H": np.arange(values)}, 0, 0)],
                        increments={"H": increment}))
    def outcome(read):
        try:
            return read()
        except gbn.GbnError as exc:
            return ("refused", exc.code)

    def theirs():
        with gbn.open(str(p)) as f:
            return int(f.channels["hits"][0]), int(f.lines["rows"][0]), f.read(1)["H"].tolist()

    def mine():
        ix = gscan.index_file(str(p))
        return ix.channels[0].hits, ix.lines[0].rows, ix.read(ix.lines[0])["H"].tolist()

    assert outcome(mine) == outcome(theirs)
