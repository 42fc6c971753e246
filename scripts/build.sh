#!/usr/bin/env bash
# Builds the package into the virtual environment (pip install .), keeping the
# build tree in build/pip so the C++ test runner is built alongside. Shows the
# build's steps and progress; pip's whole output goes to build/pip.log, whose
# end is shown when the build fails.
#
# KESTRUM_VENV names another environment, of another Python (scripts/test.sh
# makes .venv-3.12 and the like): its tree is build/pip-3.12, its log
# build/pip-3.12.log. Compiles go through ccache where it is installed, with
# its cache in build/ccache: the core has no Python headers, so a tree of
# another Python takes the core's objects from there and compiles only the
# extension modules.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
venv=${KESTRUM_VENV:-.venv}
dir=build/pip${venv#.venv}
mkdir -p build
log=$dir.log
cores=$(nproc)
if [ -f "$dir/build.ninja" ]; then
  echo "== Build: C++ core, extension modules and test runner into $dir (what changed)"
else
  # 14 to 32 minutes of compiler time in all (7 minutes measured on two
  # idle cores, 13 to 16 on two busy ones).
  low=$(( (14 + cores - 1) / cores )) high=$(( (32 + cores - 1) / cores ))
  [ "$low" -eq "$high" ] && range="about $low" || range="$low to $high"
  echo "== Build: first build of the C++ core, extension modules and test runner into $dir;"
  echo "   $range minutes on this machine's $cores cores, less where the compiler cache has the core"
fi
start=$SECONDS

launcher=()
if command -v ccache >/dev/null; then
  # Paths relative to the checkout, so that every tree's compiles match.
  export CCACHE_DIR="$PWD/build/ccache" CCACHE_BASEDIR="$PWD"
  launcher=(-Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Warnings are errors, as in CI, unless KESTRUM_WERROR says otherwise. Given
# on every run, so that the demonstration, the tests and .ci/run build with
# the same flags: whichever runs first, the others build only what changed.
status=0
build_with_progress "$log" "$venv/bin/python" -m pip install -v --no-build-isolation \
  -Ccmake.define.KESTRUM_BUILD_TESTS=ON -Ccmake.define.KESTRUM_WERROR="${KESTRUM_WERROR:-ON}" \
  "${launcher[@]}" -Cbuild-dir="$dir" . || status=$?
if [ "$status" -ne 0 ]; then
  echo "== Build: failed after $((SECONDS - start)) s; pip's whole output is in $log" >&2
  exit "$status"
fi
echo "== Build: done in $((SECONDS - start)) s"
