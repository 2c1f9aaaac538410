#!/usr/bin/env bash
# Memory of looking at a large file with `gbn`: a GBN file of about 1 GiB is
# written (by a small writer of our own below, straight from the record
# layout), then the peak resident memory of info, info --json, dump of one
# field of one line, plot and map is printed beside the file's size, with
# `gbn check` (the host's full open, every value loaded) for comparison.
#
#   bench/cli_memory.sh [BUILD_DIR] [SIZE_MIB]      (defaults: build, 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-1024}
gbn=$build/bin/gbn
[ -x "$gbn" ] || { echo "no $gbn: build first" >&2; exit 1; }
python=/usr/bin/python3
dir=${TMPDIR:-/tmp}/gbn-cli-memory.$$
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
file=$dir/big.gbn

# Lines of 100,000 fids: X, Y, MAG, ALT as float64 and EM as 8 int16 values a fid.
"$python" - "$file" "$size_mib" <<'PY'
import struct, sys
import numpy as np
path, size_mib = sys.argv[1], int(sys.argv[2])
fids = 100_000
chans = [("X", 5, 1), ("Y", 5, 1), ("MAG", 5, 1), ("ALT", 5, 1), ("EM", 2, 8)]
width = {5: 8, 2: 2}
line_bytes = 29 + sum(29 + fids * w * width[t] for _, t, w in chans)
lines = max(1, size_mib * 1024 * 1024 // line_bytes)
with open(path, "wb") as f:
    f.write(b"OASIS BINARY DATABASE\r\n\r\n   Date    : 2024/03/12          \r\n"
            b"   Time    : 08:54:17            \r\n   Database: big\r\n" + b"-" * 80 + b"\r\n\x1a")
    for name, t, w in chans:
        f.write(struct.pack("<B64siiiii", 4, name.encode(), t, w, 0, 12, 2))
    n = np.arange(fids, dtype=np.float64)
    for l in range(lines):
        f.write(struct.pack("<B7i", 2, 1000 + l * 10, 0, 0, 1 + l // 50, 2024, 3, 12))
        start = float(l * 200_000)
        y0 = 4_100_000.0 + 250.0 * l
        cols = [500_000.0 + 0.5 * n, y0 + 0 * n, 53_000 + 40 * np.sin(n / 900 + l), 80 + 5 * np.cos(n / 300),
                (np.arange(fids * 8) % 2000).astype(np.int16)]
        for c, ((name, t, w), values) in enumerate(zip(chans, cols)):
            f.write(struct.pack("<Biiddi", 3, c, t, start, 1.0, fids * w))
            f.write(values.astype("<f8" if t == 5 else "<i2").tobytes())
    f.write(b"\x00")
PY

bytes=$(stat -c %s "$file")
mib=$(( bytes / 1048576 ))
line=$("$gbn" info "$file" --json | "$python" -c 'import json,sys; l=json.load(sys.stdin)["lines"]; print(l[len(l)//2]["line"])')
printf 'file: %s, %d bytes (%d MiB)\n' "$file" "$bytes" "$mib"
printf '%-44s %12s %10s\n' command "peak RSS" "wall"
run() {
  local label=$1; shift
  /usr/bin/time -f '%M %e' -o "$dir/time" "$@" > /dev/null
  read -r kib secs < "$dir/time"
  printf '%-44s %9d KiB %9ss   (file %d MiB)\n' "$label" "$kib" "$secs" "$mib"
}
run "gbn info" "$gbn" info "$file"
run "gbn info --json" "$gbn" info "$file" --json
run "gbn dump --line $line --fields MAG" "$gbn" dump "$file" --line "$line" --fields MAG
run "gbn dump --line $line" "$gbn" dump "$file" --line "$line"
run "gbn plot --field EM --line $line" "$gbn" plot "$file" --field EM --line "$line"
run "gbn map --field MAG" "$gbn" map "$file" --field MAG -o "$dir/map.svg"
run "gbn check (the host's full open)" "$gbn" check "$file"
