"""Reading GBN through OGR: fields, values, geometry, CRS, both layers, the
fast paths, and bad files."""

import csv
import io
import math
import pathlib
import struct

import pytest
from osgeo import gdal, ogr

import gbnbytes as gb
from conftest import BUILD, ROOT, gbn_program, run

UTM50 = "WGS 84 / UTM zone 50N"

# per type: values that reach its ends
EXTREMES = {0: [-128, 127, 0, -1, 5], 1: [0, 65535, 1, 300, 7], 2: [-32768, 32767, 0, -2, 9],
            3: [-2147483648, 2147483647, 0, -3, 11]}


def column(code, rows, seed, per=1):
    n = rows * per
    if code in EXTREMES:
        base = EXTREMES[code]
        return [base[(seed + i) % len(base)] for i in range(n)]
    return [round(seed * 100.5 + i * 0.25, 2) for i in range(n)]


def survey_channels():
    return [
        gb.Channel("X", 5, attrs=[("LABEL", "easting"), ("CLASS", "PCS"), ("UNITS", "m"), ("_PJ_NAME", UTM50)]),
        gb.Channel("Y", 5, attrs=[("class", "pcs"), ("_PJ_NAME", UTM50)]),
        gb.Channel("B8", 0),
        gb.Channel("U16", 1),
        gb.Channel("I16", 2),
        gb.Channel("I32", 3, attrs=[("_PJ_UNITS", "metre"), ("UNITS", "counts")]),
        gb.Channel("MAG", 4, attrs=[("UNITS", "nT")]),
        gb.Channel("EM", 4, width=3),
        gb.Channel("HIT", 2, hits=2),
        gb.Channel("磁场", 5),
    ]


def survey_lines(channels, big=0):
    shapes = [(100, 10, 5, 1, 20120404, 0), (200, 0, 7 + big, 1, 20120404, 0), (300, 1000, 3, 2, 20120405, 1)]
    lines = []
    for n, (number, start, rows, flight, date, type_) in enumerate(shapes):
        values = []
        for i, c in enumerate(channels):
            if c.name == "X":
                v = [1000.0 * (n + 1) + 10 * r for r in range(rows)]
            elif c.name == "Y":
                v = [5000.0 + 1000 * n + (100 * r if n == 2 else 0) for r in range(rows)]
            else:
                v = column(c.code, rows, n * 10 + i, c.width * c.hits)
            if c.name == "MAG" and n == 0:
                v[1] = math.nan
            values.append(v)
        lines.append(gb.Line(number, start, rows, values, flight, date, type_))
    return lines


def write_survey(folder):
    """The survey of every type written in `folder`: its path, channels and lines."""
    channels = survey_channels()
    lines = survey_lines(channels)
    path = folder / "survey.gbn"
    path.write_bytes(gb.build(channels, lines))
    return path, channels, lines


@pytest.fixture
def survey(tmp_path):
    return write_survey(tmp_path)


_open = []


@pytest.fixture(autouse=True)
def _close_datasets():
    yield
    _open.clear()


def layer_of(which, *args, **kw):
    """A layer of a dataset kept open until the test ends (a layer outlived by its dataset is freed memory)."""
    ds = gdal.OpenEx(*args, **kw)
    _open.append(ds)
    return ds.GetLayer(which)


def features(layer):
    layer.ResetReading()
    return list(layer)


def close(a, b):
    return (isinstance(a, float) and math.isnan(a) and b is None) or a == b or \
        (isinstance(a, float) and b is not None and abs(a - b) <= 1e-6 * max(1, abs(a)))


