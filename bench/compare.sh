#!/usr/bin/env bash
# Process-level comparison on the benchmark images: the qtxogif command
# against giflib (a small converter built beside the benchmark), Pillow and
# ImageMagick, each turning the same BMP file into a GIF file. Prints the
# mean wall time per conversion (hyperfine), Mpixel/s, and the ratios to
# Pillow and giflib; then the peak memory of converting the 8-bit 4096x4096
# image, and Pillow's in-process save alone for reference.
# Last, bench/jobs.sh: the command's -j against -j 1 on a batch of 32 images.
#
# usage: bench/compare.sh [IMAGE...]     (default: every benchmark image)
# needs: a default build (make build), hyperfine, /usr/bin/python3 with PIL,
#        ImageMagick's convert (optional), GNU time (/usr/bin/time, optional)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
python=/usr/bin/python3
magick=/usr/bin/convert
runs=${RUNS:-5}

for tool in "$bin/qtxogif_benchtool" "$bin/qtxogif_giflib_bmp2gif"; do
    if [ ! -x "$tool" ]; then
        echo "compare.sh: $tool is missing; run 'make build' first (needs libbenchmark-dev and libgif-dev)" >&2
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

pillow_save='import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])'

# name|command template ({in} and {out} are replaced)
tools=()
if [ -x "$bin/qtxogif" ]; then tools+=("qtxogif|$bin/qtxogif {in} {out}"); fi
tools+=("giflib|$bin/qtxogif_giflib_bmp2gif {in} {out}")
tools+=("pillow|$python -c '$pillow_save' {in} {out}")
if [ -x "$magick" ]; then tools+=("convert|$magick {in} {out}"); fi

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
    for n in means:
        if n not in names:
            names.append(n)
    sizes = {}
    for n in means:
        path = os.path.join(work, "%s.%s.gif" % (image, n))
        sizes[n] = os.path.getsize(path) if os.path.exists(path) else 0
    rows.append((image, pixels, means, sizes))

print("\nWhole conversion BMP file -> GIF file, one process each (hyperfine mean)")
head = "%-8s %10s" % ("image", "Mpixels")
for n in names:
    head += " %11s" % (n + " ms")
for n in names:
    head += " %9s" % (n[:7] + " Mp/s")
if "qtxogif" in names:
    head += " %9s %9s" % ("x pillow", "x giflib")
print(head)
for image, pixels, means, sizes in rows:
    line = "%-8s %10.1f" % (image, pixels / 1e6)
    for n in names:
        line += " %11.1f" % (means[n] * 1e3) if n in means else " %11s" % "-"
    for n in names:
        line += " %9.1f" % (pixels / means[n] / 1e6) if n in means else " %9s" % "-"
    if "qtxogif" in means:
        line += " %8.2fx %8.2fx" % (means["pillow"] / means["qtxogif"], means["giflib"] / means["qtxogif"])
    print(line)

print("\nGIF sizes in bytes")
print("%-8s" % "image" + "".join(" %11s" % n for n in names))
for image, pixels, means, sizes in rows:
    print("%-8s" % image + "".join(" %11d" % sizes.get(n, 0) for n in names))
EOF

# Peak memory of one conversion of the 8-bit 4096x4096 image.
if [ -x /usr/bin/time ]; then
    in=$work/photo8.bmp
    [ -f "$in" ] || "$bin/qtxogif_benchtool" images "$work"
    echo
    echo "Peak memory, photo8 (4096x4096, 8-bit) BMP file -> GIF file (maximum resident set size)"
    peak() {
        local label=$1
        shift
        local kb
        kb=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
        printf '%-10s %8.1f MB\n' "$label" "$(echo "$kb" | awk '{print $1 / 1024}')"
    }
    if [ -x "$bin/qtxogif" ]; then peak qtxogif "$bin/qtxogif" "$in" "$work/peak.qtx.gif"; fi
    peak giflib "$bin/qtxogif_giflib_bmp2gif" "$in" "$work/peak.giflib.gif"
    peak pillow "$python" -c "$pillow_save" "$in" "$work/peak.pillow.gif"
    if [ -x "$magick" ]; then peak convert "$magick" "$in" "$work/peak.convert.gif"; fi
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
