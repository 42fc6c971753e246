#!/usr/bin/env bash
# Runs every benchmark (bench/bench_*.py) with the project's Python and prints
# their figures. The standard workloads are generated into bench/data/ first
# when they are missing (deterministic generators in bench/workloads).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-.venv/bin/python}
GEN=bench/workloads
DATA=bench/data

declare -A outputs=(
  [gen_iban_bic.py]="ibans.tsv bics.tsv"
  [gen_payments.py]="payments.json"
  [gen_statements.py]="mt940_10000.sta camt053_10000.xml"
)
mkdir -p "$DATA"
for gen in "${!outputs[@]}"; do
  for f in ${outputs[$gen]}; do
    if [ ! -s "$DATA/$f" ]; then
      echo "generating workload: $gen" >&2
      "$PY" "$GEN/$gen" --out "$DATA" >/dev/null
      break
    fi
  done
done

shopt -s nullglob
benches=(bench/bench_*.py)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks yet"
  exit 0
fi
status=0
for b in "${benches[@]}"; do
  echo "== $(basename "$b" .py)"
  "$PY" "$b" || { echo "FAILED: $b" >&2; status=1; }
done
exit $status
