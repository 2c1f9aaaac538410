#!/usr/bin/env bash
# The Python package's stage: installs what it needs, builds the package in
# build/ and runs its pytest suite with Debian's interpreter (a python3
# earlier on PATH may lack numpy and pandas). Fails when pytest collects no
# test, so a broken collection cannot pass.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc 2>/dev/null || echo 2)
jobs=$(( cores > 4 ? 4 : cores ))
PY=/usr/bin/python3

scripts/install-deps.sh cmake make g++ libgtest-dev \
  python3 python3-dev python3-numpy python3-pandas python3-pytest pybind11-dev \
  python3-dask python3-distributed python3-xarray python3-netcdf4 \
  python3-pyproj python3-pip libfast-float-dev \
  python3-fsspec python3-aiohttp python3-requests
# ON outright: a build configured before pybind11 was installed keeps the
# package off in its cache
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$PY -DGBN_PYTHON=ON
cmake --build build -j"$jobs"
if [ ! -f build/python/gbn/__init__.py ] || ! ls build/python/gbn/_gbn*.so >/dev/null 2>&1; then
  echo "python-test: the package was not built in build/python/gbn" >&2
  exit 1
fi
status=0
PYTHONPATH=build/python GBN_BIN_DIR=build/bin PYTHONDONTWRITEBYTECODE=1 \
  $PY -m pytest -q -p no:cacheprovider python/tests || status=$?
if [ "$status" -eq 5 ]; then
  echo "python-test: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
