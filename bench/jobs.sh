#!/usr/bin/env bash
# The command's -j on a batch of 32 images against -j 1: the same GIFs
# (checked byte for byte), and the wall time of the whole batch (hyperfine
# mean) with its speed-up over -j 1. The batch cycles through the five
# benchmark images (4096x4096 8-bit photo-like and flat, 2048x2048 noise,
# 4096x4096 4-bit, 8192x8192 1-bit), one name each.
#
# usage: bench/jobs.sh [THREADS...]   (default: 2 4 8 and the online CPUs)
# needs: a default build (make build) and hyperfine; RUNS (default 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
runs=${RUNS:-3}
for tool in "$bin/qtxogif" "$bin/qtxogif_benchtool"; do
    if [ ! -x "$tool" ]; then
        echo "jobs.sh: $tool is missing; run 'make bench-build' first" >&2
        exit 1
    fi
done
if ! command -v hyperfine >/dev/null; then
    echo "jobs.sh: hyperfine is not installed (apt-get install hyperfine)" >&2
    exit 1
fi

cores=$(getconf _NPROCESSORS_ONLN)
threads=("$@")
if [ ${#threads[@]} -eq 0 ]; then
    for t in 2 4 8; do [ "$t" -lt "$cores" ] && threads+=("$t"); done
    threads+=("$cores")
fi

work=$(mktemp -d /tmp/qtxogif_jobs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images" "$work/in"
"$bin/qtxogif_benchtool" images "$work/images"
names=(photo8 flat8 noise8 photo4 bits1)
for i in $(seq 0 31); do ln "$work/images/${names[i % 5]}.bmp" "$work/in/img$i.bmp"; done

batch() { echo "$bin/qtxogif -q -j $1 -o $work/out$1 $work/in/*.bmp"; }

mkdir "$work/out1"
eval "$(batch 1)"
args=(--command-name "j1" "$(batch 1)")
for t in "${threads[@]}"; do
    mkdir -p "$work/out$t"
    eval "$(batch "$t")"
    for i in $(seq 0 31); do
        cmp -s "$work/out1/img$i.gif" "$work/out$t/img$i.gif" ||
            { echo "jobs.sh: -j $t gives other bytes for img$i" >&2; exit 1; }
    done
    args+=(--command-name "j$t" "$(batch "$t")")
done
echo "-j ${threads[*]}: the same 32 GIFs as -j 1"

hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/jobs.json" "${args[@]}" \
    >"$work/jobs.log" 2>&1 || { cat "$work/jobs.log" >&2; exit 1; }

/usr/bin/python3 - "$work/jobs.json" "$cores" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
cores = int(sys.argv[2])
base = results[0]["mean"]
print("\nThe command on a batch of 32 images, %d online CPUs (hyperfine mean)" % cores)
print("%-6s %9s %9s %9s" % ("jobs", "seconds", "speed-up", "per job"))
for r in results:
    t = int(r["command"][1:])
    print("%-6s %9.2f %8.2fx %9.2f" % ("-j " + r["command"][1:], r["mean"], base / r["mean"], base / r["mean"] / t))
PY
