#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what is missing,
# then builds and runs, in turn, the Linux test suite, the same suite under
# the address, undefined-behaviour and leak sanitizers and under the thread
# sanitizer, a bounded fuzz run on the committed corpus, the 32-bit
# Windows build under wine, and the Python package's tests; the viewer and
# the GDAL driver. Exits non-zero on the first failure.
#   GBN_TEST_STAGES="linux sanitize tsan fuzz windows python view gdal"   the stages to run (default: all)
#   GBN_FUZZ_SECONDS=120                            length of the fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc 2>/dev/null || echo 2)
jobs=$(( cores > 8 ? 8 : cores ))
stages=${GBN_TEST_STAGES:-linux sanitize tsan fuzz windows python view gdal}

stage() { printf '\n==== %s\n' "$*"; }
has() { case " $stages " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

if has linux; then
  stage "Linux build and test suite"
  scripts/install-deps.sh cmake make g++ libgtest-dev librsvg2-bin libxml2-utils librsvg2-dev pkg-config zlib1g-dev
  scripts/install-deps.sh libfast-float-dev  # header-only number parsing of exchange/
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j"$jobs"
  (cd build && ctest --output-on-failure -j"$jobs")
fi
if has sanitize; then
  stage "Test suite under the sanitizers"
  scripts/sanitize.sh
fi
if has tsan; then
  stage "Test suite under the thread sanitizer"
  scripts/sanitize.sh thread
fi
if has fuzz; then
  stage "Bounded fuzz run on the committed corpus"
  FUZZ_JOBS=${FUZZ_JOBS:-$(( jobs > 4 ? 4 : jobs ))} scripts/fuzz.sh "${GBN_FUZZ_SECONDS:-120}"
fi
if has windows; then
  stage "32-bit Windows build under wine"
  scripts/windows-test.sh
fi
if has python; then
  stage "Python package: build and pytest"
  scripts/python-test.sh
fi
if has view; then
  stage "gbn view: its server and its page in a headless browser"
  scripts/view-test.sh
fi
if has gdal; then
  stage "GDAL driver: build and pytest"
  scripts/gdal-test.sh
fi
