#!/usr/bin/env bash
# The GDAL driver's stage: installs GDAL (library, tools, Python bindings)
# and what the tests use, builds the driver into build/gdalplugins and runs
# its pytest suite through osgeo.ogr and the GDAL command-line tools, with
# Debian's interpreter. Fails when the driver was not built or pytest
# collects no test.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc 2>/dev/null || echo 2)
jobs=$(( cores > 4 ? 4 : cores ))
PY=/usr/bin/python3

scripts/install-deps.sh cmake make g++ libgtest-dev \
  gdal-bin libgdal-dev python3-gdal python3-numpy python3-pytest python3-fiona python3-geopandas
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs" --target ogr_GBN gbn_cli gbn_gdal_malformed
if [ ! -f build/gdalplugins/ogr_GBN.so ]; then
  echo "gdal-test: the driver was not built in build/gdalplugins" >&2
  exit 1
fi
status=0
GDAL_DRIVER_PATH="$PWD/build/gdalplugins" GBN_BUILD_DIR="$PWD/build" PYTHONDONTWRITEBYTECODE=1 \
  $PY -m pytest -q -p no:cacheprovider gdal/tests || status=$?
if [ "$status" -eq 5 ]; then
  echo "gdal-test: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
