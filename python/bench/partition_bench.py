"""read_dataframe over a file of many small lines against gbn.read of the same file.

Makes a file of 50,000 lines (--lines) of 20 fids and 12 channels in /tmp, and times, medians of
three runs after a warm-up, on the synchronous scheduler: gbn.read, read_dataframe with partitions
by size (the default), and read_dataframe with a partition per line. Prints a table; asserts
nothing; removes the file after.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/partition_bench.py [--lines 50000]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import gbn  # noqa: E402
import gbn.dask as gdask  # noqa: E402
import gbnfixture as fx  # noqa: E402


def make(path, lines, rows=20):
    channels = [fx.Channel(f"C{k}", 5 if k < 6 else 4) for k in range(12)]
    values = [np.arange(rows, dtype=c.dtype) for c in channels]
    with open(path, "wb") as f:
        f.write(fx.build(channels, [], end=False))
        for n in range(lines):
            f.write(fx.line_header(n + 1, flight=1 + n // 1000))
            for i, c in enumerate(channels):
                f.write(fx.block(i, c, n * rows, values[i]))
        f.write(b"\0")


def median(run, repeat=3):
    run()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        run()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=50_000)
    args = ap.parse_args()
    fd, path = tempfile.mkstemp(suffix=".gbn", dir="/tmp")
    os.close(fd)
    try:
        make(path, args.lines)
        whole = median(lambda: gbn.read(path))
        by_size = median(lambda: gdask.read_dataframe([path]).compute(scheduler="sync"))
        parts = gdask.read_dataframe([path]).npartitions
        each = median(lambda: gdask.read_dataframe([path], blocksize=None).compute(scheduler="sync"), repeat=1)
        print(f"{args.lines} lines, {os.path.getsize(path) / 1e6:.0f} MB")
        print("| read | time | x gbn.read |")
        print("| --- | --- | --- |")
        print(f"| gbn.read | {whole:.3f} s | 1.00 |")
        print(f"| read_dataframe, by size ({parts} partitions) | {by_size:.3f} s | {by_size / whole:.2f} |")
        print(f"| read_dataframe, a line each ({args.lines} partitions) | {each:.3f} s | {each / whole:.2f} |")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
