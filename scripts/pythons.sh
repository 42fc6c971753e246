# Sourced by scripts/test.sh: the Pythons the package admits and where this
# machine has them.
#
#   admitted_pythons        -> 3.11 3.12 3.13 (requires-python in pyproject.toml)
#   find_python 3.12        -> an interpreter of that version, or status 1

admitted_pythons() {
  local range low high minor
  # requires-python = ">=3.L,<3.H"
  range=$(sed -n 's/^requires-python = ">=3\.\([0-9]*\),<3\.\([0-9]*\)"$/\1 \2/p' pyproject.toml)
  read -r low high <<<"$range"
  if [ -z "$low" ] || [ -z "$high" ]; then
    echo "pyproject.toml: requires-python is not of the form \">=3.L,<3.H\"" >&2
    return 1
  fi
  for ((minor = low; minor < high; minor++)); do echo "3.$minor"; done
}

# On PATH first, then among pyenv's versions (newest patch release first).
# A name on PATH may be a pyenv shim of a version not selected, which fails:
# each candidate must run, be of that version, have venv and take the GIL.
find_python() {
  local version=$1 candidate
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  for candidate in "$(command -v "python$version" || true)" \
      $(ls -d "$pyenv_root"/versions/"$version".*/bin/"python$version" 2>/dev/null | sort -V -r); do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys, sysconfig, venv
sys.exit(sys.version_info[:2] != tuple(map(int, sys.argv[1].split("."))) or bool(sysconfig.get_config_var("Py_GIL_DISABLED")))' \
        "$version" >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
