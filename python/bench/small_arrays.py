#!/usr/bin/env python3
"""Memory and time of many small reads: one-value arrays kept alive, and
xarray, gbn.open and gbn.scan over a file of one-row lines.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/small_arrays.py [--dir /tmp] [--lines 1000000]

Each measurement runs in a fresh process that prints its resident memory
before and its peak (VmHWM) after; the file is removed afterwards.
"""

import argparse
import os
import struct
import subprocess
import sys


def make_one_row_lines(path, lines, rows=1):
    """MAG (float32) and EM (int16, 3 values) over `lines` lines of `rows` fids each."""
    with open(path, "wb") as out:
        out.write(b"OASIS BINARY DATABASE\r\n" + b"-" * 80 + b"\r\n\x1a")
        out.write(b"\x01" + b"MAG".ljust(64, b"\0") + struct.pack("<iiii", 4, 0, 10, 2))
        out.write(b"\x04" + b"EM".ljust(64, b"\0") + struct.pack("<iiiii", 2, 3, 0, 10, 0))
        chunk = []
        for ln in range(lines):
            chunk.append(b"\x02" + struct.pack("<7i", ln + 1, 0, 0, 1, 2024, 1, 1)
                         + b"\x03" + struct.pack("<iiddi", 0, 4, float(ln * rows), 1.0, rows)
                         + struct.pack(f"<{rows}f", *range(ln * rows, (ln + 1) * rows))
                         + b"\x03" + struct.pack("<iiddi", 1, 2, float(ln * rows), 1.0, 3 * rows)
                         + struct.pack(f"<{3 * rows}h", *([1, 2, 3] * rows)))
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk) + b"\0")


PRELUDE = r"""
import sys, time
def status(key):
    for row in open("/proc/self/status"):
        if row.startswith(key):
            return int(row.split()[1]) * 1024
"""

KEEP = PRELUDE + r"""
import gbn
with gbn.open(sys.argv[1]) as f:
    n = int(sys.argv[2])
    base = status("VmRSS:")
    t = time.perf_counter()
    kept = [f.read(1, channels=["MAG"])["MAG"] for _ in range(n)]
    took = time.perf_counter() - t
print(base, status("VmRSS:"), took, len(kept))
"""

XARRAY = PRELUDE + r"""
import gbn.xarray
t = time.perf_counter()
ds = gbn.xarray.open_dataset(sys.argv[1])
took_open = time.perf_counter() - t
peak_open = status("VmHWM:")
base = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak from here on is the read's
t = time.perf_counter()
v = ds.MAG.values
took = time.perf_counter() - t
assert v.shape == (int(sys.argv[2]),) and v[-1] == int(sys.argv[2]) - 1
t = time.perf_counter()
e = ds.EM[::1000].values
took_step = time.perf_counter() - t
print(base, status("VmHWM:"), took, took_step, took_open, peak_open)
"""

OPEN = PRELUDE + r"""
import gbn
t = time.perf_counter()
f = gbn.open(sys.argv[1])
took_open = time.perf_counter() - t
peak_open, after_open = status("VmHWM:"), status("VmRSS:")
with open("/proc/self/clear_refs", "w") as out:
    out.write("5")
t = time.perf_counter()
df = f.to_pandas()
took_table = time.perf_counter() - t
assert len(df) == int(sys.argv[2])
peak_table = status("VmHWM:")
del df
t = time.perf_counter()
step = f["MAG"][::1000]
took_step = time.perf_counter() - t
print(took_open, peak_open, after_open, took_table, peak_table, took_step)
"""

SCAN = PRELUDE + r"""
import gbn
t = time.perf_counter()
inv = gbn.scan([sys.argv[1]])
took = time.perf_counter() - t
assert len(inv) == int(sys.argv[2])
print(took, status("VmHWM:"), status("VmRSS:"))
"""

STRIDED = PRELUDE + r"""
import gbn
f = gbn.open(sys.argv[1])
t = time.perf_counter()
v = f["MAG"][::2]
took = time.perf_counter() - t
assert v.shape == ((int(sys.argv[2]) + 1) // 2,) and v[-1] == 2 * (len(v) - 1)
print(took)
"""


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, check=True)
    return out.stdout.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--keep", type=int, default=200000)
    args = ap.parse_args()
    path = os.path.join(args.dir, "gbn-small-arrays.gbn")
    small = os.path.join(args.dir, "gbn-small-arrays-10.gbn")
    three = os.path.join(args.dir, "gbn-small-arrays-3.gbn")
    mib = lambda b: f"{int(b) / (1 << 20):.0f} MiB"  # noqa: E731
    try:
        # a file of its own, so that what its open frees does not hide what the arrays take
        make_one_row_lines(small, 10)
        make_one_row_lines(path, args.lines)
        print(f"{args.lines} one-row lines, {os.path.getsize(path) / (1 << 20):.0f} MiB\n")
        base, after, took, n = run(KEEP, small, str(args.keep))
        print(f"{n} one-value arrays kept: memory grew by {mib(int(after) - int(base))} in {float(took):.2f} s")
        base, peak, took, took_step, took_open, peak_open = run(XARRAY, path, str(args.lines))
        print(f"xarray open_dataset: {float(took_open):.2f} s, peak {mib(peak_open)}, {mib(base)} after")
        print(f"xarray ds.MAG.values: {float(took):.2f} s, peak {mib(peak)} ({mib(int(peak) - int(base))} over "
              f"the open dataset); ds.EM[::1000].values: {float(took_step):.2f} s")
        took_open, peak_open, after, took_table, peak_table, took_step = run(OPEN, path, str(args.lines))
        print(f"gbn.open: {float(took_open):.2f} s, peak {mib(peak_open)}, {mib(after)} after; "
              f"f.to_pandas(): {float(took_table):.2f} s, peak {mib(peak_table)}; "
              f"f['MAG'][::1000]: {float(took_step):.2f} s")
        took, peak, after = run(SCAN, path, str(args.lines))
        print(f"gbn.scan of the file: {float(took):.2f} s, peak {mib(peak)}, {mib(after)} after")
        # a read that skips rows of every line: a piece of each line, many lines a call
        make_one_row_lines(three, args.lines // 3, rows=3)
        (took,) = run(STRIDED, three, str(args.lines // 3 * 3))
        print(f"{args.lines // 3} lines of 3 fids: f['MAG'][::2]: {float(took):.2f} s")
    finally:
        for p in (path, small, three):
            if os.path.exists(p):
                os.unlink(p)


if __name__ == "__main__":
    main()
