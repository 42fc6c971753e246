#!/usr/bin/env bash
# Builds the package into the virtual environment (pip install .), keeping the
# build tree in build/ so the C++ test runner is built alongside.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Build: C++ core, extension modules and test runner into build/pip (a first build takes minutes)"
start=$SECONDS
.venv/bin/python -m pip install -q --no-build-isolation \
  -Ccmake.define.KESTRUM_BUILD_TESTS=ON -Ccmake.define.KESTRUM_WERROR="${KESTRUM_WERROR:-OFF}" \
  -Cbuild-dir=build/pip .
echo "== Build: done in $((SECONDS - start)) s"
