#!/usr/bin/python3
"""gbn convert and gbn dump beside pandas, on the same numeric CSV, the peak
memory of convert beside the size of the file it writes, and the time of
convert as lines and fields grow. Prints a table; run with Debian's
/usr/bin/python3 (pandas).

    /usr/bin/python3 bench/cli_bench.py [--gbn build/bin/gbn] [--rows N] [--dir D]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd


def timed(fn, repeat=3):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def run(args):
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), r.stderr.decode(errors="replace")))


def peak_mb(args, work):
    """The peak resident memory of one run, in MB, as GNU time (/usr/bin/time,
    Debian's package time) reports it; None without it. Not from wait4 here:
    a child spawned by this process is charged with its memory until exec."""
    if not os.path.exists("/usr/bin/time"):
        return None
    report = os.path.join(work, "time.txt")
    run(["/usr/bin/time", "-f", "%M", "-o", report] + args)
    with open(report) as fh:
        kb = int(fh.read().split()[-1])
    os.remove(report)
    return kb * 1024 / 1e6


def survey_csv(path, rows, rows_per_line=2000, seed=1):
    """A survey-like table: keys, 8 reals of a few decimals, 2 integers."""
    rng = np.random.default_rng(seed)
    lines = np.arange(rows) // rows_per_line
    df = pd.DataFrame({
        "line": 1000 + lines,
        "line_type": 0,
        "flight": 1 + lines // 50,
        "date": 20240101,
        "fid": np.arange(rows) % rows_per_line,
    })
    for k in range(8):
        df["R%d" % k] = np.round(rng.normal(1000.0 * (k + 1), 50.0, rows), 3)
    df["I0"] = rng.integers(-30000, 30000, rows)
    df["I1"] = rng.integers(0, 100, rows)
    df.to_csv(path, index=False)
    return df


def growth(gbn, work, name, title, sizes, write):
    """Times `gbn convert` of a CSV written by write(fh, size) for each size,
    each beside the one before it."""
    print()
    print(title)
    print("%-8s %10s" % (name, "convert s"))
    prev = None
    for size in sizes:
        csv = os.path.join(work, name + ".csv")
        with open(csv, "w") as fh:
            write(fh, size)
        t = timed(lambda: run([gbn, "convert", csv, os.path.join(work, name + ".gbn")]))
        print("%-8d %10.3f%s" % (size, t, "" if prev is None else "   x%.2f" % (t / prev)))
        prev = t


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--gbn", default=os.path.join(here, "..", "build", "bin", "gbn"))
    p.add_argument("--rows", type=int, default=2_000_000)
    p.add_argument("--dir", default=None)
    a = p.parse_args()
    gbn = os.path.abspath(a.gbn)
    work = tempfile.mkdtemp(dir=a.dir, prefix="gbn-cli-bench-")

    print("throughput, best of 3 (%s rows at full size; convert on every core, pandas on one)" % a.rows)
    print("%-6s %9s %10s %10s %9s %10s %9s %10s %10s %8s" % ("size", "CSV MB", "convert s", "MB/s", "read_csv s", "MB/s",
                                                           "dump s", "to_csv s", "convert MB", "GBN MB"))
    figures = {}
    memory = {}
    for label, rows in (("half", a.rows // 2), ("full", a.rows)):
        csv = os.path.join(work, "%s.csv" % label)
        out = os.path.join(work, "%s.gbn" % label)
        survey_csv(csv, rows)
        mb = os.path.getsize(csv) / 1e6
        conv = timed(lambda: run([gbn, "convert", csv, out]))
        frame = {}
        rd = timed(lambda: frame.__setitem__("df", pd.read_csv(csv)))
        dump = timed(lambda: run([gbn, "dump", out]))
        to = timed(lambda: frame["df"].to_csv(os.devnull, index=False))
        figures[label] = (conv, rd, dump, to)
        peak = peak_mb([gbn, "convert", csv, out], work)
        written = os.path.getsize(out) / 1e6
        memory[label] = None if peak is None else peak - written
        print("%-6s %9.1f %10.3f %10.1f %10.3f %9.1f %9.3f %10.3f %10s %8.1f" % (
            label, mb, conv, mb / conv, rd, mb / rd, dump, to, "n/a" if peak is None else "%.1f" % peak, written))
        for f in (csv, out):
            os.remove(f)
    h, f = figures["half"], figures["full"]
    print("full/half: convert %.2f, read_csv %.2f, dump %.2f, to_csv %.2f" % tuple(f[i] / h[i] for i in range(4)))
    print("gbn/pandas at full size: convert/read_csv %.2f, dump/to_csv %.2f (below 1: gbn is faster)"
          % (f[0] / f[1], f[2] / f[3]))
    if memory["full"] is not None:
        print("convert's peak memory beyond the file it writes: half %.1f MB, full %.1f MB"
              % (memory["half"], memory["full"]))

    def lines_csv(fh, lines):
        fh.write("line,fid,A,B,C\n")
        fh.write("".join("%d,%d,%d.5,%d,-%d\n" % (l, k, l, k, l) for l in range(lines) for k in (0, 1)))

    def fields_csv(fh, fields):
        fh.write("line,fid," + ",".join("F%d" % k for k in range(fields)) + "\n")
        row = ",".join(str(k % 100) for k in range(fields))
        fh.write("".join("1,%d,%s\n" % (f, row) for f in range(20)))

    growth(gbn, work, "lines", "convert as lines grow (2 rows a line, 3 fields)", (25_000, 50_000, 100_000, 200_000),
           lines_csv)
    growth(gbn, work, "fields", "convert as fields grow (one field a column, 20 rows)", (4_096, 8_192, 16_384, 32_768),
           fields_csv)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
