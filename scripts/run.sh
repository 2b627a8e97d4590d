#!/usr/bin/env bash
# make run: converts IN (default: the bundled sample) to OUT (default:
# build/sample.gif) with the qtxogif command, and says where the GIF is.
set -eu
cd "$(dirname "$0")/.."
in=${1:-examples/sample.bmp}
out=${2:-build/sample.gif}
cli=${QTXOGIF_CLI:-build/bin/qtxogif}
"$cli" "$in" "$out"
echo "make run: converted $in; the GIF is at $out"
