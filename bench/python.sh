#!/usr/bin/env bash
# The Python package against Pillow on the benchmark images, in process
# (bench/python_bench.py): builds the package into a venv in build/ as a
# user without network would, writes the images as BMP files and runs.
# usage: bench/python.sh [IMAGE...]   (RUNS=N: rounds of each measurement)
# needs: make bench-build, /usr/bin/python3 with PIL, setuptools,
#        venv and the Python headers (scripts/install-deps.sh installs them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
tool=$root/build/bin/qtxogif_benchtool
venv=$root/build/python-bench
if [ ! -x "$tool" ]; then
  echo "python.sh: $tool is missing; run 'make bench-build' first" >&2
  exit 1
fi
work=$(mktemp -d /tmp/qtxogif_python_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/package"
tar -C "$root/python" --exclude=./build --exclude='*.egg-info' -cf - . | tar -C "$work/package" -xf -
[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages "$venv"
QTXOGIF_SOURCE_DIR=$root PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps --no-build-isolation --no-index "$work/package"
"$tool" images "$work"
cd "$work" && "$venv/bin/python" "$root/bench/python_bench.py" "$work" "$@"
