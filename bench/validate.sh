#!/usr/bin/env bash
# Times `dvcheck validate` at the default strictness over a folder of 100 plug-ins: copies of
# the validator's conforming test plug-in, each a library of its own to the host. The goal
# is under 30 s for the 100; prints the mean per run and per plug-in.
# Usage: bench/validate.sh [BUILD_DIR] [PLUGINS]   (default build, 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count="${2:-100}"
runs="${RUNS:-3}"
dvcheck="$build/bin/dvcheck"
plugin="$build/testplugins-validate/conforming.so"
for needed in "$dvcheck" "$plugin"; do
  [ -e "$needed" ] || { echo "validate.sh: build it first ($needed)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "validate.sh: hyperfine missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq -w 1 "$count"); do cp "$plugin" "$work/plugin$i.so"; done
cd "$work"
hyperfine --runs "$runs" --export-json "$work/times.json" --command-name "validate $count plug-ins" \
  "$dvcheck validate --seed 1 >/dev/null"
python3 - "$work/times.json" "$count" <<'PY'
import json, sys
mean = json.load(open(sys.argv[1]))["results"][0]["mean"]
count = int(sys.argv[2])
print("mean %.2f s for %d plug-ins, %.1f ms per plug-in (goal: under 30 s for 100)" % (mean, count, mean * 1000 / count))
PY
