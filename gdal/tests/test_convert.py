"""GBN through GDAL's tools and into other formats, and GBN written from them."""

import math
import os

import pytest
from osgeo import gdal, ogr, osr

from conftest import gbn_program, run
from test_read import Errors, write_survey

NO_ARRAYS = ["X", "Y", "B8", "U16", "I16", "I32", "MAG", "磁场"]


@pytest.fixture
def survey(tmp_path):
    return write_survey(tmp_path)[0]


def rows(path, layer=0, fields=None, **open_kw):
    """Every feature as (fid-free) field values and the point, by field name."""
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR, **open_kw)
    lyr = ds.GetLayer(layer)
    out = []
    for f in lyr:
        names = fields or [f.GetFieldDefnRef(i).GetName() for i in range(f.GetFieldCount())]
        g = f.GetGeometryRef()
        values = {n: f[n] for n in names}
        values["_xy"] = None if g is None else (g.GetX(), g.GetY())
        out.append(values)
    return out


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is None and b is None
        return a == pytest.approx(b, rel=1e-6)
    return a == b


def assert_rows_equal(got, want, names):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        for n in names + ["_xy"]:
            assert same(g[n], w[n]), (n, g[n], w[n])


@pytest.mark.parametrize("driver, ext, extra", [
    ("GPKG", "gpkg", []),
    # FlatGeobuf has no list fields
    ("FlatGeobuf", "fgb", ["-oo", "ARRAYS=SPLIT", "-lco", "SPATIAL_INDEX=NO"]),
    ("GeoJSON", "geojson", []),
    ("CSV", "csv", ["-lco", "GEOMETRY=AS_XY"]),
])
def test_ogr2ogr_to_other_formats_keeps_the_values(survey, tmp_path, driver, ext, extra):
    dest = tmp_path / f"out.{ext}"
    out = run("ogr2ogr", "-f", driver, dest, survey, "points", *extra)
    assert out.returncode == 0, out.stderr
    names = ["line", "line_type", "flight", "fiducial"] + NO_ARRAYS
    want = rows(survey, fields=names + ["date"])
    open_options = ["X_POSSIBLE_NAMES=X", "Y_POSSIBLE_NAMES=Y", "AUTODETECT_TYPE=YES"] if driver == "CSV" else []
    got = rows(dest, fields=names + ["date"], open_options=open_options)
    assert_rows_equal(got, want, names)
    assert [str(g["date"]).replace("-", "/")[:10] for g in got] == [w["date"] for w in want]
    if driver != "CSV":
        ds = gdal.OpenEx(str(dest), gdal.OF_VECTOR)
        srs = ds.GetLayer(0).GetSpatialRef()
        assert srs is not None and srs.GetAuthorityCode(None) == "32650"


def test_lines_layer_to_geopackage(survey, tmp_path):
    dest = tmp_path / "lines.gpkg"
    out = run("ogr2ogr", "-f", "GPKG", dest, survey, "lines")
    assert out.returncode == 0, out.stderr
    ds = gdal.OpenEx(str(dest), gdal.OF_VECTOR)
    lines = list(ds.GetLayer(0))
    assert [f["line"] for f in lines] == [100, 200, 300]
    assert [f.GetGeometryRef().GetPointCount() for f in lines] == [5, 7, 3]


def test_ogrinfo_summary_and_gdal_grid(survey, tmp_path):
    out = run("ogrinfo", "-ro", "-so", survey, "points")
    assert out.returncode == 0, out.stderr
    assert "Feature Count: 15" in out.stdout and 'ID["EPSG",32650]' in out.stdout
    assert "Extent: (1000.000000, 5000.000000) - (3020.000000, 7200.000000)" in out.stdout
    tif = tmp_path / "mag.tif"
    out = run("gdal_grid", "-q", "-l", "points", "-zfield", "I32", "-a", "nearest", "-txe", "1000", "3100",
              "-tye", "5000", "7300", "-outsize", "21", "23", "-of", "GTiff", survey, tif)
    assert out.returncode == 0, out.stderr
    ds = gdal.Open(str(tif))
    assert (ds.RasterXSize, ds.RasterYSize) == (21, 23)
    assert ds.GetSpatialRef().GetAuthorityCode(None) == "32650"
    band = ds.GetRasterBand(1).ReadAsArray()
    i32 = {v for f in rows(survey, fields=["I32"]) for v in [f["I32"]]}
    # nearest neighbour: every cell holds a value of the channel
    assert set(band.ravel().tolist()) <= {float(v) for v in i32}


