#!/usr/bin/env bash
# Times dvzip (list, test, extract-all, add-folder) on the data of bench/engines.sh (the
# small and large sets, and the sets at scale: 100,000 tiny entries, 550 MiB of text, a tree
# to add) against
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
mkdir -p "$work"
cd "$work"

# --- reproducible data -----------------------------------------------------------------
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
make_bench_data "$level"
make_scale_data "$level"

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
  p7 "7z l $set.zip"
  bench "$set-list" "$dvzip list $set.zip" "" engines "$driver list $set.zip" unzip "unzip -l $set.zip" "${peers7[@]}"
  p7 "7z t $set.zip"
  bench "$set-test" "$dvzip test --quiet $set.zip" "" engines "$driver test $set.zip" \
    unzip "unzip -tq $set.zip" "${peers7[@]}"
  p7 "7z x -y -oout-7z $set.zip"
  bench "$set-extract-all" "$dvzip extract-all $set.zip out-dvzip" "rm -rf out-dvzip out-ours out-unzip out-7z" \
    engines "$driver extract $set.zip out-ours" unzip "unzip -qo $set.zip -d out-unzip" "${peers7[@]}"
  p7 "sh -c 'cd $set && 7z a -tzip -mx=$level ../add-7z.zip . >/dev/null'"
  bench "$set-add-folder" "$dvzip add-folder --quiet --level $level add-dvzip.zip $set" \
    "rm -f add-dvzip.zip add-ours.zip add-zip.zip add-7z.zip" \
    engines "$driver add-folder $set add-ours.zip $level" \
    zip "sh -c 'cd $set && zip -q -r -$level ../add-zip.zip .'" "${peers7[@]}"
done
scale_runs="${SCALE_RUNS:-3}"
bench_scale() {
  local name=$1
  shift
  compare_commands "$results" "$work/dvzip-$name.json" "$name" dvzip "$scale_runs" "$@"
}
p7 "7z l many.zip"
bench_scale many-list "$dvzip list many.zip" "" unzip "unzip -Z1 many.zip" "${peers7[@]}"
p7 "7z t many.zip"
bench_scale many-test "$dvzip test --quiet many.zip" "" unzip "unzip -tq many.zip" "${peers7[@]}"
p7 "7z x -y -oout-7z many.zip"
bench_scale many-extract-all "$dvzip extract-all many.zip out-dvzip" "rm -rf out-dvzip out-unzip out-7z" \
  unzip "unzip -qo many.zip -d out-unzip" "${peers7[@]}"
p7 "7z t text.zip"
bench_scale text-test "$dvzip test --quiet text.zip" "" unzip "unzip -tq text.zip" "${peers7[@]}"
p7 "7z x -y -oout-7z text.zip"
bench_scale text-extract-all "$dvzip extract-all text.zip out-dvzip" "rm -rf out-dvzip out-unzip out-7z" \
  unzip "unzip -qo text.zip -d out-unzip" "${peers7[@]}"
p7 "sh -c 'cd tree && 7z a -tzip -mx=$level ../add-7z.zip . >/dev/null'"
bench_scale tree-add-folder "$dvzip add-folder --quiet --level $level add-dvzip.zip tree" \
  "rm -f add-dvzip.zip add-zip.zip add-7z.zip" zip "sh -c 'cd tree && zip -q -r -$level ../add-zip.zip .'" "${peers7[@]}"
peak_memory "$results" many-list "$dvzip list many.zip" "unzip -Z1 many.zip"
peak_memory "$results" many-test "$dvzip test --quiet many.zip" "unzip -tq many.zip"
rm -rf out-dvzip out-ours out-unzip out-7z add-dvzip.zip add-ours.zip add-zip.zip add-7z.zip
echo "results in $results"
