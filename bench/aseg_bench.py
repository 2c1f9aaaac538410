#!/usr/bin/env python3
"""ASEG-GDF2 import and export against pandas, side by side in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/aseg_bench.py [--mb 256] [--dir DIR]

Makes a survey of 40 columns (line, flight, fid, date and 36 channels of
reals at 2 and 3 decimals and of integers) as a GBN file through gbn.write,
writes it as ASEG-GDF2 with `gbn convert`, and then times, each from a warm
page cache:

  import  gbn convert S.dat S.gbn | gbn.read_aseg | pandas.read_fwf of the .dat
          | pandas.read_csv of the same values as CSV
  export  gbn convert S.gbn S.dat | gbn.write_aseg of the frame
          | numpy.savetxt with the fixed-width formats | DataFrame.to_string

and the peak memory of the two conversions. Prints figures; asserts nothing.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import gbn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def gbn_program():
    return os.path.join(os.environ.get("GBN_BIN_DIR") or os.path.join(ROOT, "build", "bin"), "gbn")


def timed(what, f):
    t = time.perf_counter()
    result = f()
    took = time.perf_counter() - t
    return took, result


def run(*args):
    """Runs gbn; its peak resident memory in kB, as GNU time measures it (a
    child's own rusage would count the forked copy of this interpreter)."""
    with tempfile.NamedTemporaryFile("r") as peak:
        timer = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name] if os.path.exists("/usr/bin/time") else []
        r = subprocess.run(timer + [gbn_program(), *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        if r.returncode != 0:
            sys.exit(f"gbn {' '.join(args)} failed: {r.stderr.decode()}")
        text = peak.read().strip()
    return int(text) if text.isdigit() else 0


def survey(rows, lines):
    rng = np.random.default_rng(7)
    per = rows // lines
    rows = per * lines
    data = {
        "line": np.repeat(np.arange(1000, 1000 + 10 * lines, 10, dtype=np.int32), per),
        "flight": np.repeat((np.arange(lines) // 20 + 1).astype(np.int32), per),
        "fid": np.tile(np.arange(per, dtype=np.int32), lines),
        "date": np.repeat((20240301 + np.arange(lines) // 20).astype(np.int32), per),
    }
    for k in range(24):
        data[f"R2_{k}"] = np.round(rng.uniform(-50000, 60000, rows), 2)
    for k in range(8):
        data[f"R3_{k}"] = np.round(rng.uniform(-500, 500, rows), 3)
    for k in range(4):
        data[f"I_{k}"] = rng.integers(-30000, 30000, rows, dtype=np.int32)
    return pd.DataFrame(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=256, help="size of the .dat to make, in MB (the issue names 2048)")
    ap.add_argument("--dir", default=None, help="where the files go (default: a temporary directory)")
    ap.add_argument("--skip-to-string", action="store_true", help="leave out DataFrame.to_string, the slowest")
    a = ap.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="gbn-aseg-bench-")
    os.makedirs(work, exist_ok=True)
    row_bytes = 10 + 6 + 10 + 9 + 24 * 10 + 8 * 10 + 4 * 7 + 1
    rows = int(a.mb * 1e6 / row_bytes)
    df = survey(rows, max(1, rows // 20000))
    src = os.path.join(work, "source.gbn")
    dat = os.path.join(work, "s.dat")
    gbn.write(src, df, dtypes={c: "int16" for c in df.columns if c.startswith("I_")})
    # the display formats gbn.write gave: 2 or 3 decimals, so that the values round-trip
    decimals = [f"--decimals=R2_{k}=2" for k in range(24)] + [f"--decimals=R3_{k}=3" for k in range(8)]
    run("convert", src, dat, *decimals)
    size = os.path.getsize(dat)
    print(f"file: {dat}, {size / 1e6:.0f} MB, {len(df)} rows, {len(df.columns)} columns, {df['line'].nunique()} lines")
    widths = [int(w) for w in _widths(os.path.join(work, "s.dfn"))]
    csv = os.path.join(work, "s.csv")
    df.to_csv(csv, index=False, float_format="%.3f")
    print(f"CSV of the same values: {os.path.getsize(csv) / 1e6:.0f} MB")
    cat = lambda p: subprocess.run(["cat", p], stdout=subprocess.DEVNULL, check=True)  # noqa: E731
    os.unlink(src)
    for p in (dat, csv):
        cat(p)

    rows_out = []

    def row(kind, what, seconds, extra=""):
        rows_out.append((kind, what, seconds, size / 1e6 / seconds, extra))
        print(f"  {kind:6s} {what:45s} {seconds:8.2f} s {size / 1e6 / seconds:8.0f} MB/s {extra}", flush=True)

    print("import")
    out = os.path.join(work, "in.gbn")
    t, peak = timed("", lambda: run("convert", dat, out))
    row("import", "gbn convert S.dat S.gbn", t, f"peak RSS {peak / 1024:.0f} MB")
    t, back = timed("", lambda: gbn.read_aseg(dat))
    row("import", "gbn.read_aseg (to a DataFrame)", t)
    t, _ = timed("", lambda: pd.read_fwf(dat, widths=widths, header=None))
    row("import", "pandas.read_fwf", t)
    t, _ = timed("", lambda: pd.read_csv(csv))
    row("import", "pandas.read_csv (the values as CSV)", t)

    print("export")
    os.unlink(csv)
    t, peak = timed("", lambda: run("convert", out, os.path.join(work, "out.dat"), *decimals))
    row("export", "gbn convert S.gbn S.dat", t, f"peak RSS {peak / 1024:.0f} MB")
    os.unlink(os.path.join(work, "out.dat"))
    t, _ = timed("", lambda: gbn.write_aseg(os.path.join(work, "py.dat"), back, decimals=_decimals()))
    row("export", "gbn.write_aseg (of the DataFrame)", t)
    os.unlink(os.path.join(work, "py.dat"))
    fmt = ["%10d", "%6d", "%10d", "%9d"] + ["%10.2f"] * 24 + ["%10.3f"] * 8 + ["%7d"] * 4
    frame = back.drop(columns=["line_type"])
    t, _ = timed("", lambda: np.savetxt(os.path.join(work, "np.dat"), frame.to_numpy(), fmt="".join(fmt)))
    row("export", "numpy.savetxt, fixed-width formats", t)
    os.unlink(os.path.join(work, "np.dat"))
    if not a.skip_to_string:
        def to_string():
            with open(os.path.join(work, "pd.dat"), "w") as f:
                frame.to_string(f, header=False, index=False)
        t, _ = timed("", to_string)
        row("export", "DataFrame.to_string", t)
    if a.dir is None:
        import shutil

        shutil.rmtree(work)


def _decimals():
    return {**{f"R2_{k}": 2 for k in range(24)}, **{f"R3_{k}": 3 for k in range(8)}}


def _widths(dfn):
    out = []
    for line in open(dfn):
        parts = line.strip().split(";")
        if len(parts) < 2 or ":" not in parts[1]:
            continue
        fmt = parts[1].split(":")[1]
        rep, _, rest = fmt.partition(fmt.lstrip("0123456789")[0])
        w = int(rest.split(".")[0])
        out += [w] * (int(rep) if rep else 1)
    return out


if __name__ == "__main__":
    main()
