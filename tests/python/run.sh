#!/usr/bin/env bash
# The Python package's tests, in two steps that CTest runs as a fixture and
# the tests that need it:
#   run.sh install SOURCE_DIR PYTHON VENV   builds the package from the source
#       tree into a fresh venv, as a user without network would (Debian's
#       python3-venv, python3-setuptools, python3-dev; --no-build-isolation,
#       --no-index). Environment: CC and CXX, the build's compilers.
#   run.sh test SOURCE_DIR VENV FILE...     runs pytest on test files there.
#       Environment: QTXOGIF_COMMAND and QTXOGIF_SHARED_LIBRARY, the oracles.
set -euo pipefail
fail() { echo "python tests: $*" >&2; exit 1; }

install() {
  local source=$1 python=$2 venv=$3
  rm -rf "$venv" "$venv.package" "$venv.log"
  # A copy of the package folder, so that the checkout gets no build/ of its own.
  mkdir -p "$venv.package"
  tar -C "$source/python" --exclude=./build --exclude='*.egg-info' -cf - . | tar -C "$venv.package" -xf -
  "$python" -m venv --system-site-packages "$venv" || fail "no venv (python3-venv)"
  # Open to all: one test imports the package as another user when run as root.
  chmod 755 "$venv"
  PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 QTXOGIF_SOURCE_DIR=$source \
    QTXOGIF_BUILD_JOBS=${QTXOGIF_BUILD_JOBS:-8} \
    "$venv/bin/python" -m pip install -q --no-build-isolation --no-index "$venv.package" >"$venv.log" 2>&1 ||
    { cat "$venv.log"; fail "pip install failed"; }
  if grep -E '(warning|error):' "$venv.log" | grep -v 'byte-compiling'; then
    fail "the build warned"
  fi
  rm -rf "$venv.package"
}

run_tests() {
  local source=$1 venv=$2
  shift 2
  [ -x "$venv/bin/python" ] || fail "no venv at $venv: run the python.install test first"
  local files=()
  for f in "$@"; do files+=("$source/tests/python/$f"); done
  # Out of the checkout, so that python/qtxogif (without its module) is not
  # what gets imported.
  cd "$(dirname "$venv")"
  QTXOGIF_SOURCE_DIR=$source "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider -W error "${files[@]}"
}

case ${1:-} in
  install) shift; install "$@" ;;
  test) shift; run_tests "$@" ;;
  *) fail "usage: run.sh install SOURCE_DIR PYTHON VENV | run.sh test SOURCE_DIR VENV FILE..." ;;
esac
