#!/usr/bin/env bash
# Builds the library, its tests and test extensions with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/sanitize, then runs the GoogleTest and
# pytest suites against that build. Fails on any failing test and on any
# sanitizer report, also one from a child process the tests start.
# Assumes scripts/install-deps.sh has run. JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
dir=build/sanitize
echo "== Tests: both suites again, built with the sanitizers into $dir"
start=$SECONDS
# Asserts on, and enough optimisation that the suites stay quick. Line
# tables (-g1) are all the reports need; full debug information would make
# the build a third slower. Warnings are errors unless KESTRUM_WERROR says
# otherwise, on every run, as in scripts/build.sh.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DKESTRUM_BUILD_TESTS=ON -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR="${KESTRUM_WERROR:-ON}" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
# Shown as the first build is; ninja's whole output goes to $dir.log.
if ! build_with_progress "$dir.log" ninja -C "$dir" -j"${JOBS:-$(nproc)}"; then
  echo "== Sanitizer build: failed after $((SECONDS - start)) s; its whole output is in $dir.log" >&2
  exit 1
fi
echo "== Sanitizer build: done in $((SECONDS - start)) s"

# Reports go to files (one per process) so that none is lost in captured
# output; halting on the first one fails the process that made it.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
asan="log_path=$reports/asan:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
ubsan="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"

status=0
# GoogleTest has no limit per test: the suite, a few minutes at most, gets one.
ASAN_OPTIONS="$asan" UBSAN_OPTIONS="$ubsan" timeout 900 "$dir/kestrum_tests" --gtest_brief=1 || status=1

# The interpreter is not built with the sanitizers: their runtimes are
# preloaded for it. Leak checks stay off there, as the interpreter's own
# allocations at exit would drown every real report. tests/sanitizer holds
# the start-up that lets ctypes wrappers free through the sanitizer's
# allocator. faketime cannot start a program under the preloaded runtimes
# (the two libraries' start-ups wait on each other), so its tests run in the
# plain round only.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
(cd tests && LD_PRELOAD="$preload" ASAN_OPTIONS="$asan:detect_leaks=0" UBSAN_OPTIONS="$ubsan" \
  PYTHONPATH="sanitizer:../$dir" ../.venv/bin/python -m pytest -q -p no:cacheprovider python \
  -k "not test_refresh_rule_at_local_time") || status=1

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
exit $status
