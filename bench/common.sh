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

# The data at the scale users keep: `many.zip`, 100,000 tiny stored entries (which takes
# the zip64 end record); `text/`, about 550 MiB of word-like text in 540 files, and
# `text.zip`, made from it by zip at LEVEL; `tree/`, 161 MiB of text in 16 folders to add.
# The same bytes on every run; made in a minute or two.
make_scale_data() {
  local level=$1
  if [ ! -f many.zip ] || [ ! -d text ] || [ ! -d tree ]; then
    echo "making the data at scale in $PWD" >&2
    rm -rf many.zip text tree
    python3 - <<'PY'
import os, random, zipfile
rng = random.Random(2025)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(5000)]
# One long text of random lines; files are pieces of it taken at random line starts, so
# each compresses like text without generating 700 MiB word by word.
lines = [' '.join(rng.choices(words, k=rng.randint(4, 14))) + '\n' for _ in range(200000)]
base = ''.join(lines).encode()
starts = [0]
for line in lines[:-1]:
    starts.append(starts[-1] + len(line))
def piece_text(size):
    out, n = [], 0
    while n < size:
        at = starts[rng.randrange(len(starts) - 2000)]
        take = min(size - n, rng.randint(16 << 10, 128 << 10))
        out.append(base[at:at + take])
        n += take
    return b''.join(out)
def tree(root, files, folders, mean):
    for i in range(files):
        folder = f'{root}/d{i % folders:02d}'
        os.makedirs(folder, exist_ok=True)
        with open(f'{folder}/f{i:04d}.txt', 'wb') as f:
            f.write(piece_text(rng.randint(mean // 2, mean * 3 // 2)))
tree('text', 540, 20, 1058 << 10)
tree('tree', 320, 16, 515 << 10)
stamp = (2024, 1, 2, 3, 4, 4)
with zipfile.ZipFile('many.zip.part', 'w', zipfile.ZIP_STORED) as z:
    for i in range(100000):
        info = zipfile.ZipInfo(f'd{i % 100:02d}/f{i:06d}.txt', stamp)
        z.writestr(info, ' '.join(rng.choices(words, k=rng.randint(1, 8))) + '\n')
os.rename('many.zip.part', 'many.zip')
PY
    find text tree -exec touch -d '2024-01-02 03:04:05' {} +
  fi
  [ -f text.zip ] || (cd text && zip -q -r -"$level" ../text.zip.part . && mv ../text.zip.part ../text.zip)
}

# peak_memory RESULTS NAME OURS PEER: the peak memory (max RSS) of both commands, once each.
peak_memory() {
  local results=$1 name=$2 ours=$3 peer=$4 a b
  a=$(/usr/bin/time -f %M sh -c "$ours >/dev/null 2>&1" 2>&1 | tail -1)
  b=$(/usr/bin/time -f %M sh -c "$peer >/dev/null 2>&1" 2>&1 | tail -1)
  awk -v n="$name" -v a="$a" -v b="$b" -v p="$peer" \
    'BEGIN { printf "%-18s peak memory: ours %.1f MiB | %s %.1f MiB\n", n, a / 1024, p, b / 1024 }' | tee -a "$results"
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

# The 7z peer of a row, when 7z is installed: sets peers7 to (7z COMMAND) or to nothing.
have7z=0
command -v 7z >/dev/null && have7z=1
p7() { [ $have7z = 1 ] && peers7=(7z "$1") || peers7=(); }
