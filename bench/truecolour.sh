#!/usr/bin/env bash
# True colour, whole process: the qtxogif command (dithered, and with
# --dither=none) against ImageMagick's `convert IN.bmp -colors 256 OUT.gif`,
# side by side in one run on 24-bit photographs of about 8 megapixels
# (mate-backgrounds' photographs scaled to 3840x2160, written by ImageMagick).
# Prints hyperfine's mean wall time, the CPU time and peak memory of one run
# (GNU time), and the ratio to convert; quality is bench/quality.py's.
#
# usage: bench/truecolour.sh [PHOTO.jpg ...]
# needs: build/bin/qtxogif (make build), hyperfine, ImageMagick's convert,
#        GNU time (/usr/bin/time), the photographs of mate-backgrounds
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
qtx=$root/build/bin/qtxogif
runs=${RUNS:-5}
for tool in "$qtx" /usr/bin/convert /usr/bin/time; do
    [ -x "$tool" ] || { echo "truecolour.sh: $tool is missing" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "truecolour.sh: hyperfine is not installed" >&2; exit 1; }

photos=("$@")
if [ ${#photos[@]} -eq 0 ]; then
    photos=(/usr/share/backgrounds/mate/nature/{Aqua,Garden,LadyBird}.jpg)
fi

work=$(mktemp -d /tmp/qtxogif_truecolour.XXXXXX)
trap 'rm -rf "$work"' EXIT

printf '%-14s %-10s %9s %9s %9s %8s\n' photo tool "wall s" "cpu s" "peak MB" "vs IM"
for photo in "${photos[@]}"; do
    [ -f "$photo" ] || { echo "truecolour.sh: $photo not found (apt-get install mate-backgrounds)" >&2; exit 1; }
    name=$(basename "$photo" .jpg)
    in=$work/$name.bmp
    convert "$photo" -resize 3840x2160! -type TrueColor "BMP3:$in"
    declare -A cmd=(
        [qtxogif]="$qtx -q $in $work/$name.q.gif"
        [qtx-nodither]="$qtx -q --dither=none $in $work/$name.n.gif"
        [convert]="/usr/bin/convert $in -colors 256 $work/$name.c.gif"
    )
    order=(qtxogif qtx-nodither convert)
    args=()
    for t in "${order[@]}"; do args+=(-n "$t" "${cmd[$t]}"); done
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$name.json" "${args[@]}" \
        >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
    for t in "${order[@]}"; do
        # shellcheck disable=SC2086
        /usr/bin/time -f '%U %S %M' -o "$work/$t.time" ${cmd[$t]}
        read -r user sys peak <"$work/$t.time"
        /usr/bin/python3 - "$work/$name.json" "$t" "$name" "$user" "$sys" "$peak" <<'EOF'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
tool, name = sys.argv[2], sys.argv[3]
cpu = float(sys.argv[4]) + float(sys.argv[5])
print(f"{name:<14} {tool:<10} {runs[tool]:9.3f} {cpu:9.2f} {int(sys.argv[6]) / 1024:9.1f} "
      f"{runs['convert'] / runs[tool]:7.2f}x")
EOF
    done
done
