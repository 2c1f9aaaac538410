"""Dask at scale in distributed's default configuration: one worker against the synchronous
scheduler, and n workers against one, side by side in one run.

Makes 24 files of 40 lines each (2.3 GB, 12 float64 channels; --gib to change) in /tmp, and times
``gbn.dask.read_dataframe(paths).sum().compute()`` (and ``read_array(paths, "C0").sum()``): on the
synchronous scheduler in this process, then on a LocalCluster of 1, 2, 4 and 8 worker processes of
one thread each, as ``distributed`` starts them with no environment of ours. Medians of three runs
after a warm-up, the files in the page cache; the scan is in each timed run, and after the warm-up
it finds the files unchanged and indexed (the table of the one-worker run gives the making of the
graph with the scan as well). Partitions by size (the default blocksize) and one per line
(blocksize=None) are both timed, and a task stream of the one-worker run says where a worker's
time goes. Prints tables; asserts nothing; removes the files after.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/cluster_bench.py [--gib 2.3] [--workers 1,2,4,8]
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

import numpy as np

import importlib

import gbn.dask as gdask

gscan = importlib.import_module("gbn.scan")  # the module; `gbn.scan` names its function

CHANNELS = 12
FILES, LINES = 24, 40


def _header():
    out = [b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2026/12/23          \r\n"
           b"   Time    : 21:00:00            \r\n   Database: bench\r\n"
           b"   User    : super\r\n\r\n" + b"-" * 80 + b"\r\n\x1a"]
    for k in range(CHANNELS):
        name = f"C{k}".encode()
        out.append(b"\x01" + name + b"\0" * (64 - len(name)) + struct.pack("<4i", 5, 0, 10, 2))
    return b"".join(out)


def generate(root, gib):
    rows = max(1, int(gib * 1e9 / FILES / LINES / (8 * CHANNELS)))
    pool = np.random.default_rng(1).normal(size=1 << 23)
    paths = []
    for f in range(FILES):
        path = os.path.join(root, f"s{f:02d}.gbn")
        with open(path, "wb") as out:
            out.write(_header())
            for ln in range(LINES):
                out.write(b"\x02" + struct.pack("<7i", 1000 + ln, 0, 0, 1, 2026, 12, 23))
                for k in range(CHANNELS):
                    at = (f * 7919 + ln * 104729 + k * 1299709) % (pool.size - rows)
                    out.write(b"\x03" + struct.pack("<iiddi", k, 5, float(ln * rows), 1.0, rows))
                    out.write(pool[at:at + rows].tobytes())
            out.write(b"\0")
        paths.append(path)
    return paths, rows


def where_measured():
    """The commit and the machine's load: figures on a shared machine mean little without them."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        commit = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return f"commit {commit}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}"


def median_time(run, repeat=3):
    run()  # warm-up
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        run()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def where_the_time_goes(client, make):
    """From the task stream of one run: the graph's making (with the files' indexes forgotten first, so
    with their scan, and again), then its tasks, their compute time, what is not compute, and the wall
    time the worker is not computing."""
    import distributed

    gscan._forget()
    t = time.perf_counter()
    make()
    first = time.perf_counter() - t
    t = time.perf_counter()
    collection = make()
    built = time.perf_counter() - t
    with distributed.get_task_stream(client) as ts:
        t = time.perf_counter()
        client.compute(collection).result()
        wall = time.perf_counter() - t
    def spent(actions):
        return sum(ss["stop"] - ss["start"] for task in ts.data for ss in task["startstops"] if ss["action"] in actions)
    return {"first": first, "built": built, "wall": wall, "tasks": len(ts.data), "compute": spent(("compute",)),
            "transfer": spent(("transfer", "disk-read", "disk-write", "deserialize"))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=2.3)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    import dask
    import distributed
    import xarray as xr

    root = tempfile.mkdtemp(prefix="gbn-cluster-bench-", dir="/tmp")
    try:
        paths, rows = generate(root, args.gib)
        total = sum(os.path.getsize(p) for p in paths)
        print(f"{FILES} files of {LINES} lines, {rows} fids a line, {CHANNELS} float64 channels: {total / 1e9:.2f} GB")
        print(f"at the start: {where_measured()}")
        for p in paths:  # into the page cache
            with open(p, "rb") as f:
                while f.read(64 << 20):
                    pass
        cases = {
            "frame, by size": lambda: gdask.read_dataframe(paths).sum(),
            "frame, a line each": lambda: gdask.read_dataframe(paths, blocksize=None).sum(),
            "array, by size": lambda: gdask.read_array(paths, "C0").sum(),
            # the same for every channel: work enough that a cluster's fixed round trips are a small part
            "array, each channel": lambda: sum(gdask.read_array(paths, f"C{k}").sum() for k in range(CHANNELS)),
            # the xarray backend's lazy arrays: its own chunks (a line each), and dask's "auto" sizes
            "xarray, C0, a line each": lambda: sum(xr.open_dataset(p, engine="gbn", chunks={})["C0"].sum()
                                                   for p in paths),
            "xarray, C0, chunks auto": lambda: sum(xr.open_dataset(p, engine="gbn", chunks="auto")["C0"].sum()
                                                   for p in paths),
        }
        sync = {}
        with dask.config.set(scheduler="sync"):
            for name, make in cases.items():
                sync[name] = median_time(lambda: make().compute())
        counts = sorted({int(n) for n in args.workers.split(",")})
        on = {}
        profile = {}
        for n in counts:
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                          dashboard_address=None) as cluster, distributed.Client(cluster) as client:
                for name, make in cases.items():
                    on[(name, n)] = median_time(lambda: client.compute(make()).result())
                if n == 1:
                    for name, make in cases.items():
                        profile[name] = where_the_time_goes(client, make)
        one = counts[0]
        print()
        print("| work | sync | 1 worker | 1 worker / sync | " + " | ".join(f"{n} workers (x one, /n)" for n in counts[1:]) + " |")
        print("| --- " * (4 + len(counts) - 1) + "|")
        for name in cases:
            cells = [f"{sync[name]:.2f} s", f"{on[(name, one)]:.2f} s", f"{on[(name, one)] / sync[name]:.2f}x"]
            for n in counts[1:]:
                speed = on[(name, one)] / on[(name, n)]
                cells.append(f"{on[(name, n)]:.2f} s ({speed:.2f}x, {speed / n:.2f})")
            print(f"| {name} | " + " | ".join(cells) + " |")
        print()
        print("One worker, one run, from the task stream:")
        print("| work | making the graph (first, with the scan) | again (files unchanged) | compute wall | tasks | "
              "compute in tasks | transfer | wall - compute |")
        print("| --- | --- | --- | --- | --- | --- | --- | --- |")
        for name, p in profile.items():
            print(f"| {name} | {p['first']:.3f} s | {p['built']:.3f} s | {p['wall']:.2f} s | {p['tasks']} | "
                  f"{p['compute']:.2f} s | "
                  f"{p['transfer']:.3f} s | {p['wall'] - p['compute']:.2f} s |")
        fast = max(counts)
        gb_s = total / on[("frame, by size", fast)] / 1e9
        print(f"\n{fast} workers read {gb_s:.2f} GB/s from the page cache (frame, by size)")
        print(f"at the end: {where_measured()}")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
