#!/usr/bin/env bash
# Builds the package into the virtual environment (pip install .), keeping the
# build tree in build/pip so the C++ test runner is built alongside. Shows the
# build's steps and progress; pip's whole output goes to build/pip.log, whose
# end is shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
mkdir -p build
log=build/pip.log
cores=$(nproc)
if [ -f build/pip/build.ninja ]; then
  echo "== Build: C++ core, extension modules and test runner into build/pip (what changed)"
else
  # 14 to 32 minutes of compiler time in all (7 minutes measured on two
  # idle cores, 13 to 16 on two busy ones).
  low=$(( (14 + cores - 1) / cores )) high=$(( (32 + cores - 1) / cores ))
  [ "$low" -eq "$high" ] && range="about $low" || range="$low to $high"
  echo "== Build: first build of the C++ core, extension modules and test runner into build/pip;"
  echo "   $range minutes on this machine's $cores cores"
fi
start=$SECONDS

# Warnings are errors, as in CI, unless KESTRUM_WERROR says otherwise. Given
# on every run, so that the demonstration, the tests and .ci/run build with
# the same flags: whichever runs first, the others build only what changed.
status=0
build_with_progress "$log" .venv/bin/python -m pip install -v --no-build-isolation \
  -Ccmake.define.KESTRUM_BUILD_TESTS=ON -Ccmake.define.KESTRUM_WERROR="${KESTRUM_WERROR:-ON}" \
  -Cbuild-dir=build/pip . || status=$?
if [ "$status" -ne 0 ]; then
  echo "== Build: failed after $((SECONDS - start)) s; pip's whole output is in $log" >&2
  exit "$status"
fi
echo "== Build: done in $((SECONDS - start)) s"
