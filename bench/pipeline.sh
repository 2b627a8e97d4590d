#!/usr/bin/env bash
# The encoder's pipeline, whole process, side by side in one run (hyperfine
# means; CPU time is user + system of the whole process):
# 1. all cores idle: qtxogif by default, qtxogif -j 1 and giflib on each
#    benchmark image, the ratios giflib / ours (wall and CPU), and the time
#    of the serial dictionary alone (qtxogif_benchtool dictionary), which no
#    pipeline can beat, with how far the default is from it;
# 2. every core busy (a busy loop per online CPU, and 3 more): the default
#    against -j 1 on photo8 and noise8, round by round (RUNS rounds, 21 at
#    least, each command in each place of the order in turn; medians: the
#    share of the cores a run gets drifts as the loops settle, and would
#    favour whichever command ran first), and -j 1 against itself, which
#    shows how far that share alone moves the ratio;
# 3. a mixed batch of 40 (the five images, 8 of each): -j 1, -j 8 and -j N
#    (N online CPUs), with the speed-up over -j 1.
#
# usage: bench/pipeline.sh [idle|busy|batch]...   (default: all three)
# needs: the benchmarks built (make bench-build) and hyperfine; RUNS (5)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
runs=${RUNS:-5}
for tool in "$bin/qtxogif" "$bin/qtxogif_benchtool" "$bin/qtxogif_giflib_bmp2gif"; do
    if [ ! -x "$tool" ]; then
        echo "pipeline.sh: $tool is missing; run 'make bench-build' first" >&2
        exit 1
    fi
done
command -v hyperfine >/dev/null || { echo "pipeline.sh: hyperfine is not installed" >&2; exit 1; }

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(idle busy batch)
cores=$(getconf _NPROCESSORS_ONLN)
work=$(mktemp -d /tmp/qtxogif_pipeline.XXXXXX)
loops=()
cleanup() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
"$bin/qtxogif_benchtool" images "$work"
images=(photo8 flat8 noise8 photo4 bits1)
q=$bin/qtxogif
g=$bin/qtxogif_giflib_bmp2gif

# alternate ROUNDS NAME=CMD...: each command once a round, each in each
# place of the order in turn; one line per command, "name wall_ms cpu_ms",
# the medians (CPU: user + system of the child).
alternate() { /usr/bin/python3 "$root/bench/alternate.py" --medians "$@"; }

# report JSON: one line per command, "name wall_ms cpu_ms"
report() {
    /usr/bin/python3 - "$1" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["command"], "%.1f" % (r["mean"] * 1e3), "%.1f" % ((r["user"] + r["system"]) * 1e3))
PY
}

for part in "${parts[@]}"; do
case $part in
idle)
    echo "All cores idle (as idle as the machine is: load $(cut -d' ' -f1 /proc/loadavg) on $cores CPUs)"
    printf '%-7s %17s %17s %17s %9s %9s %9s %9s\n' image "default ms (cpu)" "-j 1 ms (cpu)" "giflib ms (cpu)" \
        "x giflib" "cpu x" "dict ms" "x dict"
    for image in "${images[@]}"; do
        in=$work/$image.bmp
        hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$image.json" \
            -n default "$q -q $in $work/$image.a.gif" -n j1 "$q -q -j 1 $in $work/$image.b.gif" \
            -n giflib "$g $in $work/$image.c.gif" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
        cmp -s "$work/$image.a.gif" "$work/$image.b.gif" || { echo "pipeline.sh: -j 1 gives other bytes" >&2; exit 1; }
        dict=$("$bin/qtxogif_benchtool" dictionary "$image")
        report "$work/$image.json" | awk -v image="$image" -v dict="$dict" '
            { wall[$1] = $2; cpu[$1] = $3 }
            END {
                printf "%-7s %8.1f (%6.1f) %8.1f (%6.1f) %8.1f (%6.1f) %8.2fx %8.2fx %9.1f %8.2fx\n", image,
                    wall["default"], cpu["default"], wall["j1"], cpu["j1"], wall["giflib"], cpu["giflib"],
                    wall["giflib"] / wall["default"], cpu["giflib"] / cpu["default"], dict * 1e3,
                    wall["default"] / (dict * 1e3)
            }'
    done
    echo "(x giflib: giflib's time / ours; x dict: our whole process / the dictionary alone)"
    ;;
busy)
    for ((i = 0; i < cores + 3; i++)); do
        sh -c 'while :; do :; done' &
        loops+=($!)
    done
    sleep 1
    echo
    echo "Every core busy ($((cores + 3)) busy loops on $cores CPUs)"
    printf '%-7s %17s %17s %11s %11s %12s\n' image "default ms (cpu)" "-j 1 ms (cpu)" "default/-j1" "cpu ratio" "-j1/-j1 again"
    for image in photo8 noise8; do
        in=$work/$image.bmp
        for out in a b c; do "$q" -q "$in" "$work/$image.$out.gif"; done # warm-up, and the outputs there to replace
        alternate $((runs < 21 ? 21 : runs)) "default=$q -q $in $work/$image.a.gif" "j1=$q -q -j 1 $in $work/$image.b.gif" \
            "again=$q -q -j 1 $in $work/$image.c.gif" |
            awk -v image="$image" '
            { wall[$1] = $2; cpu[$1] = $3 }
            END {
                printf "%-7s %8.1f (%6.1f) %8.1f (%6.1f) %10.2fx %10.2fx %11.2fx\n", image, wall["default"], cpu["default"],
                    wall["j1"], cpu["j1"], wall["default"] / wall["j1"], cpu["default"] / cpu["j1"], wall["again"] / wall["j1"]
            }'
    done
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    loops=()
    echo "(default/-j1 above 1.00 means the default is slower; -j1/-j1 again, the same command"
    echo " timed twice over, is how far two runs of one command drift apart under the loops)"
    ;;
batch)
    mkdir -p "$work/in"
    for i in $(seq 0 39); do ln -f "$work/${images[i % 5]}.bmp" "$work/in/img$i.bmp"; done
    args=()
    for t in 1 8 "$cores"; do
        mkdir -p "$work/out$t"
        args+=(-n "j$t" "$q -q -j $t -o $work/out$t $work/in/*.bmp")
    done
    batchRuns=$((runs < 3 ? runs : 3))
    hyperfine --style none --warmup 1 --runs "$batchRuns" --export-json "$work/batch.json" "${args[@]}" \
        >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
    for t in 8 "$cores"; do
        for i in $(seq 0 39); do
            cmp -s "$work/out1/img$i.gif" "$work/out$t/img$i.gif" ||
                { echo "pipeline.sh: -j $t gives other bytes for img$i" >&2; exit 1; }
        done
    done
    echo
    echo "A mixed batch of 40 images (8 of each), $cores online CPUs"
    printf '%-7s %10s %10s %10s\n' jobs "wall ms" "cpu ms" speed-up
    report "$work/batch.json" | awk '
        NR == 1 { base = $2 }
        { printf "%-7s %10.1f %10.1f %9.2fx\n", "-j " substr($1, 2), $2, $3, base / $2 }'
    ;;
*) echo "pipeline.sh: unknown part $part (idle, busy, batch)" >&2; exit 2 ;;
esac
done
