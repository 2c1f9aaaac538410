#!/usr/bin/env python3
"""Peak memory while reading a 4 GiB GBN file line by line.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/memory_check.py [--dir /tmp] [--gib 4] [--line-mib 32]

The file is sparse (its values are holes the file system fills with zeros),
so it costs almost no disk; it is removed afterwards. Each reading runs in a
fresh process that prints its resident memory after `import gbn` and its
peak (VmHWM) after reading every line.
"""

import argparse
import os
import struct
import subprocess
import sys

CHANNELS = 4  # float64 each


def make_sparse(path, total, line_bytes):
    fids = line_bytes // (8 * CHANNELS)
    lines = max(1, total // (fids * 8 * CHANNELS))
    with open(path, "wb") as out:
        out.write(b"OASIS BINARY DATABASE\r\n" + b"-" * 80 + b"\r\n\x1a")
        for c in range(CHANNELS):
            out.write(b"\x01" + f"V{c}".encode().ljust(64, b"\0") + struct.pack("<iiii", 5, 0, 12, 2))
        for ln in range(lines):
            out.write(b"\x02" + struct.pack("<7i", ln + 1, 0, 0, 1, 2024, 1, 1))
            for c in range(CHANNELS):
                out.write(b"\x03" + struct.pack("<iiddi", c, 5, 0.0, 1.0, fids))
                out.seek(fids * 8, os.SEEK_CUR)
        out.write(b"\0")
    return lines, fids * 8 * CHANNELS


CHILD = r"""
import sys, gbn
def status(key):
    for row in open("/proc/self/status"):
        if row.startswith(key):
            return int(row.split()[1]) * 1024
base = status("VmRSS:")
keep = sys.argv[2] == "keep"
total = 0
with gbn.open(sys.argv[1]) as f:
    for line, arrays in f.iter_lines():
        total += sum(a.nbytes for a in arrays.values())
        if not keep:
            del arrays
print(base, status("VmHWM:"), total)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--gib", type=float, default=4)
    ap.add_argument("--line-mib", type=int, default=32)
    args = ap.parse_args()
    path = os.path.join(args.dir, "gbn-memory-check.gbn")
    try:
        lines, line_bytes = make_sparse(path, int(args.gib * (1 << 30)), args.line_mib << 20)
        size = os.path.getsize(path)
        used = os.stat(path).st_blocks * 512
        print(f"{size / (1 << 30):.2f} GiB file ({used / (1 << 20):.1f} MiB on disk), {lines} lines of "
              f"{line_bytes / (1 << 20):.0f} MiB of values\n")
        print(f"{'loop':<34} {'after import':>13} {'peak':>9} {'peak - import':>14} {'limit':>9}")
        for mode, text in (("drop", "arrays dropped before the next line"), ("keep", "arrays kept until rebound")):
            out = subprocess.run([sys.executable, "-c", CHILD, path, mode], capture_output=True, text=True, check=True)
            base, peak, total = map(int, out.stdout.split())
            assert total == lines * line_bytes, (total, lines * line_bytes)
            limit = line_bytes + (64 << 20)
            mib = lambda b: f"{b / (1 << 20):.0f} MiB"
            print(f"{text:<34} {mib(base):>13} {mib(peak):>9} {mib(peak - base):>14} {mib(limit):>9}")
        print("\nlimit: the largest line's values plus 64 MiB")
    finally:
        if os.path.exists(path):
            os.unlink(path)


if __name__ == "__main__":
    main()
