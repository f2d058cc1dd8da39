#!/usr/bin/env bash
# Times our engines (through dv_engine_bench) against unzip, zip and 7z on reproducible
# archives: many small entries, and a few large compressible ones; and at the scale users
# keep: 100,000 tiny entries, 550 MiB of text in 540 files, a 161 MiB tree to add.
# Operations: list (unzip -l or -Z1, 7z l), test (unzip -tq, 7z t), extract all (unzip -o -d,
# 7z x), add a folder (zip -r at the same level, 7z a -tzip). Prints each peer's mean and our
# ratio to it (below 1.0: we are faster), by the wall clock and by processor time (user +
# system); then the peak memory of listing and testing 100,000 entries, and the size of
# the tree's archive against zip's at every level.
# Usage: bench/engines.sh [BUILD_DIR]   (default build; the data goes to BUILD_DIR/bench-engines)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
driver="$build/bin/dv_engine_bench"
work="$build/bench-engines"
level="${LEVEL:-6}"
runs="${RUNS:-5}"
[ -x "$driver" ] || { echo "engines.sh: build dv_engine_bench first ($driver)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "engines.sh: hyperfine missing" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

# --- reproducible data -----------------------------------------------------------------
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
make_bench_data "$level"
make_scale_data "$level"

# --- timing ---------------------------------------------------------------------------
results="$work/results.txt"
: >"$results"
# bench NAME OURS PREPARE PEER_NAME PEER_COMMAND [PEER_NAME PEER_COMMAND ...]
bench() {
  local name=$1
  shift
  compare_commands "$results" "$work/$name.json" "$name" ours "$runs" "$@"
}

for set in small large; do
  peers7=()
  p7 "7z l $set.zip"
  bench "$set-list" "$driver list $set.zip" "" unzip "unzip -l $set.zip" "${peers7[@]}"
  p7 "7z t $set.zip"
  bench "$set-test" "$driver test $set.zip" "" unzip "unzip -tq $set.zip" "${peers7[@]}"
  p7 "7z x -y -oout-7z $set.zip"
  bench "$set-extract" "$driver extract $set.zip out-ours" "rm -rf out-ours out-unzip out-7z" \
    unzip "unzip -qo $set.zip -d out-unzip" "${peers7[@]}"
  p7 "sh -c 'cd $set && 7z a -tzip -mx=$level ../add-7z.zip . >/dev/null'"
  bench "$set-add" "$driver add-folder $set add-ours.zip $level" "rm -f add-ours.zip add-zip.zip add-7z.zip" \
    zip "sh -c 'cd $set && zip -q -r -$level ../add-zip.zip .'" "${peers7[@]}"
done
scale_runs="${SCALE_RUNS:-3}"
bench_scale() {
  local name=$1
  shift
  compare_commands "$results" "$work/$name.json" "$name" ours "$scale_runs" "$@"
}
p7 "7z l many.zip"
bench_scale many-list "$driver list many.zip" "" unzip "unzip -Z1 many.zip" "${peers7[@]}"
p7 "7z t many.zip"
bench_scale many-test "$driver test many.zip" "" unzip "unzip -tq many.zip" "${peers7[@]}"
p7 "7z x -y -oout-7z many.zip"
bench_scale many-extract "$driver extract many.zip out-ours" "rm -rf out-ours out-unzip out-7z" \
  unzip "unzip -qo many.zip -d out-unzip" "${peers7[@]}"
p7 "7z t text.zip"
bench_scale text-test "$driver test text.zip" "" unzip "unzip -tq text.zip" "${peers7[@]}"
p7 "7z x -y -oout-7z text.zip"
bench_scale text-extract "$driver extract text.zip out-ours" "rm -rf out-ours out-unzip out-7z" \
  unzip "unzip -qo text.zip -d out-unzip" "${peers7[@]}"
p7 "sh -c 'cd tree && 7z a -tzip -mx=$level ../add-7z.zip . >/dev/null'"
bench_scale tree-add "$driver add-folder tree add-ours.zip $level" "rm -f add-ours.zip add-zip.zip add-7z.zip" \
  zip "sh -c 'cd tree && zip -q -r -$level ../add-zip.zip .'" "${peers7[@]}"
rm -rf out-ours out-unzip out-7z add-ours.zip add-zip.zip add-7z.zip

peak_memory "$results" many-list "$driver list many.zip" "unzip -Z1 many.zip"
peak_memory "$results" many-test "$driver test many.zip" "unzip -tq many.zip"
if [ "${SIZES:-1}" = 1 ]; then
  for l in 1 2 3 4 5 6 7 8 9; do
    rm -f size-ours.zip size-zip.zip
    "$driver" add-folder tree size-ours.zip "$l"
    (cd tree && zip -q -r -"$l" ../size-zip.zip .)
    python3 -c 'import os, sys; a, b = (os.path.getsize(f) for f in sys.argv[2:]); print(f"tree-size level {sys.argv[1]}   ours {a} bytes | zip {b} bytes ({a / b:.3f})")' \
      "$l" size-ours.zip size-zip.zip | tee -a "$results"
  done
  rm -f size-ours.zip size-zip.zip
fi
echo "results in $results"
