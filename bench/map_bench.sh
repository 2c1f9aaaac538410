#!/usr/bin/env bash
# Time and size of `gbn map` on a large survey: a CSV of ROWS fids (lines of
# 10,000 fids running east, a field of noisy values) is converted by `gbn
# convert`, then the map coloured by the field is drawn three times and the
# best wall time printed with the size of the SVG, and of the PNG.
#
#   bench/map_bench.sh [BUILD_DIR] [ROWS]      (defaults: build, 2000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rows=${2:-2000000}
gbn=$build/bin/gbn
[ -x "$gbn" ] || { echo "no $gbn: build first" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/gbn-map-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$dir/survey.csv" "$rows" <<'PY'
import random, sys
path, rows = sys.argv[1], int(sys.argv[2])
random.seed(1)
per_line = 10_000
with open(path, "w") as out:
    out.write("line,fid,X,Y,MAG\n")
    for start in range(0, rows, per_line):
        line = 1000 + start // per_line
        y0 = 7_000_000 + (line - 1000) * 100.0
        block = []
        for i in range(min(per_line, rows - start)):
            x = 500_000 + i * 5.0
            mag = 53_000 + 200 * ((i // 500 + line) % 7) + random.random() * 20
            block.append(f"{line},{start + i},{x:.1f},{y0 + random.random() * 3:.2f},{mag:.2f}\n")
        out.write("".join(block))
PY
"$gbn" convert "$dir/survey.csv" "$dir/survey.gbn" 2>/dev/null
rm -f "$dir/survey.csv"

best=
for run in 1 2 3; do
  start=$(date +%s.%N)
  "$gbn" map "$dir/survey.gbn" --field MAG -o "$dir/map.svg" 2>/dev/null
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
done
printf 'gbn map of %d points: %.3f s (best of 3), SVG %d bytes\n' "$rows" "$best" "$(stat -c %s "$dir/map.svg")"
if "$gbn" map "$dir/survey.gbn" --field MAG -o "$dir/map.png" 2>/dev/null; then
  printf 'as PNG: %d bytes\n' "$(stat -c %s "$dir/map.png")"
fi