def test_fields_types_and_values_match_the_file(survey):
    path, channels, lines = survey
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    assert ds.GetDriver().ShortName == "GBN"
    assert [ds.GetLayer(i).GetName() for i in range(ds.GetLayerCount())] == ["points", "lines"]
    layer = ds.GetLayer("points")
    defn = layer.GetLayerDefn()
    got = [(defn.GetFieldDefn(i).GetName(), ogr.GetFieldTypeName(defn.GetFieldDefn(i).GetType()),
            ogr.GetFieldSubTypeName(defn.GetFieldDefn(i).GetSubType())) for i in range(defn.GetFieldCount())]
    assert got == [
        ("line", "Integer", "None"), ("line_type", "Integer", "None"), ("flight", "Integer", "None"),
        ("date", "Date", "None"), ("fiducial", "Integer", "None"),
        ("X", "Real", "None"), ("Y", "Real", "None"), ("B8", "Integer", "Int16"), ("U16", "Integer", "None"),
        ("I16", "Integer", "Int16"), ("I32", "Integer", "None"), ("MAG", "Real", "Float32"),
        ("EM", "RealList", "Float32"), ("HIT", "IntegerList", "Int16"), ("磁场", "Real", "None"),
    ]
    assert defn.GetFieldDefn(defn.GetFieldIndex("X")).GetAlternativeName() == "easting"
    md = layer.GetMetadata()
    assert md["X.UNITS"] == "m" and md["MAG.UNITS"] == "nT" and md["Y.CLASS"] == "PCS"
    # _PJ_UNITS has a slot of its own and does not overwrite UNITS
    assert md["I32.UNITS"] == "counts"

    feats = features(layer)
    assert layer.GetFeatureCount() == len(feats) == 15
    row = 0
    for ln in lines:
        for r in range(ln.rows):
            f = feats[row]
            assert f.GetFID() == row
            assert (f["line"], f["line_type"], f["flight"], f["fiducial"]) == \
                (ln.number, ln.type_ + 1 if ln.type_ else 0, ln.flight, ln.start_fid + r)
            assert f["date"] == "%04d/%02d/%02d" % (ln.date // 10000, ln.date // 100 % 100, ln.date % 100)
            for c, v in zip(channels, ln.values):
                per = c.width * c.hits
                want = v[r * per:(r + 1) * per]
                value = f[c.name]
                if per == 1:
                    assert close(want[0], value), (c.name, want, value)
                else:
                    assert all(close(a, b) for a, b in zip(want, value)) and len(value) == per, (c.name, want, value)
            g = f.GetGeometryRef()
            assert (g.GetX(), g.GetY()) == (ln.values[0][r], ln.values[1][r])
            row += 1


def dump(path):
    out = run(gbn_program(), "dump", path)
    assert out.returncode == 0, out.stderr
    return list(csv.DictReader(io.StringIO(out.stdout)))


def test_split_arrays_give_the_columns_of_gbn_dump(survey):
    path = survey[0]
    rows = dump(path)
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR, open_options=["ARRAYS=SPLIT"])
    layer = ds.GetLayer("points")
    names = [layer.GetLayerDefn().GetFieldDefn(i).GetName() for i in range(layer.GetLayerDefn().GetFieldCount())]
    assert "EM[2]" in names and "HIT[1]" in names and "EM" not in names
    feats = features(layer)
    assert len(feats) == len(rows)
    for f, want in zip(feats, rows):
        for key, text in want.items():
            field = {"fid": "fiducial"}.get(key, key)
            value = f[field]
            if key == "date":
                value = int(value.replace("/", ""))
            if text.lower() == "nan":
                assert value is None, key
            else:
                assert float(text) == pytest.approx(value, rel=1e-6), (key, text, value)


@pytest.mark.parametrize("attrs, options, want", [
    # (attributes on X and Y, open options, expected geometry source or None)
    ({}, [], "names"),
    ({"X": [("_PJ_X", "E2"), ("_PJ_Y", "N2")]}, [], "_PJ_X"),
    ({"E2": [("CLASS", "GCS")], "N2": [("CLASS", "GCS")]}, [], "class GCS"),
    ({}, ["X=e2", "Y=n2"], "open options"),
])
def test_coordinates_by_the_rules(tmp_path, attrs, options, want):
    names = ["X", "Y", "E2", "N2"]
    channels = [gb.Channel(n, 5, attrs=attrs.get(n, [])) for n in names]
    line = gb.Line(1, 0, 2, [[1.0, 2.0], [3.0, 4.0], [10.0, 20.0], [30.0, 40.0]])
    path = tmp_path / "c.gbn"
    path.write_bytes(gb.build(channels, [line]))
    layer = layer_of("points", str(path), gdal.OF_VECTOR, open_options=options)
    assert want in layer.GetMetadataItem("GEOMETRY")
    f = layer.GetFeature(1)
    g = f.GetGeometryRef()
    assert (g.GetX(), g.GetY()) == ((2.0, 4.0) if want == "names" else (20.0, 40.0))


