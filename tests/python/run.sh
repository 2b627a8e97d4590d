#!/usr/bin/env bash
# Builds the Python package from the source tree into a throw-away venv, as
# a user without network would (Debian's python3-venv, python3-setuptools,
# python3-dev; --no-build-isolation, --no-index), and runs its tests there.
#   run.sh SOURCE_DIR PYTHON
# Environment: QTXOGIF_COMMAND and QTXOGIF_SHARED_LIBRARY, the oracles;
# CC and CXX, the compilers (the build's own).
set -euo pipefail
source=$1
python=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/qtx-python-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Open to all: one test runs as another user when run as root.
chmod 755 "$work"
fail() { echo "python tests: $*" >&2; exit 1; }

# A copy of the package folder, so that the checkout gets no build/ of its own.
mkdir "$work/package"
tar -C "$source/python" --exclude=./build --exclude='*.egg-info' -cf - . | tar -C "$work/package" -xf -

"$python" -m venv --system-site-packages "$work/venv" || fail "no venv (python3-venv)"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
QTXOGIF_SOURCE_DIR=$source QTXOGIF_BUILD_JOBS=${QTXOGIF_BUILD_JOBS:-4} \
  "$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index "$work/package" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "pip install failed"; }
if grep -E '(warning|error):' "$work/install.log" | grep -v 'byte-compiling'; then
  fail "the build warned"
fi

cd "$work"
QTXOGIF_SOURCE_DIR=$source "$work/venv/bin/python" -m pytest -q -rs -p no:cacheprovider -W error "$source/tests/python"
