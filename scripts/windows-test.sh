#!/usr/bin/env bash
# The 32-bit Windows build, from a fresh Debian machine: installs the mingw-w64
# cross toolchain and wine when they are missing, cross-builds the plug-in
# DLL, the stand-in host DLL, the test suite and the wine host program into
# build-win32/, then checks the DLL's export table and runs the wine host
# program and the test suite under wine, and last a full open of a file past
# 2 GiB, whose last line the 32-bit build must read as the Linux build does
# (the Linux build in build/, when there is one). Exits non-zero on any
# failure. JOBS=N builds on N cores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-win32"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "$jobs" -gt 8 ]; then jobs=8; fi
started=$(date +%s)

step() { printf '\n== %s\n' "$*"; }

step "tools"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# wine32 is an i386 package; its architecture must be known before apt looks
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
fi
scripts/install-deps.sh cmake make g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest wine wine32:i386
scripts/install-deps.sh libfast-float-dev  # header-only number parsing of exchange/

# wine stays quiet, keeps its prefix in the build, and shows no dialogs:
# the Mono and Gecko installers it would offer on first run are switched off
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$build"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine did not create its prefix in $WINEPREFIX" >&2; exit 1; }
fi

step "configure and build"
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
# the DLLs and the wine host first, so their checks run even when the test
# suite does not build
cmake --build "$build" -j"$jobs" --target gbnhost gbn gbn_wine_host

# Each check runs even when one before it failed, so one run shows them all.
failed=()
run() {
  local name=$1
  shift
  step "$name"
  if ! (cd "$build" && ctest --timeout 900 --no-tests=error "$@"); then failed+=("$name"); fi
}
run "export table of gbn.dll" -R '^windows_dll_exports$' -V
run "wine host program" -R '^windows_wine_host$' -V

step "build the rest"
if cmake --build "$build" -j"$jobs"; then
  run "test suite under wine" -R '^gbn_tests$' -V
else
  failed+=("build")
fi

# A file of 2.2 GB, made sparse so that it costs little disk: the 32-bit
# build opens it whole and writes its last line as read, and so does the
# Linux build, if built.
large_files() {
  local dir rc=0
  dir=$(mktemp -d "${TMPDIR:-/tmp}/gbn-large.XXXXXX")
  if ! GBN_LARGE_FILES=$(winepath -w "$dir" 2>/dev/null) \
      "$build/wine-run.sh" "$build/bin/gbn_tests.exe" --gtest_brief=1 --gtest_filter='Limits.FullOpenPast2GiB'; then
    rc=1
  elif [ ! -s "$dir/last_line_32.txt" ]; then
    echo "the 32-bit build did not read the file (no sparse file in $dir?)"; rc=1
  elif [ -x "$root/build/tests/gbn_tests" ]; then
    if ! GBN_LARGE_FILES=$dir "$root/build/tests/gbn_tests" --gtest_brief=1 --gtest_filter='Limits.FullOpenPast2GiB'; then
      rc=1
    elif ! cmp "$dir/last_line_32.txt" "$dir/last_line_64.txt"; then
      echo "the 32-bit build reads the last line otherwise than the Linux build"; rc=1
    else
      echo "the last line past 2 GiB reads the same in the 32-bit and the Linux build"
    fi
  else
    echo "no Linux build in build/: the 32-bit reading was checked against the file's own values only"
  fi
  rm -rf "$dir"
  return $rc
}
if [ -f "$build/bin/gbn_tests.exe" ]; then
  step "a full open of a file past 2 GiB"
  large_files || failed+=("file past 2 GiB")
fi

wineserver -k 2>/dev/null || true
elapsed=$(( $(date +%s) - started ))
if [ ${#failed[@]} -ne 0 ]; then
  printf '\nwindows-test: FAILED (%s) after %ss\n' "$(IFS=,; echo "${failed[*]}")" "$elapsed"
  exit 1
fi
printf '\nwindows-test: export table, wine host program, test suite and the file past 2 GiB passed in %ss\n' "$elapsed"
