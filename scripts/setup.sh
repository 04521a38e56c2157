#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there:
# Debian packages, a .venv on CPython 3.12, the pip packages of requirements-dev.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(ngspice libngspice0-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# CPython 3.12: CORVANTIDE_PYTHON names an interpreter, otherwise pyenv's newest 3.12.
find_python() {
  if [ -n "${CORVANTIDE_PYTHON:-}" ]; then
    echo "$CORVANTIDE_PYTHON"
    return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  local candidate
  candidate=$(ls -d "$root"/versions/3.12.* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$candidate" ] && [ -x "$candidate/bin/python3.12" ]; then
    echo "$candidate/bin/python3.12"
    return
  fi
  command -v python3.12 || true
}

venv_version() { [ -x .venv/bin/python ] && .venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true; }

if [ "$(venv_version)" != "3.12" ]; then
  python=$(find_python)
  if [ -z "$python" ] || ! "$python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    echo "setup: CPython 3.12 is required but was not found." >&2
    echo "setup: install it with 'pyenv install 3.12' or set CORVANTIDE_PYTHON to a python3.12 executable." >&2
    exit 1
  fi
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv
fi

if ! cmp -s requirements-dev.txt .venv/.requirements-installed; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt .venv/.requirements-installed
fi
