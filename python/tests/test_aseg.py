"""gbn.read_aseg and gbn.write_aseg against what `gbn convert` makes of the same files."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import gbn
from conftest import run_gbn

DFN = (
    "DEFN   ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\n"
    "DEFN 1 ST=RECD,RT=;LINE:I10:NAME=line number\n"
    "DEFN 2 ST=RECD,RT=;FLIGHT:I6:NAME=flight number\n"
    "DEFN 3 ST=RECD,RT=;FID:I10:NAME=fiducial\n"
    "DEFN 4 ST=RECD,RT=;DATE:I9:NAME=date YYYYMMDD\n"
    "DEFN 5 ST=RECD,RT=;EASTING:F12.2:UNIT=m,NULL=-99999.99\n"
    "DEFN 6 ST=RECD,RT=;MAG:F10.2:UNIT=nT,NULL=-99999.99,NAME=total magnetic intensity\n"
    "DEFN 7 ST=RECD,RT=;EM:2F10.3:UNIT=ppm,NULL=-9999.999\n"
    "DEFN 8 ST=RECD,RT=;END DEFN\n"
)
DAT = (
    "      1010     1      1000 20240312   500000.00  53480.25     1.250     2.500\n"
    "      1010     1      1001 20240312   500012.37 -99999.99 -9999.999     3.750\n"
    "      9010     2      2000 20240313   500010.00  53481.00     1.000     2.000\n"
)


@pytest.fixture
def pair(tmp_path):
    (tmp_path / "survey.dfn").write_text(DFN)
    (tmp_path / "survey.dat").write_text(DAT)
    return tmp_path


def test_read_aseg_is_the_table_of_the_converted_file(pair):
    converted = pair / "cli.gbn"
    r = run_gbn("convert", str(pair / "survey.dat"), str(converted))
    assert r.returncode == 0, r.stderr
    df = gbn.read_aseg(pair / "survey.dfn")
    pd.testing.assert_frame_equal(df, gbn.read(converted))
    assert list(df.columns) == ["line", "line_type", "flight", "date", "fid", "EASTING", "MAG", "EM[0]", "EM[1]"]
    assert np.isnan(df["MAG"][1]) and np.isnan(df["EM[0]"][1])
    assert df["EASTING"].dtype == np.float64 and df["MAG"].dtype == np.float32
    assert df.attrs["units"] == {"EASTING": "m", "MAG": "nT", "EM": "ppm"}
    assert df.attrs["labels"] == {"MAG": "total magnetic intensity"}
    assert [c["name"] for c in df.attrs["gbn"]["channels"]] == ["EASTING", "MAG", "EM"]


def test_read_aseg_says_what_the_conversion_says_and_raises_what_it_refuses(tmp_path):
    (tmp_path / "s.dfn").write_text("DEFN ST=RECD,RT=;LINE:I4;FID:F6.1;MAG:F8.1\n")
    (tmp_path / "s.dat").write_text("  10   0.5  5000.5\n  10   1.0  5001.5\n")
    with pytest.warns(UserWarning, match="kept as a channel"):
        df = gbn.read_aseg(tmp_path / "s.dat")
    assert list(df["fid"]) == [0, 1] and list(df["FID"]) == [0.5, 1.0]

    (tmp_path / "s.dat").write_text("  10   0.5  5000.5\n  10   1.0  50a1.5\n")
    with pytest.raises(gbn.GbnError) as e:
        gbn.read_aseg(tmp_path / "s.dat")
    assert str(e.value) == f"{tmp_path / 's.dat'}:2: columns 11-18: field 'MAG': '50a1.5' is not a number"
    (tmp_path / "alone.dat").write_text("  10   0.5  5000.5\n")
    with pytest.raises(gbn.GbnError, match="no definition file beside it"):
        gbn.read_aseg(tmp_path / "alone.dat")
    assert gbn.read_aseg(tmp_path / "alone.dat", dfn=tmp_path / "s.dfn")["MAG"][0] == 5000.5


def test_write_aseg_of_a_gbn_file_is_what_convert_writes(pair):
    converted = pair / "survey.gbn"
    assert run_gbn("convert", str(pair / "survey.dat"), str(converted)).returncode == 0
    r = run_gbn("convert", str(converted), str(pair / "cli.dat"))
    assert r.returncode == 0, r.stderr
    gbn.write_aseg(pair / "py.dat", converted)
    for ext in (".dat", ".dfn", ".des"):
        assert (pair / ("py" + ext)).read_bytes() == (pair / ("cli" + ext)).read_bytes()
    assert (pair / "py.dat").read_text() == DAT
    with gbn.open(converted) as f:
        gbn.write_aseg(pair / "OUT.DFN", f, fields=["MAG"], null=-1, decimals={"MAG": 3})
    assert (pair / "OUT.DAT").read_text().splitlines()[1].endswith("    -1.000")
    assert sorted(p.name for p in pair.iterdir() if p.name.startswith("OUT")) == ["OUT.DAT", "OUT.DES", "OUT.DFN"]


def test_write_aseg_of_a_table_gives_it_back_and_refuses_rounding_leaving_nothing(pair, tmp_path):
    df = gbn.read_aseg(pair / "survey.dat")
    out = tmp_path / "back"
    out.mkdir()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gbn.write_aseg(out / "t.dat", df)
    # the table's formats, units and long names, carried by gbn.write from df.attrs["gbn"]
    assert (out / "t.dfn").read_text() == DFN
    assert (out / "t.dat").read_text() == DAT
    pd.testing.assert_frame_equal(gbn.read_aseg(out / "t.dat"), df)

    coarse = pd.DataFrame({"line": [1, 1], "fid": [0, 1], "MAG": [1.25, 2.5]})
    with pytest.raises(gbn.GbnError, match="channel 'MAG': 1.25 on line 1 at fid 0 would be written as 1.3"):
        gbn.write_aseg(out / "c.dat", coarse, decimals={"MAG": 1})
    assert sorted(p.name for p in out.iterdir()) == ["t.dat", "t.des", "t.dfn"]
    gbn.write_aseg(out / "c.dat", coarse, decimals={"MAG": 1}, lossy=True)
    assert os.path.exists(out / "c.dat")
