#!/usr/bin/env bash
# The whole test suite built with the address, undefined-behaviour and leak
# sanitizers, in build-sanitize; with `thread`, built with the thread
# sanitizer instead, in build-tsan. Exits non-zero on any failure or report.
#   scripts/sanitize.sh [thread]   (CXX=clang++ for clang, JOBS=N to build and test on N cores,
#                                   SANITIZE_BUILD=DIR for another build directory)
# Installs the compiler, CMake and GoogleTest when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
mode=${1:-address}

scripts/install-deps.sh cmake make g++ libgtest-dev librsvg2-bin
scripts/install-deps.sh libfast-float-dev  # header-only number parsing of exchange/
scripts/install-deps.sh libxml2-utils  # xmllint checks the pictures
case "${CXX:-}" in
  *clang*) scripts/install-deps.sh clang libclang-rt-14-dev ;;
esac

if [ "$mode" = thread ]; then
  build=${SANITIZE_BUILD:-build-tsan}
  option=-DGBN_SANITIZE_THREAD=ON
else
  build=${SANITIZE_BUILD:-build-sanitize}
  option=-DGBN_SANITIZE=ON
fi
cmake -S . -B "$build" "$option" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CXX:+-DCMAKE_CXX_COMPILER="$CXX"}
cmake --build "$build" -j"$jobs"

# a report of any sanitizer ends the test that made it, which then fails
if [ "$mode" = thread ]; then
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
  # the thread sanitizer's shadow memory wants the fixed layout that address
  # randomization of recent kernels can break
  (cd "$build" && setarch "$(uname -m)" -R ctest --output-on-failure -j"$jobs")
  exit 0
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=report_objects=1:suppressions=$PWD/scripts/lsan.supp
(cd "$build" && ctest --output-on-failure -j"$jobs")
