#!/usr/bin/env bash
# The main job: builds everything, then turns the bundled example survey
# into a GBN file through the plug-in and looks at it with `gbn`.
set -euo pipefail
cd "$(dirname "$0")"
cores=$(nproc 2>/dev/null || echo 2)
jobs=$(( cores > 8 ? 8 : cores ))

scripts/install-deps.sh cmake make g++ libgtest-dev
scripts/install-deps.sh libfast-float-dev  # header-only number parsing of exchange/

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

gbn=build/bin/gbn
out=build/example
mkdir -p "$out"
show() { printf '\n$ %s\n' "$*"; "$@"; }

show "$gbn" convert examples/survey.csv "$out/survey.gbn" --hits EM=2
# probe's exit status says whether every file named is GBN
show "$gbn" probe "$out/survey.gbn" examples/survey.csv || printf '(exit status %d: not every file is GBN)\n' $?
show "$gbn" info "$out/survey.gbn"
show "$gbn" check "$out/survey.gbn"

printf '\n$ %s\n' "$gbn dump $out/survey.gbn --line 1030 --fields MAG,ALT,EM | head -n 6"
"$gbn" dump "$out/survey.gbn" --line 1030 --fields MAG,ALT,EM > "$out/line1030.csv"
head -n 6 "$out/line1030.csv"

# the whole dump gives back the CSV the file was made from
"$gbn" dump "$out/survey.gbn" > "$out/survey-dump.csv"
if cmp -s "$out/survey-dump.csv" examples/survey.csv; then
  printf '\nThe dump of %s equals examples/survey.csv byte for byte.\n' "$out/survey.gbn"
else
  printf '\nThe dump of %s differs from examples/survey.csv.\n' "$out/survey.gbn" >&2
  exit 1
fi

show "$gbn" plot "$out/survey.gbn" --field MAG --line 1030 -o "$out/mag-line1030.svg"
show "$gbn" plot "$out/survey.gbn" --field EM --line 1010 -o "$out/em-line1010.svg"
show "$gbn" plot "$out/survey.gbn" --field MAG --line 1010 --line 1020 --line 1030 -o "$out/mag-lines.svg"
show "$gbn" map "$out/survey.gbn" --field MAG -o "$out/map-mag.svg"

cat <<DONE

Outputs, in $out/:
  survey.gbn          the example survey as a GBN file
  line1030.csv        line 1030 as CSV (MAG, ALT, EM)
  survey-dump.csv     the whole file as CSV
  mag-line1030.svg    the magnetic anomaly on line 1030
  em-line1010.svg     the four EM values on line 1010
  mag-lines.svg       the magnetic anomaly on lines 1010, 1020 and 1030
  map-mag.svg         the map of the survey: every line's track coloured by MAG
The program is $gbn; 'gbn --help' lists its commands.
DONE