def test_geopandas_through_fiona_with_split_arrays(survey):
    geopandas = pytest.importorskip("geopandas")
    fiona = pytest.importorskip("fiona")
    # fiona opens only the drivers it lists
    fiona.supported_drivers["GBN"] = "r"
    with fiona.open(str(survey), layer="points", ARRAYS="SPLIT") as src:
        frame = geopandas.GeoDataFrame.from_features(list(src), crs=src.crs)
    assert len(frame) == 15
    assert {"EM[0]", "EM[2]", "HIT[1]", "MAG", "line"} <= set(frame.columns)
    assert frame.crs.to_epsg() == 32650
    first = rows(survey, fields=["EM"])[0]["EM"]
    assert [frame["EM[%d]" % k][0] for k in range(3)] == pytest.approx(first)
    assert frame.geometry.x.tolist()[:2] == [1000.0, 1010.0]


def test_gpkg_to_gbn_to_gpkg_keeps_the_values(survey, tmp_path):
    gpkg = tmp_path / "a.gpkg"
    assert run("ogr2ogr", "-f", "GPKG", gpkg, survey, "points", "-oo", "ARRAYS=SPLIT").returncode == 0
    back = tmp_path / "back.gbn"
    out = run("ogr2ogr", "-f", "GBN", back, gpkg)
    assert out.returncode == 0, out.stderr
    assert not list(tmp_path.glob("*.part")) and not list(tmp_path.glob("*.spool"))
    again = tmp_path / "again.gpkg"
    assert run("ogr2ogr", "-f", "GPKG", again, back, "points", "-oo", "ARRAYS=SPLIT").returncode == 0
    names = [n for n in rows(gpkg)[0] if n != "_xy"]
    assert_rows_equal(rows(again, fields=names), rows(gpkg, fields=names), names)
    # the written file as gbn sees it: split arrays joined again, keys as line headers
    info = run(gbn_program(), "info", back)
    assert info.returncode == 0, info.stderr
    assert "EM " in info.stdout and "  300    2      2      1000    1002    3" in info.stdout
    ds = gdal.OpenEx(str(back), gdal.OF_VECTOR)
    layer = ds.GetLayer("points")
    assert layer.GetSpatialRef().GetAuthorityCode(None) == "32650"
    assert layer.GetMetadataItem("GEOMETRY") == "X, Y (by _PJ_X and _PJ_Y attributes)"
    assert layer.GetLayerDefn().GetFieldDefn(layer.GetLayerDefn().GetFieldIndex("EM")).GetType() == ogr.OFTRealList


def memory_layer(fields, feats, geom=ogr.wkbPoint, srs=None):
    ds = gdal.GetDriverByName("Memory").Create("m", 0, 0, 0, gdal.GDT_Unknown)
    layer = ds.CreateLayer("pts", srs=srs, geom_type=geom)
    for name, kind in fields:
        fd = ogr.FieldDefn(name, kind)
        layer.CreateField(fd)
    for values, wkt in feats:
        f = ogr.Feature(layer.GetLayerDefn())
        for k, v in values.items():
            if v is None:
                f.SetFieldNull(k)
            elif isinstance(v, list):
                (f.SetFieldDoubleList if isinstance(v[0], float) else f.SetFieldIntegerList)(
                    layer.GetLayerDefn().GetFieldIndex(k), v)
            else:
                f.SetField(k, v)
        if wkt:
            f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(f)
    return ds


def write(ds, dest, options=()):
    return gdal.VectorTranslate(str(dest), ds, format="GBN", layerCreationOptions=list(options))


def finish(ds):
    """Closes a written dataset, which is when the GBN file is made; what fails
    there goes to the error handler (GDAL 3.6's bindings cannot raise it)."""
    gdal.DontUseExceptions()
    try:
        ds = None  # the last reference  # noqa: F841
    finally:
        gdal.UseExceptions()


def test_lines_in_any_order_are_spooled_and_written_in_order(tmp_path):
    gdal.SetConfigOption("GBN_SPOOL_BYTES", "200")  # spill every few features
    try:
        feats = []
        for i in range(60):
            line = [7, 3, 7, 5][i % 4]
            feats.append(({"LINE": line, "mag": i * 0.5, "n": i, "em": [i, i + 1]}, f"POINT ({i} {2 * i})"))
        src = memory_layer([("LINE", ogr.OFTInteger), ("mag", ogr.OFTReal), ("n", ogr.OFTInteger),
                            ("em", ogr.OFTIntegerList)], feats)
        dest = tmp_path / "o.gbn"
        assert write(src, dest) is not None
        gdal.ErrorReset()
    finally:
        gdal.SetConfigOption("GBN_SPOOL_BYTES", None)
    got = rows(dest)
    # line by line in the order lines first came, each line's features in their order
    order = [i for line in (7, 3, 5) for i in range(60) if [7, 3, 7, 5][i % 4] == line]
    assert [g["n"] for g in got] == order
    assert [g["line"] for g in got] == [[7, 3, 7, 5][i % 4] for i in order]
    assert [g["fiducial"] for g in got][:3] == [0, 1, 2]  # numbered per line
    assert [g["mag"] for g in got] == [i * 0.5 for i in order]
    assert [g["em"] for g in got] == [[i, i + 1] for i in order]
    assert [g["_xy"] for g in got] == [(float(i), 2.0 * i) for i in order]
    assert not list(tmp_path.glob("o.gbn.*"))


