# Shared by the engine and dvzip benchmarks: the reproducible data (the same bytes on every
# run), the two archives made from it, and the timing of one command against its peers.
# Call both in the work folder.
make_bench_data() {
  local level=$1
  if [ ! -d small ] || [ ! -d large ]; then
    echo "making the data in $PWD" >&2
    rm -rf small large
    python3 - <<'PY'
import os, random
rng = random.Random(2024)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(3000)]
def text(size):
    out, n = [], 0
    while n < size:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\n'
        out.append(line)
        n += len(line)
    return ''.join(out)[:size].encode()
for i in range(4000):  # many small entries in 40 folders
    folder = f'small/d{i % 40:02d}'
    os.makedirs(folder, exist_ok=True)
    with open(f'{folder}/f{i:05d}.txt', 'wb') as f:
        f.write(text(rng.randint(200, 6000)))
os.makedirs('large', exist_ok=True)
for i in range(3):  # a few large compressible ones
    with open(f'large/log{i}.txt', 'wb') as f:
        f.write(text(24 * 1024 * 1024))
PY
    find small large -exec touch -d '2024-01-02 03:04:05' {} +
  fi
  for set in small large; do
    [ -f "$set.zip" ] || (cd "$set" && zip -q -r -"$level" "../$set.zip" .)
  done
}

# compare_commands RESULTS JSON NAME LABEL RUNS OURS PREPARE [PEER_NAME PEER_COMMAND ...]
# Times OURS and each peer under hyperfine, appends one line to RESULTS (each mean and our
# ratio to it, below 1.0: we are faster) and prints it.
compare_commands() {
  local results=$1 json=$2 name=$3 label=$4 runs=$5 ours=$6 prepare=$7
  shift 7
  local args=(--runs "$runs" --warmup 1 --export-json "$json" --command-name "$label" "$ours")
  while [ $# -gt 0 ]; do
    args+=(--command-name "$1" "$2")
    shift 2
  done
  if [ -n "$prepare" ]; then args=(--prepare "$prepare" "${args[@]}"); fi
  hyperfine -N --style none "${args[@]}" >/dev/null 2>&1 || hyperfine --style none "${args[@]}" >/dev/null
  python3 - "$json" "$name" "$label" >>"$results" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))['results']
name, label = sys.argv[2], sys.argv[3]
cpu = lambda r: r['user'] + r['system']
ours = next(r for r in data if r['command'] == label)
peers = [r for r in data if r['command'] != label]
fastest = min(peers, key=lambda r: r['mean'])
line = f"{name:<18} {label} {ours['mean']*1000:9.1f} ms"
for r in peers:
    line += f" | {r['command']} {r['mean']*1000:9.1f} ms ({ours['mean'] / r['mean']:.2f})"
# On a shared machine the processor time (user + system) is steadier than the wall clock.
line += f" | vs fastest: wall {ours['mean'] / fastest['mean']:.2f}, cpu {cpu(ours) / cpu(fastest):.2f}"
print(line)
PY
  tail -1 "$results"
}
