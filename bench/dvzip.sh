#!/usr/bin/env bash
# Times dvzip (list, test, extract-all, add-folder) on the data of bench/engines.sh against
# the same peers (unzip, zip, 7z) and against dv_engine_bench, which calls the engines
# directly on one thread: the ratio to it is the cost of the archive layer (worker thread,
# wait, records, events). Prints each command's mean and the ratios (below 1.0: dvzip is
# faster).
# Usage: bench/dvzip.sh [BUILD_DIR]   (default build; the data goes to BUILD_DIR/bench-engines)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
dvzip="$build/bin/dvzip"
driver="$build/bin/dv_engine_bench"
work="$build/bench-engines"
level="${LEVEL:-6}"
runs="${RUNS:-5}"
for tool in "$dvzip" "$driver"; do
  [ -x "$tool" ] || { echo "dvzip.sh: build $(basename "$tool") first ($tool)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "dvzip.sh: hyperfine missing" >&2; exit 1; }
have7z=0
command -v 7z >/dev/null && have7z=1
mkdir -p "$work"
cd "$work"

# --- reproducible data -----------------------------------------------------------------
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
make_bench_data "$level"

# --- timing ---------------------------------------------------------------------------
results="$work/dvzip-results.txt"
: >"$results"
# bench NAME OURS PREPARE PEER_NAME PEER_COMMAND [PEER_NAME PEER_COMMAND ...]
bench() {
  local name=$1
  shift
  compare_commands "$results" "$work/dvzip-$name.json" "$name" dvzip "$runs" "$@"
}

for set in small large; do
  peers7=()
  [ $have7z = 1 ] && peers7=(7z "7z l $set.zip")
  bench "$set-list" "$dvzip list $set.zip" "" engines "$driver list $set.zip" unzip "unzip -l $set.zip" "${peers7[@]}"
  [ $have7z = 1 ] && peers7=(7z "7z t $set.zip")
  bench "$set-test" "$dvzip test --quiet $set.zip" "" engines "$driver test $set.zip" \
    unzip "unzip -tq $set.zip" "${peers7[@]}"
  [ $have7z = 1 ] && peers7=(7z "7z x -y -oout-7z $set.zip")
  bench "$set-extract-all" "$dvzip extract-all $set.zip out-dvzip" "rm -rf out-dvzip out-ours out-unzip out-7z" \
    engines "$driver extract $set.zip out-ours" unzip "unzip -qo $set.zip -d out-unzip" "${peers7[@]}"
  [ $have7z = 1 ] && peers7=(7z "sh -c 'cd $set && 7z a -tzip -mx=$level ../add-7z.zip . >/dev/null'")
  bench "$set-add-folder" "$dvzip add-folder --quiet --level $level add-dvzip.zip $set" \
    "rm -f add-dvzip.zip add-ours.zip add-zip.zip add-7z.zip" \
    engines "$driver add-folder $set add-ours.zip $level" \
    zip "sh -c 'cd $set && zip -q -r -$level ../add-zip.zip .'" "${peers7[@]}"
done
rm -rf out-dvzip out-ours out-unzip out-7z add-dvzip.zip add-ours.zip add-zip.zip add-7z.zip
echo "results in $results"
