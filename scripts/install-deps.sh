#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need: Debian's
# packages (C/C++ libraries and tools) and a Python virtual environment in
# .venv with the Python packages. Downloads nothing when all is present.
# KESTRUM_VENV and PYTHON name another environment and its interpreter
# (scripts/test.sh makes one for each Python the package admits).
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(g++ cmake ninja-build pkg-config ccache
      libxml2-dev libxml2-utils libssl-dev libcurl4-openssl-dev zlib1g-dev libzip-dev
      nlohmann-json3-dev libicu-dev libleptonica-dev libpng-dev libjpeg-dev libgtest-dev
      qpdf poppler-utils zbar-tools faketime python3-venv)

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== Debian packages: installing ${#missing[@]} (${missing[*]})"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "== Debian packages: all ${#DEBS[@]} present"
fi

PY=${PYTHON:-python3}
venv=${KESTRUM_VENV:-.venv}
if [ ! -x "$venv/bin/python" ]; then
  echo "== Python: creating the virtual environment $venv"
  "$PY" -m venv "$venv"
fi
REQ=scripts/requirements-dev.txt
STAMP=$venv/.requirements.sha
want=$(sha256sum "$REQ" | cut -d' ' -f1)
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$want" ]; then
  echo "== Python packages: installing $REQ into $venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$REQ"
  echo "$want" > "$STAMP"
else
  echo "== Python packages: up to date"
fi