def test_no_coordinates_means_no_geometry_and_says_so(tmp_path):
    path = tmp_path / "n.gbn"
    path.write_bytes(gb.build([gb.Channel("MAG", 5)], [gb.Line(1, 0, 2, [[1.0, 2.0]])]))
    layer = layer_of("points", str(path), gdal.OF_VECTOR)
    assert layer.GetGeomType() == ogr.wkbNone
    assert layer.GetMetadataItem("GEOMETRY").startswith("none")
    assert layer.GetFeatureCount() == 2


@pytest.mark.parametrize("name, code", [("WGS 84", "4326"), ("GDA94 / MGA zone 50", "28350"),
                                        ("wgs 84 / utm zone 50n", "32650"), ("EPSG:26912", "26912")])
def test_crs_names_through_proj(tmp_path, name, code):
    path = tmp_path / "crs.gbn"
    channels = [gb.Channel("X", 5, attrs=[("_PJ_NAME", name)]), gb.Channel("Y", 5)]
    path.write_bytes(gb.build(channels, [gb.Line(1, 0, 1, [[1.0], [2.0]])]))
    srs = layer_of(0, str(path), gdal.OF_VECTOR).GetSpatialRef()
    assert (srs.GetAuthorityName(None), srs.GetAuthorityCode(None)) == ("EPSG", code)


def test_crs_from_the_file_the_option_or_kept_as_text(survey, tmp_path):
    srs = layer_of(0, str(survey[0]), gdal.OF_VECTOR).GetSpatialRef()
    assert (srs.GetAuthorityName(None), srs.GetAuthorityCode(None)) == ("EPSG", "32650")
    srs = layer_of(1, str(survey[0]), gdal.OF_VECTOR, open_options=["CRS=EPSG:4326"]).GetSpatialRef()
    assert srs.GetAuthorityCode(None) == "4326"

    path = tmp_path / "odd.gbn"
    channels = [gb.Channel("X", 5, attrs=[("_PJ_NAME", "Local grid of the camp")]), gb.Channel("Y", 5)]
    path.write_bytes(gb.build(channels, [gb.Line(1, 0, 1, [[1.0], [2.0]])]))
    with Errors() as seen:
        layer = layer_of(0, str(path), gdal.OF_VECTOR)
    assert len(seen) == 1 and seen[0][0] == gdal.CE_Warning and "Local grid of the camp" in seen[0][2]
    assert layer.GetSpatialRef() is None
    assert layer.GetMetadataItem("GBN_PJ_NAME") == "Local grid of the camp"


class Errors(list):
    """The errors and warnings raised inside, as (class, number, text)."""

    def __enter__(self):
        gdal.PushErrorHandler(lambda cls, no, msg: self.append((cls, no, msg)))
        return self

    def __exit__(self, *a):
        gdal.PopErrorHandler()


def test_lines_layer_tracks_and_statistics(survey):
    path, channels, lines = survey
    layer = layer_of("lines", str(path), gdal.OF_VECTOR)
    feats = features(layer)
    assert layer.GetFeatureCount() == len(feats) == 3
    mag = [c.name for c in channels].index("MAG")
    for f, ln in zip(feats, lines):
        assert (f["line"], f["start_fid"], f["end_fid"], f["rows"]) == \
            (ln.number, ln.start_fid, ln.start_fid + ln.rows - 1, ln.rows)
        g = f.GetGeometryRef()
        assert g.GetGeometryType() == ogr.wkbLineString and g.GetPointCount() == ln.rows
        assert g.GetPoint_2D(ln.rows - 1) == (ln.values[0][-1], ln.values[1][-1])
        good = [v for v in ln.values[mag] if not math.isnan(v)]
        assert f["MAG_min"] == pytest.approx(min(good))
        assert f["MAG_max"] == pytest.approx(max(good))
        assert f["MAG_mean"] == pytest.approx(sum(good) / len(good))
    names = [layer.GetLayerDefn().GetFieldDefn(i).GetName() for i in range(layer.GetLayerDefn().GetFieldCount())]
    assert "EM_min" not in names and "HIT_min" not in names  # not one value per fid
    assert layer.GetFeature(2)["line"] == 300
    # what the index knows of a line decides a filter on it, without a value read
    layer.SetAttributeFilter("rows > 4 AND start_fid < 100")
    assert layer.TestCapability(ogr.OLCFastFeatureCount) and layer.GetFeatureCount() == 2
    assert [f["line"] for f in features(layer)] == [100, 200]


