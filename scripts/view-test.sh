#!/usr/bin/env bash
# gbn view's stage: installs the server's library, Node.js and Chromium,
# the page's npm packages from the lockfile, builds gbn with the page
# compiled in, and runs the server's tests and the end-to-end tests in a
# headless Chromium. Screenshots land in build/view-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc 2>/dev/null || echo 2)
jobs=$(( cores > 8 ? 8 : cores ))

scripts/install-deps.sh cmake make g++ libgtest-dev pkg-config libcpp-httplib-dev chromium
command -v npm >/dev/null 2>&1 || scripts/install-deps.sh nodejs npm
(cd web && npm ci --no-audit --no-fund --loglevel=error)
# configured again: the page is compiled in only when its packages are there
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs" --target gbn_cli gbn_view_tests
(cd build && ctest --output-on-failure -R '^View')
GBN_CLI="$PWD/build/bin/gbn" GBN_ARTIFACTS="$PWD/build/view-artifacts" node --test web/test/
