"""read_dataframe's channels=, as gbn.read takes it: the key columns, then the chosen channels."""

import pandas as pd
import pytest

pytest.importorskip("dask.dataframe")

import gbn  # noqa: E402
import gbn.dask as gdask  # noqa: E402
from test_scan import survey  # noqa: E402


@pytest.fixture
def two_files(tmp_path):
    paths = []
    for i, shapes in enumerate((((100, 1, 20120404, 10, 5), (200, 1, 20120404, 0, 7)), ((1, 0, 20200101, 0, 4),))):
        p = tmp_path / f"f{i}.gbn"
        survey(p, line_shapes=shapes, seed=i)
        paths.append(str(p))
    return paths


@pytest.mark.parametrize("channels", [["EM", "MAG"], "HIT", ["B8"]])
def test_channels_give_what_gbn_read_gives(two_files, channels):
    ddf = gdask.read_dataframe(two_files, channels=channels)
    want = pd.concat([gbn.read(p, channels=channels) for p in two_files], ignore_index=True)
    assert list(ddf.columns) == list(want.columns)
    assert list(ddf.columns[:5]) == ["line", "line_type", "flight", "date", "fid"]
    got = ddf.compute(scheduler="sync").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)
    pd.testing.assert_series_equal(got.dtypes, want.dtypes)


def test_channels_are_refused_as_gbn_read_refuses_them(two_files):
    with pytest.raises(TypeError, match="not both"):
        gdask.read_dataframe(two_files, channels=["MAG"], columns=["MAG"])
    with pytest.raises(KeyError, match="NOPE"):
        gdask.read_dataframe(two_files, channels=["MAG", "NOPE"])
    with pytest.raises(ValueError, match="twice"):
        gdask.read_dataframe(two_files, channels=["MAG", "MAG"])
    with pytest.raises(KeyError, match="fid"):
        gdask.read_dataframe(two_files, channels=["fid"])
