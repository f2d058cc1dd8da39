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
# shellcheck source=bench/bench-data.sh
source "$root/bench/bench-data.sh"
make_bench_data "$level"

# --- timing ---------------------------------------------------------------------------
results="$work/results.txt"
: >"$results"
# bench NAME OURS PREPARE PEER_NAME PEER_COMMAND [PEER_NAME PEER_COMMAND ...]
bench() {
  local name=$1 ours=$2 prepare=$3
  shift 3
  local args=(--runs "$runs" --warmup 1 --export-json "$work/$name.json" --command-name ours "$ours")
  while [ $# -gt 0 ]; do
    args+=(--command-name "$1" "$2")
    shift 2
  done
  if [ -n "$prepare" ]; then args=(--prepare "$prepare" "${args[@]}"); fi
  hyperfine -N --style none "${args[@]}" >/dev/null 2>&1 || hyperfine --style none "${args[@]}" >/dev/null
  python3 - "$work/$name.json" "$name" >>"$results" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))['results']
cpu = lambda r: r['user'] + r['system']
ours = next(r for r in data if r['command'] == 'ours')
peers = [r for r in data if r['command'] != 'ours']
fastest = min(peers, key=lambda r: r['mean'])
line = f"{sys.argv[2]:<14} ours {ours['mean']*1000:8.1f} ms"
for r in peers:
    line += f" | {r['command']} {r['mean']*1000:8.1f} ms ({ours['mean'] / r['mean']:.2f})"
# On a shared machine the processor time (user + system) is steadier than the wall clock.
line += f" | vs fastest: wall {ours['mean'] / fastest['mean']:.2f}, cpu {cpu(ours) / cpu(fastest):.2f}"
print(line)
PY
  tail -1 "$results"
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
