"""ASEG-GDF2, the open ASCII exchange standard of survey line data, read
into a table and written from one, through the C++ module that `gbn
convert` uses.

    df = gbn.read_aseg("survey.dat")          # or "survey.dfn"
    df.attrs["units"]["MAG"]                  # 'nT'
    gbn.write_aseg("out.dat", df)             # out.dfn, out.dat, out.des
    gbn.write_aseg("out.dat", "survey.gbn")   # straight from a GBN file
"""

import os
import tempfile
import warnings

from . import _gbn
from ._errors import GbnError
from ._paths import as_path

__all__ = ["read_aseg", "write_aseg"]


def _raise(error):
    file, record, first, last, text = error
    where = f"{file}:{record}" if record > 0 else file
    if first > 0:
        text = (f"column {first}" if first == last else f"columns {first}-{last}") + ": " + text
    raise GbnError(text, path=where)


def _said(notes):
    for note in notes:
        warnings.warn(note, stacklevel=3)


def read_aseg(path, *, dfn=None, line=None, flight=None, date=None, fid=None, lossy=False):
    """The DataFrame `gbn.read` gives of the pair converted to GBN (`gbn
    convert SURVEY.dat OUT.gbn` with the same options): one row per fid,
    line, line_type, flight, date and fid first. ``df.attrs`` holds
    ``units`` and ``labels`` (each a dict by channel) beside ``gbn``, the
    converted file's channel table, as `gbn.read` gives it. What the conversion says (a
    blank-separated file, a fiducial kept as a channel) comes as warnings;
    what it refuses raises GbnError naming the file, record and columns."""
    from . import open as _open

    path = os.fspath(as_path(path))
    with tempfile.TemporaryDirectory(prefix="gbn-aseg-") as work:
        out = os.path.join(work, "aseg.gbn")
        notes, error = _gbn.aseg_import(path, out, dfn=os.fspath(dfn) if dfn else "", line=line or "",
                                        flight=flight or "", date=date or "", fid=fid or "", lossy=bool(lossy))
        _said(notes)
        if error is not None:
            _raise(error)
        with _open(out) as f:
            df = f.to_pandas()
            table = f.channels
    df.attrs["units"] = {n: u for n, u in zip(table["name"], table["units"]) if u}
    df.attrs["labels"] = {n: t for n, t in zip(table["name"], table["label"]) if t}
    return df


def write_aseg(path, data, *, null=None, decimals=None, fields=None, lossy=False, **write_options):
    """Writes ``data`` as ASEG-GDF2: PATH.dat (or .dfn) gives the .dfn, the
    .dat and the .des beside each other, as `gbn convert IN.gbn PATH.dat`
    does. ``data`` is a GBN file (a path or a gbn.File) or a table that
    `gbn.write` takes (``write_options`` go to it). ``null`` is written for
    NaN (default -99999 scaled to each format), ``decimals={"MAG": 3}``
    widens a channel's decimals, ``fields`` chooses the channels; a value
    the decimals would round raises GbnError unless ``lossy=True``. Each
    file is written under a temporary name and takes its place only once
    all three are whole."""
    from . import File
    from ._write import write

    path = os.fspath(as_path(path))
    stem, ext = os.path.splitext(path)
    if ext.lower() not in (".dat", ".dfn"):
        raise ValueError(f"{path}: an ASEG-GDF2 output ends in .dat or .dfn")
    upper = ext.isupper()
    names = {e: stem + (e.upper() if upper else e) for e in (".dat", ".dfn", ".des")}
    with tempfile.TemporaryDirectory(prefix="gbn-aseg-") as work:
        if isinstance(data, File):
            source = os.fspath(data.path)
        elif isinstance(data, (str, bytes, os.PathLike)):
            source = os.fspath(as_path(data))
        else:
            # a table this package read carries its channel table, which gbn.write keeps
            source = os.path.join(work, "table.gbn")
            write(source, data, **write_options)
        for target in names.values():
            if os.path.exists(target) and os.path.samefile(target, source):
                raise ValueError(f"{target}: is the input; it is never written over")
        temps = {}
        try:
            for e, target in names.items():
                fd, temps[e] = tempfile.mkstemp(prefix=".gbn-", suffix=e, dir=os.path.dirname(target) or ".")
                os.close(fd)
            notes, error = _gbn.aseg_export(source, temps[".dat"], temps[".dfn"], temps[".des"],
                                            null="" if null is None else str(null),
                                            decimals={str(k): int(v) for k, v in (decimals or {}).items()},
                                            fields=list(fields or []), lossy=bool(lossy))
            _said(notes)
            if error is not None:
                _raise(error)
            mask = os.umask(0)
            os.umask(mask)
            for e, target in names.items():
                os.chmod(temps[e], 0o666 & ~mask)
                os.replace(temps.pop(e), target)
        finally:
            for t in temps.values():
                try:
                    os.unlink(t)
                except OSError:
                    pass