def test_integer_nulls_become_nan_in_a_real_channel_and_keys_by_option(tmp_path):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    feats = [({"L": "12", "fl": 4, "day": "2024-03-12", "k": 5, "v": None}, "POINT (10 50)"),
             ({"L": "12", "fl": 4, "day": "2024-03-12", "k": 6, "v": 2}, "POINT (11 51)")]
    src = memory_layer([("L", ogr.OFTString), ("fl", ogr.OFTInteger), ("day", ogr.OFTString), ("k", ogr.OFTInteger),
                        ("v", ogr.OFTInteger)], feats, srs=srs)
    dest = tmp_path / "k.gbn"
    assert write(src, dest, ["LINE=L", "FLIGHT=fl", "DATE=day", "FID=k"]) is not None
    got = rows(dest)
    assert [(g["line"], g["flight"], g["date"], g["fiducial"], g["v"]) for g in got] == \
        [(12, 4, "2024/03/12", 5, None), (12, 4, "2024/03/12", 6, 2.0)]
    ds = gdal.OpenEx(str(dest), gdal.OF_VECTOR)
    layer = ds.GetLayer(0)
    assert layer.GetSpatialRef().GetAuthorityCode(None) == "4326"
    assert layer.GetMetadataItem("X.CLASS") == "GCS"


@pytest.mark.parametrize("fields, feats, options, message", [
    ([("line", ogr.OFTInteger), ("name", ogr.OFTString)], [({"line": 1, "name": "a"}, "POINT (0 0)")], [],
     "field name is of type String"),
    ([("line", ogr.OFTInteger), ("big", ogr.OFTInteger64)], [({"line": 1, "big": 2 ** 60}, "POINT (0 0)")], [],
     "beyond 2^53"),
    ([("line", ogr.OFTInteger), ("big", ogr.OFTIntegerList)], [({"line": 1, "big": list(range(40000))}, None)], [],
     "at most 32767"),
    ([("line", ogr.OFTInteger), ("a b", ogr.OFTReal)], [({"line": 1, "a b": 1.0}, None)], [], "holds blanks"),
    ([("line", ogr.OFTInteger), ("磁场😀", ogr.OFTReal)], [({"line": 1, "磁场😀": 1.0}, None)], [], "GBK cannot encode"),
    ([("line", ogr.OFTInteger), ("m" * 32, ogr.OFTReal)], [({"line": 1, "m" * 32: 1.0}, None)], [], "31 bytes"),
    ([("line", ogr.OFTInteger), ("v", ogr.OFTReal)], [({"line": 1, "v": 1.0}, "LINESTRING (0 0, 1 1)")], [],
     "GBN holds points"),
    ([("v", ogr.OFTReal)], [({"v": 1.0}, None)], [], "no field of line numbers"),
    ([("line", ogr.OFTString)], [({"line": "north"}, None)], [], "not a whole number"),
    ([("line", ogr.OFTInteger), ("flight", ogr.OFTInteger)], [({"line": 1, "flight": 0}, None)], [], "flight 9999"),
    ([("line", ogr.OFTInteger), ("fiducial", ogr.OFTInteger)],
     [({"line": 1, "fiducial": 5}, None), ({"line": 1, "fiducial": 7}, None)], [], "without a gap"),
    ([("line", ogr.OFTInteger), ("fiducial", ogr.OFTInteger)],
     [({"line": 1, "fiducial": f}, None) for f in (5, 7, 5)], [], "holds fiducial 5 twice"),
])
def test_refusals_leave_nothing_behind(tmp_path, fields, feats, options, message):
    geom = ogr.wkbLineString if any(w and w.startswith("LINESTRING") for _, w in feats) else ogr.wkbUnknown
    src = memory_layer(fields, feats, geom=geom)
    dest = tmp_path / "r.gbn"
    with Errors() as seen:
        # refused at a feature, or at the close where only the whole line shows it
        try:
            finish(write(src, dest, options))
        except RuntimeError:
            pass
    assert any(message in text for _, _, text in seen), seen
    assert os.listdir(tmp_path) == []


