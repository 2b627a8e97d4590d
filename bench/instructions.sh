#!/usr/bin/env bash
# Instructions per pixel, a figure that does not depend on the machine's load:
# each run converts one benchmark image once under callgrind, counting only
# the conversion itself (image generation is left out).
#
# usage: bench/instructions.sh [IMAGE...]   (default: every benchmark image)
#        MODES="encoder file" bench/instructions.sh photo8
# modes (default: encoder file giflib; all of them take about a quarter of
# an hour):
#   encoder      our encoder alone on indices in memory, callbacks inlined
#   encoder_ptr  the same through run-time callback pointers
#   stream_bytes our encoder into our file stream, a byte per sink call
#   stream_256   benchmark only: the same, 256 bytes per StreamWrite
#   file         whole conversion, BMP file to GIF file
#   memory       whole conversion, memory to memory
#   giflib       giflib's encoder on the same indices
#   alt_table    benchmark only: the same bytes from a table of our choosing
# KEEP=DIR keeps the callgrind profiles there (IMAGE.MODE.callgrind) for
# callgrind_annotate.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$root/build/bin/qtxogif_benchtool
read -r -a modes <<<"${MODES:-encoder file giflib}"
images=("$@")
[ ${#images[@]} -gt 0 ] || images=(photo8 flat8 noise8 photo4 bits1)

if [ ! -x "$tool" ]; then
    echo "instructions.sh: $tool is missing; run 'make bench-build' first" >&2
    exit 1
fi
if ! command -v valgrind >/dev/null; then
    echo "instructions.sh: valgrind is not installed (apt-get install valgrind)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/qtxogif_instr.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf '%-8s' image
for mode in "${modes[@]}"; do printf ' %12s' "$mode"; done
printf '   (instructions per pixel)\n'
for image in "${images[@]}"; do
    printf '%-8s' "$image"
    for mode in "${modes[@]}"; do
        out=$work/$image.$mode.callgrind
        if ! result=$(valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
                          "$tool" count "$mode" "$image" 2>"$work/valgrind.log"); then
            printf ' %12s' "n/a"
            continue
        fi
        pixels=${result%% *}
        if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$out" "$KEEP/"; fi
        total=$(awk '/^summary:/ {print $2}' "$out")
        awk -v t="$total" -v p="$pixels" 'BEGIN {printf " %12.1f", t / p}'
    done
    printf '\n'
done