def test_get_feature_and_set_next_by_index_read_one_fid(survey):
    path = survey[0]
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    layer = ds.GetLayer("points")
    every = [f.ExportToJson() for f in features(layer)]
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    layer = ds.GetLayer("points")
    assert layer.TestCapability(ogr.OLCRandomRead) and layer.TestCapability(ogr.OLCFastSetNextByIndex)
    for n in (13, 0, 7, 4):
        assert layer.GetFeature(n).ExportToJson() == every[n]
    assert layer.GetFeature(15) is None and layer.GetFeature(-1) is None
    layer.SetNextByIndex(11)
    assert layer.GetNextFeature().ExportToJson() == every[11]



def test_get_feature_reads_one_fid_not_its_line(tmp_path):
    path, lines = big_survey(tmp_path)
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    before = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO"))
    f = ds.GetLayer(0).GetFeature(5 + 10000)
    assert (f["line"], f["fiducial"]) == (200, 10000)
    # ten block headers and a fid of each channel
    assert int(ds.GetMetadataItem("BYTES_READ", "GBN_IO")) - before < 10 * (29 + 24)


def test_extent_from_the_line_boxes(survey):
    _, _, lines = survey
    layer = layer_of("points", str(survey[0]), gdal.OF_VECTOR)
    xs = [x for ln in lines for x in ln.values[0]]
    ys = [y for ln in lines for y in ln.values[1]]
    assert layer.GetExtent() == (min(xs), max(xs), min(ys), max(ys))
    assert layer.TestCapability(ogr.OLCFastGetExtent)


def big_survey(tmp_path, big=20000):
    channels = survey_channels()
    lines = survey_lines(channels, big=big)
    path = tmp_path / "big.gbn"
    path.write_bytes(gb.build(channels, lines))
    return path, lines


@pytest.mark.parametrize("where, count, lines_read", [
    ("line = 300", 3, {300}),
    ("line IN (100, 300) AND flight = 2", 3, {300}),
    ("line_type = 2 OR line < 150", 8, {100, 300}),
    ("date = '2012/04/05'", 3, {300}),
    ("NOT (line BETWEEN 150 AND 1000)", 5, {100}),
    ("line = 100 AND B8 > 0", None, {100}),  # a channel: tested per feature, on line 100 only
    ("FID IN (20012, 20014)", None, {300}),  # QGIS asks for features so
    ("fiducial > 20006", 0, set()),  # past every line's last fid
    ("fiducial < 1000 AND line > 200", 0, set()),
])
def test_attribute_filter_skips_lines_unread(tmp_path, where, count, lines_read):
    path, lines = big_survey(tmp_path)
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    layer = ds.GetLayer("points")
    layer.SetAttributeFilter(where)
    start = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO"))
    if count is not None:
        assert layer.TestCapability(ogr.OLCFastFeatureCount)
        assert layer.GetFeatureCount() == count
    got = features(layer)
    read = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO")) - start
    assert {f["line"] for f in got} <= lines_read
    if count is not None:
        assert len(got) == count
    # the big line 200 holds 20007 fids of 80 bytes and more: never read
    assert read < 20000 * 80 / 4
    # the same features as OGR's own filter on an in-memory copy
    copy = gdal.VectorTranslate("", str(path), format="Memory", layers=["points"], options=["-preserve_fid"])
    mem = copy.GetLayer(0)
    mem.SetAttributeFilter(where)
    assert [f.GetFID() for f in got] == [f.GetFID() for f in mem]


def test_spatial_filter_skips_lines_whose_box_misses(tmp_path):
    path, lines = big_survey(tmp_path)
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    points = ds.GetLayer("points")
    ds.GetLayer("points").GetExtent()  # the boxes, read once
    start = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO"))
    points.SetSpatialFilterRect(3005, 7050, 3025, 7250)  # two fids of line 300
    got = features(points)
    assert [(f["line"], f["fiducial"]) for f in got] == [(300, 1001), (300, 1002)]
    assert int(ds.GetMetadataItem("BYTES_READ", "GBN_IO")) - start < 20000 * 80 / 4
    lines_layer = ds.GetLayer("lines")
    lines_layer.SetSpatialFilterRect(3005, 7050, 3025, 7250)
    assert [f["line"] for f in lines_layer] == [300]


