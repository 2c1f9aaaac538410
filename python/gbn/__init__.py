"""GBN survey files as numpy arrays and pandas tables.

    import gbn
    with gbn.open("survey.gbn") as f:
        print(f.channels, f.lines)
        mag = f.read(1010)["MAG"]            # one line, numpy arrays
        for line, arrays in f.iter_lines():  # line by line
            ...
    df = gbn.read("survey.gbn")              # the whole file, one row per fid
    gbn.write("copy.gbn", df)

Reading goes through the format core (the header, channel table and line
index at open, then only the blocks asked for); writing goes through its
writer, the one the plug-in's save uses.
"""

from __future__ import annotations

import builtins as _builtins
import os as _os
import stat as _stat
from typing import TYPE_CHECKING as _TYPE_CHECKING
from typing import Optional as _Optional

from ._errors import GbnError
from ._file import ChannelArray, File, FlightInfo, LineInfo, open
from ._file import Lines as _Lines
from ._file import Names as _Names
from ._names import SIGNATURE as _SIGNATURE
from ._names import GbnWarning
from ._paths import PathArg as _PathArg
from ._paths import as_path as _as_path
from ._write import write

if _TYPE_CHECKING:
    import pandas

__all__ = ["GbnError", "GbnWarning", "File", "ChannelArray", "LineInfo", "FlightInfo", "open", "probe", "read", "write"]
__version__ = "1.0.0"

_builtin_open = _builtins.open


def probe(path: _PathArg) -> bool:
    """True for an existing GBN file, judged by its first bytes; False for
    anything else, a path that does not exist included."""
    try:
        path = _as_path(path)
        st = _os.stat(path)
    except (OSError, ValueError, TypeError):
        return False
    if not _stat.S_ISREG(st.st_mode):
        return False
    try:
        with _builtin_open(path, "rb") as f:
            return f.read(len(_SIGNATURE)) == _SIGNATURE
    except OSError:
        return False


def read(path: _PathArg, channels: _Optional[_Names] = None, lines: _Optional[_Lines] = None, *,
         columns: _Optional[_Names] = None) -> "pandas.DataFrame":
    """The whole file (or these channels and lines) as one DataFrame, one row per fid.

    ``channels`` picks channels (the key columns always come); ``columns``
    picks exactly these columns, as ``gbn.dask.read_dataframe`` does.
    """
    with open(path) as f:
        return f.to_pandas(channels=channels, lines=lines, columns=columns)


# the module, which is also the function: gbn.scan(paths) and gbn.scan.index_file(path)
from . import scan  # noqa: E402
from .aseg import read_aseg, write_aseg  # noqa: E402,F401

__all__ += ["scan", "dask", "xarray"]


def __getattr__(name):
    # gbn.dask and gbn.xarray load Dask and xarray only when first used
    if name in ("dask", "xarray"):
        import importlib

        return importlib.import_module("." + name, __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
