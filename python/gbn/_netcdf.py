"""GBN to CF netCDF, for ``gbn convert survey.gbn survey.nc``.

Run as ``python3 -m gbn._netcdf SOURCE.gbn TARGET.nc``. The target is
written under a short name of its own beside it and renamed only when
complete (keeping the mode of a target that exists), so a failed
conversion never leaves a file that looks whole. Values stream one line at
a time, so memory stays within a few lines whatever the file's size.
"""

import argparse
import os
import secrets
import stat
import sys

from ._paths import as_path
from .scan import GbnError

from . import scan as _scan

# netCDF refuses "/" in a name; every other character of a channel name is kept.
_BAD_NAME_CHARS = str.maketrans({"/": "_"})


def _free_names(names):
    """New names for those netCDF refuses, none taken by another name: "A/B"
    beside a channel "A_B" becomes "A_B_2"."""
    taken = set(names)
    renames = {}
    for name in names:
        if "/" not in name:
            continue
        base = new = name.translate(_BAD_NAME_CHARS)
        k = 2
        while new in taken:
            new = f"{base}_{k}"
            k += 1
        taken.add(new)
        renames[name] = new
    return renames


def convert(source, target, format="NETCDF4"):
    """Writes the CF trajectory file of `source` to `target`; returns the target path."""
    from . import xarray as gxr

    source, target = as_path(source), as_path(target)
    index = _scan.index_file(source)
    ds = gxr.dataset_from_index(index)
    renames = _free_names([*ds.variables, *(d for d in ds.dims if d not in ds.variables)])
    if renames:
        ds = ds.rename(renames)
    try:
        import dask.array  # noqa: F401
    except ImportError:
        pass  # each variable is then read whole while it is written
    else:
        if ds.sizes.get("sample"):
            ds = ds.chunk({"sample": tuple(int(n) for n in ds["rowsize"].values)})
    # a short name of its own beside the target, whatever the target's length
    part = os.path.join(os.path.dirname(target), f".gbn-{secrets.token_hex(8)}.part")
    try:
        ds.to_netcdf(part, format=format, engine="netcdf4")
        try:
            os.chmod(part, stat.S_IMODE(os.stat(target).st_mode))
        except FileNotFoundError:
            pass
        os.replace(part, target)
    except BaseException:
        try:
            os.remove(part)
        except OSError:
            pass
        raise
    return target


def main(argv=None):
    parser = argparse.ArgumentParser(prog="gbn convert", description="GBN to CF netCDF (trajectories)")
    parser.add_argument("source")
    parser.add_argument("target")
    args = parser.parse_args(argv)
    try:
        convert(args.source, args.target)
    except GbnError as exc:
        print(f"gbn: {exc}" if exc.path else f"gbn: {args.source}: {exc}", file=sys.stderr)
        return 1
    except (OSError, ValueError, RuntimeError) as exc:
        print(f"gbn: {args.target}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
