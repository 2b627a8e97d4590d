#!/usr/bin/env bash
# Process-level comparison on the benchmark images: the qtxogif command
# against giflib (a small converter built beside the benchmark), Pillow and
# ImageMagick, each turning the same BMP file into a GIF file. Prints the
# mean wall time per conversion (hyperfine), Mpixel/s, and the ratios to
# Pillow and giflib, and the same commands timed round by round (medians,
# bench/alternate.py); then peak memory and time per pixel of every image and
# of bitmaps past 100 MB, and Pillow's in-process save alone for reference.
# Then bench/jobs.sh: the command's -j against -j 1 on a batch of 32 images;
# last, bench/pipeline.sh: the pipeline idle, busy and in a batch of 40.
# CPU time (user + system, hyperfine's mean) is reported beside wall time.
#
# usage: bench/compare.sh [IMAGE...]     (default: every benchmark image)
#        IMAGE may also be KIND_SIZE (photo8, photo4 or noise8, SIZE pixels
#        square), such as noise8_4096
#        PIN=CPUS runs every command under taskset -c CPUS (PIN=0: one
#        processor); PEERS=giflib compares with giflib alone; LARGE=0 and
#        REST=0 leave out the large bitmaps and everything after the first
#        tables; ALT=N sets the rounds of the round-by-round table (ALT=0:
#        none)
# needs: the benchmark helpers (make bench-build), hyperfine, /usr/bin/python3 with PIL,
#        ImageMagick's convert (optional), GNU time (/usr/bin/time, optional)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
python=/usr/bin/python3
magick=/usr/bin/convert
runs=${RUNS:-5}

for tool in "$bin/qtxogif_benchtool" "$bin/qtxogif_giflib_bmp2gif"; do
    if [ ! -x "$tool" ]; then
        echo "compare.sh: $tool is missing; run 'make bench-build' first" >&2
        exit 1
    fi
done
if ! command -v hyperfine >/dev/null; then
    echo "compare.sh: hyperfine is not installed (apt-get install hyperfine)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/qtxogif_compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bin/qtxogif_benchtool" images "$work"