def test_lossy_writes_what_it_can_and_says_what_changed(tmp_path):
    src = memory_layer([("line", ogr.OFTString), ("name", ogr.OFTString), ("a b", ogr.OFTReal),
                        ("big", ogr.OFTInteger64)],
                       [({"line": "north", "name": "x", "a b": 1.5, "big": 2 ** 60 + 1}, "POINT (1 2)")])
    dest = tmp_path / "l.gbn"
    out = tmp_path / "l.gpkg"
    ds = src  # through the command line, so that stderr is what a user sees
    gdal.VectorTranslate(str(out), ds, format="GPKG")
    res = run("ogr2ogr", "-f", "GBN", dest, out, "-lco", "LOSSY=YES")
    assert res.returncode == 0, res.stderr
    for said in ("field name (String) is left out", "a b holds blanks", "stored as ab", "line 'north' is stored as line 1",
                 "beyond 2^53 were rounded"):
        assert said in res.stderr, res.stderr
    got = rows(dest)
    assert (got[0]["line"], got[0]["ab"], got[0]["big"]) == (1, 1.5, float(2 ** 60))


def test_a_missing_folder_fails_at_create_and_the_date_can_be_fixed(survey, tmp_path):
    out = run("ogr2ogr", "-f", "GBN", tmp_path / "no" / "such.gbn", survey, "points")
    assert out.returncode != 0 and "there is no folder" in out.stderr
    assert list(tmp_path.iterdir()) == [survey]
    made = []
    for name in ("a.gbn", "b.gbn"):
        res = run("ogr2ogr", "-f", "GBN", tmp_path / name, survey, "points", env=dict(os.environ, SOURCE_DATE_EPOCH="1710234567"))
        assert res.returncode == 0, res.stderr
        made.append((tmp_path / name).read_bytes())
    # the same bytes but the name in the header
    assert made[0].replace(b"a.gbn", b"b.gbn") == made[1]
    assert b"2024/03/12" in made[0][:200] and b"09:09:27" in made[0][:200]


@pytest.mark.parametrize("geom, options, z", [(ogr.wkbPoint25D, [], 7.5), (ogr.wkbUnknown, ["LOSSY=YES"], None)])
def test_points_with_z(tmp_path, geom, options, z):
    src = memory_layer([("line", ogr.OFTInteger)], [({"line": 1}, "POINT Z (1 2 7.5)")], geom=geom)
    dest = tmp_path / "z.gbn"
    assert write(src, dest, options) is not None
    got = rows(dest)[0]
    assert got["_xy"] == (1.0, 2.0) and got.get("Z") == z


def test_a_z_in_a_2d_layer_is_refused(tmp_path):
    src = memory_layer([("line", ogr.OFTInteger)], [({"line": 1}, "POINT Z (1 2 7.5)")], geom=ogr.wkbUnknown)
    with Errors() as seen, pytest.raises(RuntimeError):
        write(src, tmp_path / "z.gbn")
    assert any("POINT Z" in text for _, _, text in seen)
    assert list(tmp_path.iterdir()) == []


def test_gbn_to_gbn_gives_the_same_dump(survey, tmp_path):
    copy = tmp_path / "copy.gbn"
    out = run("ogr2ogr", "-f", "GBN", copy, survey, "points")
    assert out.returncode == 0, out.stderr
    a = run(gbn_program(), "dump", survey)
    b = run(gbn_program(), "dump", copy)
    assert a.returncode == b.returncode == 0
    assert a.stdout == b.stdout and len(a.stdout.splitlines()) == 16
    # both layers at once: the second is refused, and nothing is made
    out = run("ogr2ogr", "-f", "GBN", tmp_path / "both.gbn", survey)
    assert out.returncode != 0 and "name the one layer to copy" in out.stderr
    assert not (tmp_path / "both.gbn").exists()


def test_fiducials_in_any_order_take_their_places(tmp_path):
    gdal.SetConfigOption("GBN_SPOOL_BYTES", "100")  # pieces in the spool and in memory
    try:
        order = [(2, 12), (1, 3), (2, 10), (1, 1), (1, 2), (2, 11), (1, 0)]
        feats = [({"line": ln, "fiducial": f, "v": ln * 100.0 + f}, f"POINT ({f} {ln})") for ln, f in order]
        src = memory_layer([("line", ogr.OFTInteger), ("fiducial", ogr.OFTInteger), ("v", ogr.OFTReal)], feats)
        dest = tmp_path / "o.gbn"
        finish(write(src, dest))
    finally:
        gdal.SetConfigOption("GBN_SPOOL_BYTES", None)
    got = [(g["line"], g["fiducial"], g["v"], g["_xy"]) for g in rows(dest)]
    assert got == [(2, f, 200.0 + f, (float(f), 2.0)) for f in (10, 11, 12)] + \
        [(1, f, 100.0 + f, (float(f), 1.0)) for f in (0, 1, 2, 3)]
