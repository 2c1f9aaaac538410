"""Remote reading: an 80 MB file served by ranges over HTTP on 127.0.0.1 with a latency added to
every request (20 ms by default), opened and one channel read, against the same file read locally.

Prints the times, requests and bytes fetched for read-aheads of 64 KiB, 256 KiB and 1 MiB (the
package's); asserts nothing. The file is made in /tmp and removed after.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/remote_bench.py [--mb 80] [--latency 0.02]
"""

import argparse
import importlib
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import gbn  # noqa: E402
import gbnfixture as fx  # noqa: E402
from rangeserver import RangeServer  # noqa: E402

gremote = importlib.import_module("gbn._remote")


def make(path, mb):
    # survey-like lines: 12 channels, 600 fids a line, about 60 KB a line
    channels = [fx.Channel(f"C{k}", 5 if k < 4 else 4) for k in range(11)] + [fx.Channel("MAG", 4)]
    rows = 600
    line_bytes = rows * sum(c.dtype.itemsize for c in channels)
    lines = max(1, mb * 1_000_000 // line_bytes)
    rng = np.random.default_rng(0)
    with open(path, "wb") as f:
        f.write(fx.build(channels, [], end=False))
        for n in range(lines):
            f.write(fx.line_header(n + 1))
            for i, c in enumerate(channels):
                f.write(fx.block(i, c, n * rows, rng.normal(size=rows).astype(c.dtype)))
        f.write(b"\0")
    return lines


def run(server, url, piece):
    gremote.READ_AHEAD = piece
    gremote._cache.clear()
    before, sent = server.count()["GET"], server.sent
    t = time.perf_counter()
    with gbn.open(url) as f:
        opened = time.perf_counter() - t
        df = f.to_pandas(channels=["MAG"])
        total = time.perf_counter() - t
    return opened, total, server.count()["GET"] - before, server.sent - sent, len(df)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=80)
    ap.add_argument("--latency", type=float, default=0.02)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="gbn-remote-bench-", dir="/tmp")
    try:
        path = os.path.join(root, "survey.gbn")
        lines = make(path, args.mb)
        size = os.path.getsize(path)
        t = time.perf_counter()
        local = gbn.read(path, channels=["MAG"])
        local_s = time.perf_counter() - t
        server = RangeServer(root, latency=args.latency)
        try:
            print(f"{size / 1e6:.0f} MB, {lines} lines, {args.latency * 1000:.0f} ms a request; "
                  f"local open and read of MAG {local_s:.3f} s")
            print("| read-ahead | open | open + MAG | GET requests | MB sent |")
            print("| --- | --- | --- | --- | --- |")
            for piece in (64 << 10, 256 << 10, 1 << 20):
                opened, total, requests, fetched, rows = run(server, server.url + "survey.gbn", piece)
                assert rows == len(local)
                print(f"| {piece >> 10} KiB | {opened:.2f} s | {total:.2f} s | {requests} | {fetched / 1e6:.1f} |")
        finally:
            server.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
