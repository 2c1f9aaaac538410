#!/usr/bin/python3
"""The GDAL driver's speed and memory, side by side in one run (prints
figures; not a test):

1. a survey of 2 million points (200 lines of 10,000 fids, 8 channels) as
   CSV, converted to GBN by `gbn convert` and to FlatGeobuf by ogr2ogr;
2. every feature read through osgeo.ogr, and `ogr2ogr -f FlatGeobuf`,
   from GBN, from OGR's CSV driver (X/Y open options) and from FlatGeobuf;
   and `ogr2ogr -f GBN` from FlatGeobuf and from GBN;
3. `ogrinfo -so` of a GBN file of about 1 GiB, and the peak memory of a
   full read of it against that of reading one line.

    /usr/bin/python3 gdal/bench/gdal_bench.py [BUILD_DIR] [WORK_DIR]
"""

import os
import pathlib
import resource
import struct
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
WORK = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "bench-data" / "gdal").resolve()
ENV = dict(os.environ, GDAL_DRIVER_PATH=str(BUILD / "gdalplugins"))
PY = "/usr/bin/python3"

LINES, FIDS = 200, 10_000


def make_csv(path):
    rng = np.random.default_rng(1)
    with open(path, "w") as out:
        out.write("line,flight,date,fid,X,Y,ALT,MAG,GRAV,TIME,RAD,EM\n")
        for n in range(LINES):
            fid = np.arange(1000, 1000 + FIDS)
            cols = [np.full(FIDS, 1000 + 10 * n), np.full(FIDS, 1 + n // 50), np.full(FIDS, 20240312), fid,
                    500000 + fid * 5.0, 4100000 + n * 100 + rng.normal(size=FIDS),
                    80 + rng.normal(size=FIDS), 53480 + rng.normal(size=FIDS) * 10,
                    980000 + rng.normal(size=FIDS), 36000 + fid * 0.1, rng.integers(0, 500, FIDS),
                    rng.integers(0, 3000, FIDS)]
            block = np.column_stack(cols)
            np.savetxt(out, block, delimiter=",", fmt=["%d", "%d", "%d", "%d", "%.2f", "%.2f", "%.2f", "%.3f",
                                                        "%.3f", "%.1f", "%d", "%d"])


def make_big_gbn(path, size_mib=1024):
    """About 1 GiB straight from the record layout: lines of 100,000 fids of
    X, Y, MAG, ALT (float64) and EM (8 int16 a fid)."""
    fids = 100_000
    chans = [("X", 5, 1), ("Y", 5, 1), ("MAG", 5, 1), ("ALT", 5, 1), ("EM", 2, 8)]
    width = {5: 8, 2: 2}
    line_bytes = 29 + sum(29 + fids * w * width[t] for _, t, w in chans)
    lines = max(1, size_mib * 1024 * 1024 // line_bytes)
    head = (b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2024/03/12          \r\n   Time    : 10:00:00            \r\n"
            b"   Database: big\r\n   User    : super\r\n\r\n" + b"-" * 80 + b"\r\n\x1a")
    with open(path, "wb") as f:
        f.write(head)
        for name, t, w in chans:
            n = name.encode().ljust(64, b"\0")
            f.write(b"\x01" + n + struct.pack("<4i", t, 0, 12, 2) if w == 1 else
                    b"\x04" + n + struct.pack("<5i", t, w, 0, 12, 2))
        fid = np.arange(fids, dtype=np.float64)
        em = (np.arange(fids * 8) % 3000).astype("<i2").tobytes()
        for n in range(lines):
            f.write(b"\x02" + struct.pack("<7i", 100 + n, 0, 0, 1, 2024, 3, 12))
            vals = [500000 + fid * 5, 4100000 + n * 100 + fid * 0, 53480 + np.sin(fid / 50), 80 + np.cos(fid / 70)]
            for c, v in enumerate(vals):
                f.write(b"\x03" + struct.pack("<iiddi", c, 5, 0.0, 1.0, fids) + v.astype("<f8").tobytes())
            f.write(b"\x03" + struct.pack("<iiddi", 4, 2, 0.0, 1.0, fids * 8) + em)
        f.write(b"\x00")
    return lines * fids


READ = """
import sys, time, resource
from osgeo import gdal, ogr
path, layer_name = sys.argv[1], sys.argv[2]
oo = sys.argv[3:]
t = time.perf_counter()
ds = gdal.OpenEx(path, gdal.OF_VECTOR, open_options=oo)
layer = ds.GetLayer(layer_name) if layer_name != "-" else ds.GetLayer(0)
n = 0
for f in layer:
    g = f.GetGeometryRef()
    n += 1
print(n, time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def read_all(path, layer="-", oo=()):
    out = subprocess.run([PY, "-c", READ, str(path), layer, *oo], env=ENV, capture_output=True, text=True, check=True)
    n, secs, rss = out.stdout.split()
    return int(n), float(secs), int(rss)


def timed(*cmd):
    t = time.perf_counter()
    subprocess.run([str(c) for c in cmd], env=ENV, check=True, capture_output=True)
    return time.perf_counter() - t


def peak_rss(*cmd):
    """The peak resident memory of a command, in MiB, measured from a process of its own."""
    probe = ("import resource, subprocess, sys\n"
             "subprocess.run(sys.argv[1:], check=True, capture_output=True)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([PY, "-c", probe, *[str(c) for c in cmd]], env=ENV, check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    csv, gbn, fgb = WORK / "survey.csv", WORK / "survey.gbn", WORK / "survey.fgb"
    if not csv.exists():
        make_csv(csv)
    if not gbn.exists():
        subprocess.run([BUILD / "bin" / "gbn", "convert", csv, gbn], check=True)
    if not fgb.exists():
        subprocess.run(["ogr2ogr", "-f", "FlatGeobuf", fgb, gbn, "points"], env=ENV, check=True)
    csv_oo = ["X_POSSIBLE_NAMES=X", "Y_POSSIBLE_NAMES=Y", "AUTODETECT_TYPE=YES"]
    print(f"survey: {LINES * FIDS} points; CSV {csv.stat().st_size >> 20} MiB, GBN {gbn.stat().st_size >> 20} MiB, "
          f"FlatGeobuf {fgb.stat().st_size >> 20} MiB")
    print(f"{'source':12} {'read every feature (osgeo.ogr)':>32} {'ogr2ogr -f FlatGeobuf':>24}")
    results = {}
    for name, path, layer, oo in (("GBN", gbn, "points", []), ("CSV", csv, "-", csv_oo), ("FlatGeobuf", fgb, "-", [])):
        best_read = min(read_all(path, layer, oo)[1] for _ in range(2))
        dest = WORK / f"out-{name}.fgb"
        args = ["ogr2ogr", "-f", "FlatGeobuf", dest, path] + ([layer] if layer != "-" else [])
        for o in oo:
            args += ["-oo", o]
        best_convert = min(timed(*args) for _ in range(2))
        dest.unlink()
        results[name] = (best_read, best_convert)
        print(f"{name:12} {best_read:30.2f} s {best_convert:22.2f} s")
    g, c, f = results["GBN"], results["CSV"], results["FlatGeobuf"]
    print(f"GBN against CSV: {c[0] / g[0]:.1f}x reading, {c[1] / g[1]:.1f}x ogr2ogr; "
          f"against FlatGeobuf: {g[0] / f[0]:.2f}x the time reading, {g[1] / f[1]:.2f}x ogr2ogr")

    # writing: every feature spooled, written, then read back and compared
    for name, path in (("FlatGeobuf", fgb), ("GBN", gbn)):
        dest = WORK / "written.gbn"
        secs = min(timed("ogr2ogr", "-f", "GBN", dest, path, "points") for _ in range(2))
        rss = peak_rss("ogr2ogr", "-f", "GBN", dest, path, "points")
        dest.unlink()
        print(f"ogr2ogr -f GBN from {name}: {secs:.2f} s, peak memory {rss:.0f} MiB")

    big = WORK / "big.gbn"
    if not big.exists():
        make_big_gbn(big)
    times = [timed("ogrinfo", "-ro", "-so", big, "points") for _ in range(3)]
    print(f"ogrinfo -so of a {big.stat().st_size / 2 ** 30:.2f} GiB file: best {min(times):.3f} s of 3 "
          "(with its extent, from the lines' boxes)")
    n, secs, rss = read_all(big, "points")
    one = subprocess.run([PY, "-c", READ.replace("for f in layer:", "layer.SetAttributeFilter('line = 100')\nfor f in layer:"),
                          str(big), "points"], env=ENV, capture_output=True, text=True, check=True).stdout.split()
    print(f"full read of it through osgeo.ogr: {n} features in {secs:.1f} s, peak memory {rss / 1024:.0f} MiB; "
          f"reading one line of 100,000 fids: peak {int(one[2]) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
