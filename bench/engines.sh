#!/usr/bin/env bash
# Times our engines (through dv_engine_bench) against unzip, zip and 7z on reproducible
# archives: many small entries, and a few large compressible ones. Operations: list
# (unzip -l, 7z l), test (unzip -t, 7z t), extract all (unzip -o -d, 7z x), add a folder
# (zip -r at the same level, 7z a -tzip). Prints each peer's mean and our ratio to it
# (below 1.0: we are faster), by the wall clock and by processor time (user + system).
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
have7z=0
command -v 7z >/dev/null && have7z=1
mkdir -p "$work"
cd "$work"

# --- reproducible data -----------------------------------------------------------------
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
make_bench_data "$level"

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
  [ $have7z = 1 ] && peers7=(7z "7z l $set.zip")
  bench "$set-list" "$driver list $set.zip" "" unzip "unzip -l $set.zip" "${peers7[@]}"
  [ $have7z = 1 ] && peers7=(7z "7z t $set.zip")
  bench "$set-test" "$driver test $set.zip" "" unzip "unzip -tq $set.zip" "${peers7[@]}"
  [ $have7z = 1 ] && peers7=(7z "7z x -y -oout-7z $set.zip")
  bench "$set-extract" "$driver extract $set.zip out-ours" "rm -rf out-ours out-unzip out-7z" \
    unzip "unzip -qo $set.zip -d out-unzip" "${peers7[@]}"
  [ $have7z = 1 ] && peers7=(7z "sh -c 'cd $set && 7z a -tzip -mx=$level ../add-7z.zip . >/dev/null'")
  bench "$set-add" "$driver add-folder $set add-ours.zip $level" "rm -f add-ours.zip add-zip.zip add-7z.zip" \
    zip "sh -c 'cd $set && zip -q -r -$level ../add-zip.zip .'" "${peers7[@]}"
done
echo "results in $results"
