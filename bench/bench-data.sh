# Shared by the engine and dvzip benchmarks: the reproducible data (the same bytes on every
# run) and the two archives made from it. Call make_bench_data in the work folder.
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
