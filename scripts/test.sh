#!/usr/bin/env bash
# Installs what is needed, builds the package and runs both test suites:
# the GoogleTest suite of the core and the pytest suite of the Python API,
# the check of the type stubs against the built package, then both suites
# once more against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/test-sanitized.sh).
# Compiler warnings are errors, as in CI; KESTRUM_WERROR=OFF makes them
# warnings for a run (the build trees then build again with that setting).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
status=0
echo "== Tests: C++ core (GoogleTest)"
# GoogleTest has no limit per test: the suite, a minute at most, gets one.
timeout 900 build/pip/kestrum_tests --gtest_brief=1 || status=1
echo "== Tests: Python API (pytest)"
# Run from tests/ so the installed package, not the source tree, is imported.
(cd tests && ../.venv/bin/python -m pytest -q -p no:cacheprovider python) || status=1
echo "== Type stubs: the installed package against its .pyi files (mypy.stubtest)"
(cd tests && ../.venv/bin/python -m mypy.stubtest kestrum --allowlist ../scripts/stubtest-allowlist.txt) || status=1
scripts/test-sanitized.sh || status=1
exit $status
