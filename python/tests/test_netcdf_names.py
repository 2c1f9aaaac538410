"""netCDF output of channels whose names netCDF refuses."""
import numpy as np
import pytest

import gbn
from gbn import _netcdf

netCDF4 = pytest.importorskip("netCDF4")


def test_a_slash_becomes_an_underscore_without_taking_another_channels_name(tmp_path):
    src, out = tmp_path / "s.gbn", tmp_path / "s.nc"
    gbn.write(src, {"line": np.array([10, 10], dtype=np.int32), "fid": np.array([0, 1], dtype=np.int32),
                    "A/B": np.array([1.0, 2.0]), "A_B": np.array([3.0, 4.0])})
    _netcdf.convert(src, out)
    with netCDF4.Dataset(out) as ds:
        assert list(ds["A_B"][:]) == [3.0, 4.0]
        assert list(ds["A_B_2"][:]) == [1.0, 2.0]


def test_free_names_pass_over_every_taken_one():
    assert _netcdf._free_names(["A/B", "A_B", "A_B_2", "C"]) == {"A/B": "A_B_3"}
    assert _netcdf._free_names(["X/Y/Z"]) == {"X/Y/Z": "X_Y_Z"}
