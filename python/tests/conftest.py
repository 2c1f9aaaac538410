import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import gbnfixture  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def gbn_program():
    bin_dir = os.environ.get("GBN_BIN_DIR") or str(ROOT / "build" / "bin")
    path = pathlib.Path(bin_dir) / "gbn"
    if not path.exists():
        pytest.fail(f"the gbn program is not built at {path} (set GBN_BIN_DIR)")
    return str(path)


def run_gbn(*args):
    return subprocess.run([gbn_program(), *args], capture_output=True, check=False)


@pytest.fixture
def survey_file(tmp_path):
    """(path, channels, lines) of the fixture survey."""
    channels, lines = gbnfixture.survey()
    path = tmp_path / "survey.gbn"
    path.write_bytes(gbnfixture.build(channels, lines))
    return path, channels, lines