def test_ignored_fields_read_only_what_is_asked(tmp_path):
    path, _ = big_survey(tmp_path)
    sizes = {}
    for keep in ("all", "MAG"):
        ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
        layer = ds.GetLayer("points")
        if keep != "all":
            names = [layer.GetLayerDefn().GetFieldDefn(i).GetName() for i in range(layer.GetLayerDefn().GetFieldCount())]
            layer.SetIgnoredFields([n for n in names if n != keep] + ["OGR_GEOMETRY"])
        start = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO"))
        mags = [f["MAG"] for f in layer]
        sizes[keep] = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO")) - start
        if keep != "all":
            assert all(v is None or isinstance(v, float) for v in mags) and len(mags) == 20015
    assert layer.TestCapability(ogr.OLCIgnoreFields)
    # MAG is 4 bytes of the 80 a fid holds
    assert sizes["MAG"] * 10 < sizes["all"]


def write_bad(tmp_path, data, name="bad.gbn"):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def test_corrupt_files_give_the_core_error_never_a_crash(tmp_path):
    corpus = sorted((ROOT / "fuzz" / "corpus").glob("*"))
    assert len(corpus) > 100
    # each in a process of its own, so that a crash shows as one
    script = (
        "import sys, os\n"
        "from osgeo import gdal\n"
        "gdal.PushErrorHandler('CPLQuietErrorHandler')\n"
        "for p in sys.argv[1:]:\n"
        "    ds = gdal.OpenEx(p, gdal.OF_VECTOR)\n"
        "    if ds is None:\n"
        "        print('refused', repr(gdal.GetLastErrorMsg())); continue\n"
        "    for i in range(ds.GetLayerCount()):\n"
        "        lyr = ds.GetLayer(i); lyr.GetExtent(force=1); n = sum(1 for _ in lyr); lyr.GetFeature(0)\n"
        "    print('read', n)\n"
    )
    out = run("/usr/bin/python3", "-c", script, *corpus)
    assert out.returncode == 0, out.stderr[-2000:]
    results = out.stdout.splitlines()
    assert len(results) == len(corpus)
    refused = [r for r in results if r.startswith("refused")]
    # no signature: no driver takes it, with no message; else the core's code and text
    assert refused and all(r == "refused ''" or "GBN: error 100" in r for r in refused), refused
    # the core's text, with its code and where
    bad = write_bad(tmp_path, gb.header() + b"\x05" + b"\0" * 192)
    with pytest.raises(RuntimeError, match=r"GBN: error 1000403 at byte %d: .*before any channel definition" % len(gb.header())):
        gdal.OpenEx(str(bad), gdal.OF_VECTOR)


def test_the_malformed_file_table_gives_each_its_code(tmp_path):
    program = BUILD / "gdaltests" / "gbn-malformed-files"
    if not program.exists():
        pytest.fail(f"{program} is not built")
    made = run(program, tmp_path)
    assert made.returncode == 0, made.stderr
    files = sorted(tmp_path.glob("*.gbn"))
    assert len(files) == int(made.stdout) > 20
    script = (
        "import sys\n"
        "from osgeo import gdal\n"
        "for p in sys.argv[1:]:\n"
        "    seen = []\n"
        "    gdal.PushErrorHandler(lambda c, n, m: seen.append(m))\n"
        "    ds = gdal.OpenEx(p, gdal.OF_VECTOR)\n"
        "    if ds is not None:\n"
        "        for i in range(ds.GetLayerCount()):\n"
        "            for f in ds.GetLayer(i): pass\n"
        "    gdal.PopErrorHandler()\n"
        "    print(repr(seen[0] if seen else ''))\n"
    )
    out = run("/usr/bin/python3", "-c", script, *files)
    assert out.returncode == 0, out.stderr[-2000:]
    for path, first in zip(files, out.stdout.splitlines()):
        code = path.stem.split("_")[1]
        if path.read_bytes().startswith(b"OASIS BINARY DATA"):
            assert f"GBN: error {code}" in first, (path.name, first)
        else:  # no signature: left to other drivers, with no message of ours
            assert first == "''", (path.name, first)


