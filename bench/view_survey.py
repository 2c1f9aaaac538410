"""Writes the viewer benchmark's surveys with the Python package:
   wide.gbn   2,000 lines of about 1,680 fids, 40 float64 channels (about 1 GiB)
   long.gbn   3 lines of 1,000,000 fids, 6 channels
Usage: view_survey.py DIR
"""
import os
import sys

import numpy as np

import gbn


def survey(lines, fids, channels):
    line = np.repeat(np.arange(1, lines + 1, dtype=np.int32) * 10, fids)
    fid = np.tile(np.arange(fids, dtype=np.int32), lines)
    k = np.arange(lines * fids, dtype=np.float64)
    # parallel lines 200 m apart, flown east then west
    along = fid.astype(np.float64) * 5.0
    row = (line // 10 - 1).astype(np.float64)
    east = np.where(row % 2 == 0, along, fids * 5.0 - along)
    data = {"line": line, "fid": fid, "X": 400000.0 + east, "Y": 7000000.0 + row * 200.0 + np.sin(along / 800) * 15}
    rng = np.random.default_rng(1)
    for c in range(channels - 2):
        data[f"CH{c:02d}"] = np.sin(k / (50 + c * 7)) * (10 + c) + rng.normal(0, 0.3, k.size)
    return data


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    gbn.write(os.path.join(out, "wide.gbn"), survey(2000, 1680, 40))
    gbn.write(os.path.join(out, "long.gbn"), survey(3, 1_000_000, 6))


if __name__ == "__main__":
    main()
