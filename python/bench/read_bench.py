#!/usr/bin/env python3
"""Reading speed of the Python package against the physical read floor and
against what a user would pick instead, side by side in one run.

    PYTHONPATH=build/python GBN_BIN_DIR=build/bin /usr/bin/python3 python/bench/read_bench.py \
        [--dir /tmp/gbn-pybench] [--size-mib 1024] [--reps 3] [--no-csv]

The file has the benchmark's large-block shape: 16 channels of every GBN
type (channel 15 an array of 4 values, every odd channel 4 hits per fid),
256 lines. Every figure is the best of --reps runs, each in a fresh
process, with every file in the page cache:

  floor        the file's bytes into memory made resident up front
               (page-aligned, MADV_HUGEPAGE, then MADV_POPULATE_WRITE),
               with large reads
  iter_lines   every value of every line into numpy arrays, line by line
  4 threads    the same with File.read of every line from four threads
  gbn.read     the whole file into one DataFrame
  read_csv     pandas.read_csv of the CSV that `gbn dump` writes
  netCDF4      the same arrays, one variable per channel, read back whole
  h5py         the same, from HDF5
"""

import argparse
import json
import mmap
import os
import struct
import subprocess
import sys
import time

import numpy as np

CODES = ["<i1", "<u2", "<i2", "<i4", "<f4", "<f8"]
CHANNELS = 16
LINES = 256


def shape():
    chans = []
    for c in range(CHANNELS):
        chans.append((f"C{c:02d}", c % 6, 4 if c == 15 else 1, 4 if c % 2 else 1))
    return chans


def fid_bytes(chans):
    return sum(np.dtype(CODES[code]).itemsize * w * h for _, code, w, h in chans)