images=("$@")
[ ${#images[@]} -gt 0 ] || images=(photo8 flat8 noise8 photo4 bits1)
for image in "${images[@]}"; do
    [ -e "$work/$image.bmp" ] || "$bin/qtxogif_benchtool" large "$work" "$image"
done
pin=
[ -z "${PIN:-}" ] || pin="taskset -c $PIN "

# (No decompression bomb limit: the large bitmaps pass Pillow's.)
pillow_save='import sys; from PIL import Image; Image.MAX_IMAGE_PIXELS = None; Image.open(sys.argv[1]).save(sys.argv[2])'

# name|command template ({in} and {out} are replaced)
tools=()
if [ -x "$bin/qtxogif" ]; then tools+=("qtxogif|$pin$bin/qtxogif {in} {out}"); fi
tools+=("giflib|$pin$bin/qtxogif_giflib_bmp2gif {in} {out}")
if [ "${PEERS:-all}" != giflib ]; then
    tools+=("pillow|$pin$python -c '$pillow_save' {in} {out}")
    if [ -x "$magick" ]; then tools+=("convert|$pin$magick {in} {out}"); fi
fi

for image in "${images[@]}"; do
    in=$work/$image.bmp
    args=()
    for entry in "${tools[@]}"; do
        name=${entry%%|*}
        cmd=${entry#*|}
        cmd=${cmd//\{in\}/$in}
        cmd=${cmd//\{out\}/$work/$image.$name.gif}
        args+=(-n "$name" "$cmd")
    done
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$image.json" \
        "${args[@]}" >"$work/$image.log" 2>&1 || { cat "$work/$image.log" >&2; exit 1; }
done

"$python" - "$work" "${images[@]}" <<'EOF'
import json, os, struct, sys

work, images = sys.argv[1], sys.argv[2:]
names = []
rows = []
for image in images:
    with open(os.path.join(work, image + ".bmp"), "rb") as f:
        head = f.read(26)
    width, height = struct.unpack("<ii", head[18:26])
    pixels = width * abs(height)
    results = json.load(open(os.path.join(work, image + ".json")))["results"]
    means = {r["command"]: r["mean"] for r in results}
    cpus = {r["command"]: r["user"] + r["system"] for r in results}
    for n in means:
        if n not in names:
            names.append(n)
    sizes = {}
    for n in means:
        path = os.path.join(work, "%s.%s.gif" % (image, n))
        sizes[n] = os.path.getsize(path) if os.path.exists(path) else 0
    rows.append((image, pixels, means, sizes, cpus))

print("\nWhole conversion BMP file -> GIF file, one process each (hyperfine mean)")
head = "%-8s %10s" % ("image", "Mpixels")
for n in names:
    head += " %11s" % (n + " ms")
for n in names:
    head += " %9s" % (n[:7] + " Mp/s")
peers = [p for p in ("pillow", "giflib") if p in names]
if "qtxogif" in names:
    for p in peers:
        head += " %9s" % ("x " + p)
print(head)
for image, pixels, means, sizes, cpus in rows:
    line = "%-8s %10.1f" % (image, pixels / 1e6)
    for n in names:
        line += " %11.1f" % (means[n] * 1e3) if n in means else " %11s" % "-"
    for n in names:
        line += " %9.1f" % (pixels / means[n] / 1e6) if n in means else " %9s" % "-"
    if "qtxogif" in means:
        for p in peers:
            line += " %8.2fx" % (means[p] / means["qtxogif"])
    print(line)

print("\nCPU time (user + system, hyperfine mean), and the peer's over ours")
head = "%-8s" % "image" + "".join(" %11s" % (n + " ms") for n in names)
if "qtxogif" in names:
    head += "".join(" %9s" % ("x " + p) for p in peers)
print(head)
for image, pixels, means, sizes, cpus in rows:
    line = "%-8s" % image + "".join(" %11.1f" % (cpus[n] * 1e3) for n in names)
    if "qtxogif" in cpus:
        line += "".join(" %8.2fx" % (cpus[p] / cpus["qtxogif"]) for p in peers)
    print(line)

print("\nGIF sizes in bytes")
print("%-8s" % "image" + "".join(" %11s" % n for n in names))
for image, pixels, means, sizes, cpus in rows:
    print("%-8s" % image + "".join(" %11d" % sizes.get(n, 0) for n in names))
EOF

# The same commands round by round (ALT=N rounds, 9 by default; ALT=0 leaves
# them out): hyperfine runs each command's runs in a row, and on a machine
# whose speed drifts within minutes the ratios of such runs drift with it.
alt=${ALT:-9}
if [ "$alt" != 0 ]; then
    entries=()
    for entry in "${tools[@]}"; do entries+=("${entry%%|*}=${entry#*|}"); done
    "$python" "$root/bench/alternate.py" "$alt" "$work" "${images[@]}" -- "${entries[@]}"
fi

[ "${REST:-1}" != 0 ] || exit 0

# Peak memory and time per pixel of one conversion BMP file -> GIF file,
# for every image and for bitmaps past 100 MB (LARGE=0 leaves those out):
# photo8_11000 (8-bit, 121 MB), photo4_15000 (4-bit, 112 MB) and
# noise8_11000 (8-bit, 121 MB, a GIF of 166 MB). Peak resident memory is the
# kernel's (GNU time's maximum resident set size); the time is the best of
# RUNS wall-clock runs.
if [ -x /usr/bin/time ]; then
    large=()
    if [ "${LARGE:-1}" != 0 ]; then
        large=(photo8_11000 photo4_15000 noise8_11000)
        for name in "${large[@]}"; do "$bin/qtxogif_benchtool" large "$work" "$name"; done
    fi
    echo
    echo "Peak resident memory (MB) and time per pixel (ns), BMP file -> GIF file, best of $runs"
    measure() { # measure COMMAND...: prints "seconds kilobytes", or "fail"
        local best= kb=
        for ((r = 0; r < runs; r++)); do
            local out status
            out=$(/usr/bin/time -f '%e %M %x' "$@" 2>&1 >/dev/null | tail -n 1)
            status=${out##* }
            out=${out% *}
            if [ "$status" != 0 ]; then echo fail; return; fi
            if [ -z "$best" ] || awk -v a="${out% *}" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=${out% *}; fi
            kb=${out#* }
        done
        echo "$best $kb"
    }
    printf '%-13s %8s %9s' image "BMP MB" Mpixels
    labels=()
    [ -x "$bin/qtxogif" ] && labels+=(qtxogif)
    labels+=(giflib pillow)
    for l in "${labels[@]}"; do printf ' %11s %11s' "$l MB" "$l ns/px"; done
    echo
    for image in "${images[@]}" "${large[@]}"; do
        in=$work/$image.bmp
        pixels=$("$python" -c 'import struct, sys; h = open(sys.argv[1], "rb").read(26); w, t = struct.unpack("<ii", h[18:26]); print(w * abs(t))' "$in")
        printf '%-13s %8.1f %9.1f' "$image" "$(stat -c %s "$in" | awk '{print $1 / 1e6}')" "$(echo "$pixels" | awk '{print $1 / 1e6}')"
        for l in "${labels[@]}"; do
            out=$work/$image.peak.gif
            case $l in
            qtxogif) m=$(measure "$bin/qtxogif" -q "$in" "$out") ;;
            giflib) m=$(measure "$bin/qtxogif_giflib_bmp2gif" "$in" "$out") ;;
            pillow) m=$(measure "$python" -c "$pillow_save" "$in" "$out") ;;
            esac
            if [ "$m" = fail ]; then
                printf ' %11s %11s' failed -
            else
                printf ' %11.1f %11.2f' "$(echo "$m" | awk '{print $2 / 1024}')" "$(echo "$m $pixels" | awk '{print $1 * 1e9 / $3}')"
            fi
            rm -f "$out"
        done
        echo
    done
    for name in "${large[@]}"; do rm -f "$work/$name.bmp"; done
fi

# Pillow's save alone, in process, for reference (no start-up, no BMP decode).
echo
echo "Pillow's save alone, in process (best of 3)"
"$python" - "$work" "${images[@]}" <<'EOF'
import io, os, sys, time
from PIL import Image

work, images = sys.argv[1], sys.argv[2:]
for image in images:
    im = Image.open(os.path.join(work, image + ".bmp"))
    im.load()
    best = None
    for _ in range(3):
        out = io.BytesIO()
        t = time.perf_counter()
        im.save(out, "GIF")
        t = time.perf_counter() - t
        best = t if best is None or t < best else best
    pixels = im.size[0] * im.size[1]
    print("%-8s %8.1f ms %8.1f Mpixel/s" % (image, best * 1e3, pixels / best / 1e6))
EOF

# The command's -j on a batch of 32 images against -j 1.
echo
"$root/bench/jobs.sh"

# The encoder's pipeline against one thread and giflib: all cores idle,
# every core busy, a mixed batch of 40; wall and CPU time (bench/pipeline.sh).
echo
"$root/bench/pipeline.sh"
