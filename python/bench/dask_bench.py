"""Scale benchmark: a per-line aggregation over an archive of GBN files with Dask.

Generates an archive (default 200 files, 10 GiB in all) under
/tmp/gbn-dask-archive, runs the mean and standard deviation of every
channel column of every line through gbn.dask.read_dataframe on a
LocalCluster of 1, 2, 4 and 8 worker processes (one thread each), and the
same aggregation through pandas.read_csv of `gbn dump` CSVs of a few files.
Prints a table of figures; asserts nothing. The page cache is warmed
before the timed runs, so the figures are those of files held in memory.

    PYTHONPATH=python /usr/bin/python3 python/bench/dask_bench.py [--files N] [--gib G] [--keep]
"""

import argparse
import importlib
import os
import shutil
import struct
import subprocess
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))

import gbn.dask as gdask  # noqa: E402
gscan = importlib.import_module("gbn.scan")  # the module; `gbn.scan` names its function

ARCHIVE = "/tmp/gbn-dask-archive"

# name, GBN type code, dtype, array width, samples per fid
CHANNELS = [
    ("X", 5, "<f8", 1, 1),
    ("Y", 5, "<f8", 1, 1),
    ("MAG", 4, "<f4", 1, 1),
    ("ALT", 4, "<f4", 1, 1),
    ("RADAR", 2, "<i2", 1, 1),
    ("EM", 4, "<f4", 32, 1),
    ("GAMMA", 1, "<u2", 4, 1),
    ("FAST", 4, "<f4", 1, 4),
]
ROW_BYTES = sum(np.dtype(dt).itemsize * w * h for _n, _c, dt, w, h in CHANNELS)


def _header():
    return (b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2026/12/23          \r\n"
            b"   Time    : 21:00:00            \r\n   Database: bench\r\n"
            b"   User    : super\r\n\r\n" + b"-" * 80 + b"\r\n\x1a")


def _definitions():
    out = [_header()]
    for name, code, _dt, width, _hits in CHANNELS:
        raw = name.encode() + b"\0" * (64 - len(name))
        if width == 1:
            out.append(b"\x01" + raw + struct.pack("<4i", code, 0, 10, 2))
        else:
            out.append(b"\x04" + raw + struct.pack("<5i", code, width, 0, 10, 2))
    return b"".join(out)


