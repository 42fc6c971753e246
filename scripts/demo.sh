#!/usr/bin/env bash
# Installs what is needed, builds the package and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
echo "== Demonstration"
# Run from demo/ so the installed package, not the source tree, is imported.
(cd demo && ../.venv/bin/python demo.py)
