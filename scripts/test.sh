#!/usr/bin/env bash
# Installs what is needed, builds the package and runs both test suites:
# the GoogleTest suite of the core and the pytest suite of the Python API,
# the check of the type stubs against the built package, then both suites
# once more against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/test-sanitized.sh). All of that with
# .venv's Python (the machine's python3); then, for every other Python the
# package admits (requires-python) that the machine has, the build into an
# environment of its own (.venv-3.12, build tree build/pip-3.12), the pytest
# suite and the type stubs' check. A Python the machine lacks is named, not
# failed.
# Compiler warnings are errors, as in CI; KESTRUM_WERROR=OFF makes them
# warnings for a run (the build trees then build again with that setting).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
versions=$(admitted_pythons)
# The allowlists of mypy.stubtest for a Python version: the common one, and
# that version's own where it has one. Called from tests/, where stubtest
# runs.
allowlists() {
  echo "--allowlist ../scripts/stubtest-allowlist.txt"
  [ -f "../scripts/stubtest-allowlist-$1.txt" ] && echo "--allowlist ../scripts/stubtest-allowlist-$1.txt"
  return 0
}
scripts/install-deps.sh
scripts/build.sh
status=0
echo "== Tests: C++ core (GoogleTest)"
# GoogleTest has no limit per test: the suite, a minute at most, gets one.
timeout 900 build/pip/kestrum_tests --gtest_brief=1 || status=1
echo "== Tests: Python API (pytest)"
# Run from tests/ so the installed package, not the source tree, is imported.
(cd tests && ../.venv/bin/python -m pytest -q -p no:cacheprovider python) || status=1
main=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
echo "== Type stubs: the installed package against its .pyi files (mypy.stubtest)"
(cd tests && ../.venv/bin/python -m mypy.stubtest kestrum $(allowlists "$main")) || status=1
scripts/test-sanitized.sh || status=1

for version in $versions; do
  [ "$version" = "$main" ] && continue
  if ! python=$(find_python "$version"); then
    echo "== Python $version: not on this machine (neither on PATH nor among pyenv's versions), not tested"
    continue
  fi
  echo "== Python $version ($python): build, Python tests and type stubs in .venv-$version"
  if ! KESTRUM_VENV=.venv-$version PYTHON=$python scripts/install-deps.sh ||
     ! KESTRUM_VENV=.venv-$version scripts/build.sh; then
    status=1
    continue
  fi
  echo "== Tests: Python API (pytest) on Python $version"
  (cd tests && "../.venv-$version/bin/python" -m pytest -q -p no:cacheprovider python) || status=1
  echo "== Type stubs on Python $version (mypy.stubtest)"
  (cd tests && "../.venv-$version/bin/python" -m mypy.stubtest kestrum $(allowlists "$version")) || status=1
done
exit $status
