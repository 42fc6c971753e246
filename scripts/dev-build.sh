#!/usr/bin/env bash
# Fast incremental build for development: scripts/dev-build.sh [NAME]
# builds into build/dev-NAME; run Python tests against it with
#   PYTHONPATH=build/dev-NAME .venv/bin/pytest tests/python
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/dev-${1:-main}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
fi
ninja -C "$dir" "${@:2}"