def make_gbn(path, size_bytes):
    chans = shape()
    fids = size_bytes // LINES // fid_bytes(chans) + 1
    with open(path, "wb") as out:
        out.write(b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2024/01/01          \r\n" + b"-" * 80 + b"\r\n\x1a")
        for name, code, w, h in chans:
            if w == 1:
                out.write(b"\x01" + name.encode().ljust(64, b"\0") + struct.pack("<iiii", code, 0, 10, 2))
            else:
                out.write(b"\x04" + name.encode().ljust(64, b"\0") + struct.pack("<iiiii", code, w, 0, 10, 2))
        base = np.arange(fids * 16, dtype=np.int64)
        for ln in range(LINES):
            out.write(b"\x02" + struct.pack("<7i", 1000 + ln, 0, 0, 1 + ln // 64, 2024, 1, 1 + ln // 64))
            start = ln * 100000
            for i, (name, code, w, h) in enumerate(chans):
                n = fids * w * h
                dt = np.dtype(CODES[code])
                v = base[:n] + ln + i
                if dt.kind == "f":
                    vals = (v % 20000).astype(dt) * dt.type(0.25)
                else:
                    info = np.iinfo(dt)
                    vals = (v % min(int(info.max), 30000)).astype(dt)
                out.write(b"\x03" + struct.pack("<iiddi", i, code, float(start), 1.0 / h, n))
                out.write(vals.tobytes())
        out.write(b"\0")
    return fids


def page_cache(paths):
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.read(64 << 20):
                pass


# --- the measured steps, each run in a process of its own ----------------------

def step_floor(path):
    size = os.path.getsize(path)
    buf = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        buf.madvise(mmap.MADV_HUGEPAGE)
    try:
        buf.madvise(getattr(mmap, "MADV_POPULATE_WRITE", 23))
    except OSError:  # before Linux 5.14: touch each page
        for at in range(0, size, mmap.PAGESIZE):
            buf[at] = 0
    view = memoryview(buf)
    t0 = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        done = 0
        while done < size:
            n = f.readinto(view[done : done + (256 << 20)])
            if not n:
                break
            done += n
    t1 = time.perf_counter()
    assert done == size
    view.release()
    buf.close()
    return t1 - t0


def step_iter_lines(path):
    import gbn

    t0 = time.perf_counter()
    values = 0
    with gbn.open(path) as f:
        for line, arrays in f.iter_lines():
            values += sum(a.size for a in arrays.values())
            del arrays
    t1 = time.perf_counter()
    return t1 - t0


def step_threads(path):
    import concurrent.futures as cf

    import gbn

    t0 = time.perf_counter()
    with gbn.open(path) as f, cf.ThreadPoolExecutor(max_workers=4) as pool:
        lines = list(f.lines["line"])
        values = sum(sum(a.size for a in arrays.values()) for arrays in pool.map(f.read, lines))
    t1 = time.perf_counter()
    assert values > 0
    return t1 - t0


def step_gbn_read(path):
    import gbn

    t0 = time.perf_counter()
    df = gbn.read(path)
    t1 = time.perf_counter()
    assert len(df) > 0
    return t1 - t0


def step_read_csv(path):
    import pandas as pd

    t0 = time.perf_counter()
    df = pd.read_csv(path)
    t1 = time.perf_counter()
    assert len(df) > 0
    return t1 - t0


def step_netcdf(path):
    import netCDF4

    t0 = time.perf_counter()
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_maskandscale(False)
        arrays = {name: v[...] for name, v in ds.variables.items()}
    t1 = time.perf_counter()
    assert arrays
    return t1 - t0


def step_h5py(path):
    import h5py

    t0 = time.perf_counter()
    with h5py.File(path, "r") as h:
        arrays = {name: h[name][...] for name in h}
    t1 = time.perf_counter()
    assert arrays
    return t1 - t0


STEPS = {
    "floor": step_floor,
    "iter_lines": step_iter_lines,
    "4 threads": step_threads,
    "gbn.read": step_gbn_read,
    "read_csv": step_read_csv,
    "netCDF4": step_netcdf,
    "h5py": step_h5py,
}


def measure(step, path, reps):
    best = None
    for _ in range(reps):
        out = subprocess.run([sys.executable, __file__, "--step", step, path], capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f"{step} failed:\n{out.stderr}")
        t = json.loads(out.stdout.strip().splitlines()[-1])
        best = t if best is None else min(best, t)
    return best


def write_others(gbn_path, nc_path, h5_path):
    import gbn
    import h5py
    import netCDF4

    with gbn.open(gbn_path) as f:
        ch = f.channels
        rows = int(f.lines["rows"].sum())
        with netCDF4.Dataset(nc_path, "w") as ds, h5py.File(h5_path, "w") as h5:
            ds.createDimension("row", rows)
            dims = {}
            outs = {}
            for name, dtype, hits, width in zip(ch["name"], ch["dtype"], ch["hits"], ch["width"]):
                extra = tuple(n for n in (hits, width) if n > 1)
                for n in extra:
                    if f"n{n}" not in dims:
                        dims[f"n{n}"] = ds.createDimension(f"n{n}", n)
                dt = np.dtype(dtype).newbyteorder("=")
                outs[name] = (
                    ds.createVariable(name, dt, ("row",) + tuple(f"n{n}" for n in extra), contiguous=True),
                    h5.create_dataset(name, shape=(rows,) + extra, dtype=dt),
                )
            at = 0
            for line, arrays in f.iter_lines():
                for name, a in arrays.items():
                    nc_var, h5_set = outs[name]
                    nc_var[at : at + line.rows] = a
                    h5_set[at : at + line.rows] = a
                at += line.rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--step", nargs=2)
    ap.add_argument("--dir", default="/tmp/gbn-pybench")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--no-csv", action="store_true")
    args = ap.parse_args()
    if args.step:
        print(json.dumps(STEPS[args.step[0]](args.step[1])))
        return

    os.makedirs(args.dir, exist_ok=True)
    gbn_path = os.path.join(args.dir, "large.gbn")
    csv_path = os.path.join(args.dir, "large.csv")
    nc_path = os.path.join(args.dir, "large.nc")
    h5_path = os.path.join(args.dir, "large.h5")
    size = args.size_mib << 20
    if not os.path.exists(gbn_path) or abs(os.path.getsize(gbn_path) - size) > size // 50:
        for p in (gbn_path, csv_path, nc_path, h5_path):
            if os.path.exists(p):
                os.unlink(p)
        print(f"making {gbn_path} ...", flush=True)
        make_gbn(gbn_path, size)
    if not os.path.exists(nc_path) or not os.path.exists(h5_path):
        print("making the netCDF and HDF5 files ...", flush=True)
        write_others(gbn_path, nc_path, h5_path)
    runs = [("floor", gbn_path), ("iter_lines", gbn_path), ("4 threads", gbn_path), ("gbn.read", gbn_path),
            ("netCDF4", nc_path), ("h5py", h5_path)]
    if not args.no_csv:
        if not os.path.exists(csv_path):
            print("making the CSV with gbn dump ...", flush=True)
            gbn_bin = os.path.join(os.environ.get("GBN_BIN_DIR", "build/bin"), "gbn")
            with open(csv_path, "wb") as out:
                subprocess.run([gbn_bin, "dump", gbn_path], stdout=out, check=True)
        runs.append(("read_csv", csv_path))
    page_cache(sorted({p for _, p in runs}))

    gib = os.path.getsize(gbn_path) / (1 << 30)
    print(f"\n{os.path.getsize(gbn_path) / (1 << 20):.0f} MiB GBN file, {LINES} lines, {CHANNELS} channels; "
          f"best of {args.reps}, each in a fresh process, files in the page cache\n")
    print(f"{'method':<12} {'file MiB':>9} {'seconds':>9} {'GiB/s':>7} {'x floor':>8}")
    floor = None
    for step, path in runs:
        t = measure(step, path, args.reps)
        if step == "floor":
            floor = t
        mib = os.path.getsize(path) / (1 << 20)
        print(f"{step:<12} {mib:>9.0f} {t:>9.3f} {gib / t:>7.2f} {t / floor:>8.2f}", flush=True)
    print("\nGiB/s counts the GBN file's bytes for every method (the same values).")


if __name__ == "__main__":
    main()