def generate(root, files, total_bytes, lines_per_file, seed=1):
    """Writes the archive; values are slices of one random pool, so every line differs cheaply."""
    os.makedirs(root, exist_ok=True)
    rows = max(1, int(total_bytes / files / lines_per_file / ROW_BYTES))
    rng = np.random.default_rng(seed)
    pool = (rng.normal(size=(1 << 24)) * 100).astype("<f8")  # 128 MiB
    head = _definitions()
    paths = []
    for f in range(files):
        path = os.path.join(root, f"survey_{f:04d}.gbn")
        with open(path, "wb") as out:
            out.write(head)
            for ln in range(lines_per_file):
                out.write(b"\x02" + struct.pack("<7i", 1000 + ln * 10, 0, 0, 1 + ln // 10, 2026, 12, 23))
                for i, (_name, code, dt, width, hits) in enumerate(CHANNELS):
                    n = rows * width * hits
                    at = int(rng.integers(0, pool.size - n))
                    vals = pool[at:at + n]
                    if np.dtype(dt).kind in "iu":
                        vals = np.abs(vals) if np.dtype(dt).kind == "u" else vals
                    vals = vals.astype(dt)
                    out.write(b"\x03" + struct.pack("<iiddi", i, code, 0.0, 1.0 / hits, n))
                    out.write(vals.tobytes())
            out.write(b"\0")
        paths.append(path)
    return paths, rows


def _line_stats(df):
    # a partition holds whole consecutive lines of one file (several, by size): a row of stats per line
    number, kind = df["line"].to_numpy(), df["line_type"].to_numpy()
    starts = np.flatnonzero(np.r_[True, (number[1:] != number[:-1]) | (kind[1:] != kind[:-1])])
    stops = np.r_[starts[1:], len(df)]
    values = [(col, df[col].to_numpy()) for col in df.columns[5:]]
    rows = []
    for a, b in zip(starts.tolist(), stops.tolist()):
        out = {"line": number[a], "rows": b - a}
        for col, v in values:
            out[col + ":mean"] = v[a:b].mean(dtype=np.float64)
            out[col + ":std"] = v[a:b].std(dtype=np.float64, ddof=1)
        rows.append(out)
    return pd.DataFrame(rows)


def _start_sampler():
    """Samples this worker's resident memory every 5 ms, the peak kept on the worker."""
    import threading

    import distributed
    import psutil

    worker = distributed.get_worker()
    proc = psutil.Process()
    worker.gbn_peak_rss = proc.memory_info().rss

    def sample():
        while True:
            worker.gbn_peak_rss = max(worker.gbn_peak_rss, proc.memory_info().rss)
            time.sleep(0.005)

    threading.Thread(target=sample, daemon=True).start()
    return proc.memory_info().rss / 2**20


def _sampled_peak():
    import distributed

    return distributed.get_worker().gbn_peak_rss / 2**20


def _reset_peak():
    import distributed
    import psutil

    worker = distributed.get_worker()
    worker.gbn_peak_rss = psutil.Process().memory_info().rss
    return worker.gbn_peak_rss / 2**20


def _empty_task(i, columns):
    # what a task costs the worker when it reads nothing: a result of the aggregation's shape
    return pd.DataFrame([{c: float(i) for c in columns}])


def _resident(paths):
    """The share of the archive's bytes the page cache holds, by fincore; None without it."""
    try:
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES"] + list(paths),
                             capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return None
    return sum(int(x) for x in out) / sum(os.path.getsize(p) for p in paths)


def _warm(paths):
    buf = bytearray(1 << 24)
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


# distributed starts workers with MALLOC_TRIM_THRESHOLD_=65536, which also pins glibc's mmap
# threshold at 128 KiB: every array of a line is then mapped fresh and faulted in page by page.
SATURATION = float(os.environ.get("GBN_BENCH_SATURATION", "inf"))
TUNED_MALLOC = {"MALLOC_TRIM_THRESHOLD_": 64 << 20, "MALLOC_MMAP_THRESHOLD_": 32 << 20}


def run_dask(paths, workers, value_bytes, malloc):
    import dask
    import distributed

    # Every task is known up front and costs the same: hand them out at once rather than
    # one round trip to the scheduler per task, which would slow the one-worker baseline most.
    config = {"distributed.scheduler.worker-saturation": SATURATION}
    # A nanny adds its variables to this process's environment only where they are not set
    # yet, and leaves them there: set or clear them here, before each cluster starts.
    for name in TUNED_MALLOC:
        os.environ.pop(name, None)
    if malloc == "tuned":
        os.environ.update({k: str(v) for k, v in TUNED_MALLOC.items()})
    with dask.config.set(config), \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=None, silence_logs=40,
                                     memory_limit=0) as cluster, distributed.Client(cluster) as client:
        # imports, the first tasks' set-up: not the archive's cost
        warm = gdask.read_dataframe(paths[:1], client=client)
        warm.map_partitions(_line_stats, meta=_line_stats(warm._meta_nonempty.iloc[:2])).compute()
        client.run(_start_sampler)
        # the same number of tasks and results without reading: the worker's own bookkeeping
        columns = list(_line_stats(warm._meta_nonempty.iloc[:2]).columns)
        nparts = gdask.read_dataframe(paths, client=client).npartitions
        base = client.run(_reset_peak)
        client.gather(client.map(_empty_task, range(nparts), columns=columns))
        empty_growth = max(v - base[w] for w, v in client.run(_sampled_peak).items())
        base = client.run(_reset_peak)
        gscan._forget()  # the scan timed, not the indexes the calls above kept
        t0 = time.perf_counter()
        inv = gscan.scan(paths, client=client)
        t_scan = time.perf_counter() - t0
        assert inv["error"].isna().all()
        ddf = gdask.read_dataframe(paths, client=client)
        meta = _line_stats(ddf._meta_nonempty.iloc[:2])
        t0 = time.perf_counter()
        stats = ddf.map_partitions(_line_stats, meta=meta).compute()
        t_run = time.perf_counter() - t0
        peak = client.run(_sampled_peak)
    growth = max(peak[w] - base[w] for w in peak)
    return {"workers": workers, "malloc": malloc, "scan_s": t_scan, "run_s": t_run,
            "GiB/s": value_bytes / t_run / 2**30, "start_rss_MiB": max(base.values()),
            "peak_rss_MiB": max(peak.values()), "rss_growth_MiB": growth, "empty_growth_MiB": empty_growth,
            "lines": len(stats)}, stats


def _copy_rate(_):
    a = np.ones(10_000_000, dtype=np.float32)
    b = np.empty_like(a)
    t = time.perf_counter()
    for _i in range(40):
        np.copyto(b, a)
        b.sum(dtype=np.float64)
    return 40 * a.nbytes * 3 / (time.perf_counter() - t) / 2**30


def memory_ceiling(counts):
    """Aggregate rate of a plain numpy copy-and-sum loop in n processes: what memory allows here."""
    from multiprocessing import get_context

    out = {}
    for n in counts:
        with get_context("spawn").Pool(n) as pool:
            out[n] = sum(pool.map(_copy_rate, range(n)))
    return out


def run_csv(paths, gbn_cli, root, rows_per_line):
    csv_dir = os.path.join(root, "csv")
    os.makedirs(csv_dir, exist_ok=True)
    csvs = []
    for p in paths:
        target = os.path.join(csv_dir, os.path.basename(p) + ".csv")
        with open(target, "wb") as out:
            subprocess.run([gbn_cli, "dump", p], stdout=out, check=True)
        csvs.append(target)
    _warm(csvs)
    t0 = time.perf_counter()
    results = []
    for c in csvs:
        df = pd.read_csv(c)
        results.append(df.groupby(["line", "line_type"], sort=False).agg(["mean", "std"]))
    t = time.perf_counter() - t0
    return t, sum(os.path.getsize(c) for c in csvs), pd.concat(results)


def _fmt_share(x):
    return "?" if x is None else f"{100 * x:.0f}%"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--gib", type=float, default=10.0)
    ap.add_argument("--lines", type=int, default=5)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--csv-files", type=int, default=4)
    ap.add_argument("--malloc", default="tuned,default", help="worker allocator settings to run: tuned, default")
    ap.add_argument("--gbn", default=os.path.join(HERE, "..", "..", "build", "bin", "gbn"))
    ap.add_argument("--keep", action="store_true", help="keep the archive afterwards")
    args = ap.parse_args()

    t0 = time.perf_counter()
    paths, rows = generate(ARCHIVE, args.files, args.gib * 2**30, args.lines)
    total = sum(os.path.getsize(p) for p in paths)
    print(f"archive: {len(paths)} files, {args.lines} lines each of {rows} fids, {total / 2**30:.2f} GiB, "
          f"{ROW_BYTES} bytes per fid, {rows * ROW_BYTES / 2**20:.1f} MiB of values per line; "
          f"generated in {time.perf_counter() - t0:.0f} s", flush=True)
    value_bytes = len(paths) * args.lines * rows * ROW_BYTES
    try:
        _warm(paths)
        print(f"page cache holds {_fmt_share(_resident(paths))} of the archive before the runs", flush=True)
        table, reference = [], None
        for malloc in args.malloc.split(","):
            for n in [int(x) for x in args.workers.split(",")]:
                row, stats = run_dask(paths, n, value_bytes, malloc)
                if reference is None:
                    reference = stats
                else:
                    pd.testing.assert_frame_equal(stats.reset_index(drop=True), reference.reset_index(drop=True))
                table.append(row)
                print(f"  {malloc} allocator, {n} workers: {row['run_s']:.2f} s", flush=True)
        print()
        print("| worker allocator | workers | scan s | aggregation s | GiB/s of values | speed-up | 0.75 x n "
              "| worker RSS before the run MiB | peak RSS MiB | peak growth MiB | growth for as many empty tasks MiB |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in table:
            one = [t for t in table if t["malloc"] == r["malloc"]][0]["GiB/s"]
            print(f"| {r['malloc']} | {r['workers']} | {r['scan_s']:.2f} | {r['run_s']:.2f} | {r['GiB/s']:.2f} | "
                  f"{r['GiB/s'] / one:.2f} | {0.75 * r['workers']:.2f} | {r['start_rss_MiB']:.0f} | "
                  f"{r['peak_rss_MiB']:.0f} | {r['rss_growth_MiB']:.0f} | {r['empty_growth_MiB']:.0f} |")
        one = table[0]["GiB/s"]
        counts = sorted({r["workers"] for r in table})
        ceiling = memory_ceiling(counts)
        print()
        print("the machine's own scaling, a numpy copy-and-sum loop in n processes at the same time:")
        print("| processes | GiB/s moved | speed-up |")
        print("|---:|---:|---:|")
        for n in counts:
            print(f"| {n} | {ceiling[n]:.1f} | {ceiling[n] / ceiling[counts[0]]:.2f} |")
        print(f"page cache holds {_fmt_share(_resident(paths))} of the archive after the runs")

        gbn_cli = os.path.abspath(args.gbn)
        if os.path.exists(gbn_cli) and args.csv_files > 0:
            subset = paths[:args.csv_files]
            t_csv, csv_bytes, csv_stats = run_csv(subset, gbn_cli, ARCHIVE, rows)
            sub_values = len(subset) * args.lines * rows * ROW_BYTES
            rate = sub_values / t_csv / 2**30
            # the CSV side gives the same means as the GBN side for the same lines
            got = csv_stats[("MAG", "mean")].to_numpy()
            want = reference["MAG:mean"].to_numpy()[:len(got)]
            assert np.allclose(got, want, rtol=1e-5), "CSV and GBN means differ"
            print()
            print(f"pandas.read_csv of `gbn dump` CSVs, {len(subset)} files ({csv_bytes / 2**30:.2f} GiB of CSV "
                  f"for {sub_values / 2**30:.2f} GiB of values), one process: {t_csv:.1f} s, "
                  f"{rate:.3f} GiB/s of values; "
                  f"the whole archive at that rate: {value_bytes / 2**30 / rate:.0f} s; "
                  f"GBN with 1 worker ({table[0]['malloc']} allocator) is {one / rate:.1f}x faster")
        elif args.csv_files > 0:
            print(f"(no CSV side: {gbn_cli} not built)")
    finally:
        if not args.keep:
            shutil.rmtree(ARCHIVE, ignore_errors=True)


if __name__ == "__main__":
    main()
