import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("GBN_BUILD_DIR", ROOT / "build"))
# before GDAL registers its drivers
os.environ.setdefault("GDAL_DRIVER_PATH", str(BUILD / "gdalplugins"))
sys.path.insert(0, os.path.dirname(__file__))

from osgeo import gdal, ogr  # noqa: E402

gdal.UseExceptions()
gdal.AllRegister()


@pytest.fixture(scope="session", autouse=True)
def driver():
    d = ogr.GetDriverByName("GBN")
    if d is None:
        pytest.fail(f"the GBN driver is not in {os.environ['GDAL_DRIVER_PATH']} (build it, or set GBN_BUILD_DIR)")
    return d


def run(*args, **kw):
    """A command as a user runs it, with the driver's folder in its environment."""
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=False, **kw)


def gbn_program():
    path = BUILD / "bin" / "gbn"
    if not path.exists():
        pytest.fail(f"the gbn program is not built at {path}")
    return path
