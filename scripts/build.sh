#!/usr/bin/env bash
# Builds the package into the virtual environment (pip install .), keeping the
# build tree in build/pip so the C++ test runner is built alongside. Shows the
# build's steps and progress; pip's whole output goes to build/pip.log, whose
# end is shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/pip.log
cores=$(nproc)
if [ -f build/pip/build.ninja ]; then
  echo "== Build: C++ core, extension modules and test runner into build/pip (what changed)"
else
  # About 15 minutes of compiler time in all, on one core of a current machine.
  echo "== Build: first build of the C++ core, extension modules and test runner into build/pip;"
  echo "   roughly $(( (15 + cores - 1) / cores + 1 )) minutes on this machine's $cores cores"
fi
start=$SECONDS

# The build system's phase lines, and the compile steps in tenths.
progress() {
  local line shown=0 tenth
  while IFS= read -r line; do
    # pip indents what the build prints
    if [[ $line =~ ^[[:space:]]*\*\*\*\ (.*) ]]; then
      echo "   ${BASH_REMATCH[1]}"
    elif [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\] ]]; then
      tenth=$(( BASH_REMATCH[1] * 10 / BASH_REMATCH[2] ))
      if [ "$tenth" -gt "$shown" ]; then
        shown=$tenth
        echo "   $(( tenth * 10 ))% of ${BASH_REMATCH[2]} steps after $((SECONDS - start)) s"
      fi
    fi
  done
}

status=0
.venv/bin/python -m pip install -v --no-build-isolation \
  -Ccmake.define.KESTRUM_BUILD_TESTS=ON -Ccmake.define.KESTRUM_WERROR="${KESTRUM_WERROR:-OFF}" \
  -Cbuild-dir=build/pip . 2>&1 | tee "$log" | progress || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "== Build: failed after $((SECONDS - start)) s; pip's whole output is in $log" >&2
  exit "$status"
fi
echo "== Build: done in $((SECONDS - start)) s"
