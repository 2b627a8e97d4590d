#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan+UBSan, libFuzzer) into build-fuzz/ and
# runs each of them for SECONDS, all at once. Fails when any target reports a
# finding (a crash, a sanitizer report, a leak, a failed check, a hang or an
# input that takes too much memory); the input is kept in build-fuzz/findings/.
#   fuzz/run.sh SECONDS
# CORPUS (default tests/data) holds the BMP Suite as CORPUS/bmpsuite.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$PWD
build=$root/build-fuzz
corpus=${CORPUS:-$root/tests/data}

fuzz/deps.sh
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null

mkdir -p "$build/seeds/bitmaps" "$build/seeds/scripts" "$build/seeds/rle" "$build/findings" "$build/logs"
"$build/bin/make_seeds" "$build/seeds/bitmaps" "$build/seeds/scripts" "$build/seeds/rle"
bitmap_seeds=("$build/seeds/bitmaps")
if [ -d "$corpus/bmpsuite" ]; then
  bitmap_seeds+=("$corpus/bmpsuite")
else
  echo "fuzz: $corpus/bmpsuite not found; seeding with the generated bitmaps only" >&2
fi

run_target() {
  local target=$1; shift
  mkdir -p "$build/corpus/$target"
  # New inputs go to the first folder: the target's own, never a seed folder.
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$build/corpus/$target" "$@" >"$build/logs/$target.log" 2>&1
}

echo "fuzz: running each target for $seconds s (logs in build-fuzz/logs/)"
run_target fuzz_convert_memory -dict="$root/fuzz/bmp.dict" "${bitmap_seeds[@]}" & p1=$!
run_target fuzz_convert_file -dict="$root/fuzz/bmp.dict" "${bitmap_seeds[@]}" & p2=$!
run_target fuzz_stream -max_len=4096 "$build/seeds/scripts" & p3=$!
run_target fuzz_rle -dict="$root/fuzz/rle.dict" "$build/seeds/rle" & p4=$!

status=0
for entry in "fuzz_convert_memory $p1" "fuzz_convert_file $p2" "fuzz_stream $p3" "fuzz_rle $p4"; do
  set -- $entry
  if wait "$2"; then result=ok; else result=FAILED; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$1.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/logs/$1.log")
  printf 'fuzz: %-20s %-6s %10s runs %6s/s\n' "$1" "$result" "${runs:-?}" "${rate:-?}"
  if [ "$result" = FAILED ]; then
    grep -E "ERROR|check failed|runtime error|SUMMARY|Test unit written" "$build/logs/$1.log" | head -20 >&2 || true
  fi
done
exit $status