def test_a_cut_file_lists_what_can_be_read_and_reports_the_rest(tmp_path, survey):
    path, channels, lines = survey
    whole = path.read_bytes()
    cut = write_bad(tmp_path, whole[:len(whole) - 40], "cut.gbn")
    out = run("ogrinfo", "-ro", "-q", cut, "points")
    assert "line (Integer) = 200" in out.stdout and "line (Integer) = 300" not in out.stdout
    assert "ERROR 1: GBN: error 1000" in out.stderr and "only the first 2 lines could be read" in out.stderr
    # ogr2ogr of it does not pass for whole
    dest = tmp_path / "cut.gpkg"
    out = run("ogr2ogr", "-f", "GPKG", dest, cut, "points")
    assert out.returncode == 1 and "only the first 2 lines could be read" in out.stderr


def test_identify_and_open_through_vsi(survey, tmp_path):
    path = survey[0]
    data = path.read_bytes()
    gdal.FileFromMemBuffer("/vsimem/s.gbn", data)
    try:
        assert layer_of(0, "/vsimem/s.gbn", gdal.OF_VECTOR).GetFeatureCount() == 15
    finally:
        gdal.Unlink("/vsimem/s.gbn")
    import zipfile
    z = tmp_path / "s.zip"
    with zipfile.ZipFile(z, "w") as zf:
        zf.writestr("inner/s.gbn", data)
    layer = layer_of(0, f"/vsizip/{z}/inner/s.gbn", gdal.OF_VECTOR)
    assert len(features(layer)) == 15
    # not GBN: left to other drivers
    other = write_bad(tmp_path, b"oasis binary data\r\n\x1a", "lower.gbn")
    with pytest.raises(RuntimeError, match="not recognized"):
        gdal.OpenEx(str(other), gdal.OF_VECTOR, allowed_drivers=["GBN"])


def test_a_feature_per_sample_on_request(survey):
    path, channels, lines = survey
    layer = layer_of("points", str(path), gdal.OF_VECTOR, open_options=["FEATURES=SAMPLE"])
    assert layer.GetFeatureCount() == 30  # two samples of HIT per fid
    feats = features(layer)
    assert len(feats) == 30
    hit = [c.name for c in channels].index("HIT")
    em = [c.name for c in channels].index("EM")
    ln = lines[1]
    for s in range(2):
        f = feats[(5 + 3) * 2 + s]  # line 200, its fourth fid
        assert (f.GetFID(), f["line"], f["fiducial"], f["sample"]) == ((5 + 3) * 2 + s, 200, 3, s)
        assert f["HIT"] == ln.values[hit][3 * 2 + s]
        assert f["EM"] == pytest.approx(ln.values[em][9:12])  # a channel of one sample: the fid's, in each
        assert f.GetGeometryRef().GetX() == ln.values[0][3]
        assert layer.GetFeature(f.GetFID()).ExportToJson() == f.ExportToJson()


def test_lines_layer_reads_only_the_statistics_asked_for(tmp_path):
    path, lines = big_survey(tmp_path)
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    layer = ds.GetLayer("lines")
    names = [layer.GetLayerDefn().GetFieldDefn(i).GetName() for i in range(layer.GetLayerDefn().GetFieldCount())]
    layer.SetIgnoredFields([n for n in names if n not in ("line", "rows")] + ["OGR_GEOMETRY"])
    start = int(ds.GetMetadataItem("BYTES_READ", "GBN_IO"))
    assert [(f["line"], f["rows"]) for f in layer] == [(100, 5), (200, 20007), (300, 3)]
    assert int(ds.GetMetadataItem("BYTES_READ", "GBN_IO")) == start  # the index has it all
    layer.SetIgnoredFields([n for n in names if not n.startswith("MAG_")] + ["OGR_GEOMETRY"])
    feats = list(layer)
    assert feats[1]["MAG_max"] is not None and feats[1]["X_min"] is None
    # MAG is 4 bytes of a fid's 80
    assert int(ds.GetMetadataItem("BYTES_READ", "GBN_IO")) - start < 20015 * 80 / 10
