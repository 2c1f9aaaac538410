#!/usr/bin/env bash
# Runs the GBN fuzzer for SECONDS (default 120) on the committed seed corpus.
#   scripts/fuzz.sh [SECONDS [libFuzzer options...]]
# FUZZ_JOBS=N runs N workers in parallel (default 1). Inputs that add
# coverage collect in build-fuzz/corpus; an input that crashes the fuzzer or
# breaks one of its checks is saved in build-fuzz/findings and the script
# exits non-zero. Installs clang and its fuzzer runtime when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
jobs=${FUZZ_JOBS:-1}

scripts/install-deps.sh cmake make clang libclang-rt-14-dev llvm
cxx=$(command -v clang++ || command -v clang++-14)

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(( jobs > 2 ? jobs : 2 ))"

mkdir -p build-fuzz/corpus build-fuzz/findings
# the fuzzer's scratch files go to memory where there is a tmpfs, in a
# directory of this run's own that goes when the run ends
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then TMPDIR=/dev/shm; fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gbn-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
      -artifact_prefix=build-fuzz/findings/ -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
args+=("$@")
# new inputs go to the first directory; the committed seeds stay as they are
build-fuzz/gbn_fuzz "${args[@]}" build-fuzz/corpus fuzz/corpus
