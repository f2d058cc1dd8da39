#!/usr/bin/env bash
# Times `dvzip rename` on a 1 GiB archive of 1,000 entries and on an archive of 60,000
# small entries: a same-length rename (patched in place) and a longer name (the archive
# is streamed into a new file), against copying the archive once (cp, and cp followed by
# a flush to disk, which the rewrite also does), `7z rn`, and a rewrite with Python's
# zipfile. On an archive of 100,000 small entries (with a zip64 end record) both ways
# against the faster of `7z rn` and Info-ZIP's `zipnote -w`. Prints the median of a few
# runs, the ratios and the peak memory (max RSS).
# Usage: bench/rename.sh [BUILD_DIR]   (default build; the archives go to BUILD_DIR/bench-rename)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
dvzip="$build/bin/dvzip"
work="$build/bench-rename"
runs="${RUNS:-3}"
archives="${ARCHIVES:-big small mib many}" # which of the archives to time
[ -x "$dvzip" ] || { echo "rename.sh: build dvzip first ($dvzip)" >&2; exit 1; }
command -v 7z >/dev/null || { echo "rename.sh: 7z missing (p7zip-full)" >&2; exit 1; }
command -v zipnote >/dev/null || { echo "rename.sh: zipnote missing (zip)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "rename.sh: /usr/bin/time missing (package time)" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

# --- the archives -----------------------------------------------------------------------
make_archive() { # NAME ENTRIES SIZE_OF_EACH COMPRESS
  [ -f "$1" ] && return
  echo "making $1 ($2 entries of $3 bytes)" >&2
  python3 - "$@" <<'PY'
import os, sys, zipfile
name, count, size, compress = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
method = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
block = os.urandom(size) if not compress else None
with zipfile.ZipFile(name + ".part", "w", method) as z:
    for i in range(count):
        data = os.urandom(size) if not compress else (b"line %d of a small text entry\n" % i) * (size // 32 + 1)
        z.writestr("dir%03d/entry%05d.bin" % (i % 500, i), data)
os.replace(name + ".part", name)
PY
}
case " $archives " in *" big "*) make_archive big.zip 1000 $((1024 * 1024)) 0 ;; esac
make_archive mib.zip 1000 1024 0
case " $archives " in *" small "*) make_archive small.zip 60000 200 1 ;; esac
# More than 65,535 entries: zipfile writes a zip64 end record.
case " $archives " in *" many "*) make_archive many.zip 100000 100 1 ;; esac

cat > py_rename.py <<'PY'
import os, sys, zipfile
src, old, new = sys.argv[1:4]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(src + ".new", "w") as zout:
    zout.comment = zin.comment
    for info in zin.infolist():
        data = zin.read(info)
        if info.filename == old:
            info.filename = new
        zout.writestr(info, data)
os.replace(src + ".new", src)
PY

# --- timing -----------------------------------------------------------------------------
# measure ARCHIVE COMMAND...: runs the command RUNS times on a fresh copy of ARCHIVE
# (the copy is not timed) and prints "median_seconds max_rss_kib".
measure() {
  local archive=$1; shift
  local times=() rss=0
  for _ in $(seq "$runs"); do
    cp "$archive" work.zip
    rm -f copy.zip
    sync work.zip
    local start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o time.out "$@" >/dev/null 2>time.err || { cat time.err >&2; exit 1; }
    local stop=$EPOCHREALTIME
    read -r m < <(tail -1 time.out)
    times+=("$(python3 -c "import sys; print('%.4f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$stop")")
    [ "$m" -gt "$rss" ] && rss=$m
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p")" "$rss"
}

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print('%.2f' % (a / b) if b > 0 else 'n/a')" "$1" "$2"; }

declare -A T M
bench() { # KEY ARCHIVE COMMAND...
  local key=$1; shift
  local t m
  read -r t m < <(measure "$@")
  T["$key"]=$t
  M["$key"]=$m
  printf '  %-28s %9.4f s  %8d KiB peak\n' "$key" "$t" "$m"
}

for a in $archives; do
  old="dir001/entry00001.bin"
  echo "$a.zip ($(du -h $a.zip | cut -f1), $(python3 -c "import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))" $a.zip) entries)"
  bench "$a cp" $a.zip cp work.zip copy.zip
  bench "$a cp+flush" $a.zip sh -c 'cp work.zip copy.zip && sync copy.zip'
  bench "$a dvzip same-length" $a.zip "$dvzip" rename work.zip "$old" "dir001/ENTRY00001.bin"
  [ "$a" = mib ] && continue
  if [ "$a" = many ]; then
    bench "$a 7z rn same-length" $a.zip 7z rn work.zip "$old" "dir001/ENTRY00001.bin"
    bench "$a zipnote same-length" $a.zip sh -c "printf '@ %s\n@=%s\n' '$old' dir001/ENTRY00001.bin | zipnote -w work.zip"
    bench "$a zipnote longer" $a.zip sh -c "printf '@ %s\n@=%s\n' '$old' dir001/a-longer-name-00001.bin | zipnote -w work.zip"
  fi
  bench "$a dvzip longer" $a.zip "$dvzip" rename work.zip "$old" "dir001/a-longer-name-00001.bin"
  bench "$a dvzip folder longer" $a.zip "$dvzip" rename work.zip "dir001/" "directory001/"
  bench "$a 7z rn longer" $a.zip 7z rn work.zip "$old" "dir001/a-longer-name-00001.bin"
  bench "$a python longer" $a.zip python3 py_rename.py work.zip "$old" "dir001/a-longer-name-00001.bin"
done

echo
echo "ratios (lower is better for dvzip):"
[ -n "${T[big dvzip same-length]:-}" ] && [ -n "${T[mib dvzip same-length]:-}" ] &&
  echo "  in place, 1 GiB / 1 MiB archive (1,000 entries each): $(ratio "${T[big dvzip same-length]}" "${T[mib dvzip same-length]}")"
faster() { python3 -c "import sys; print(min(float(a) for a in sys.argv[1:]))" "$@"; }
if [ -n "${T[many dvzip same-length]:-}" ]; then
  peer_same=$(faster "${T[many 7z rn same-length]}" "${T[many zipnote same-length]}")
  peer_longer=$(faster "${T[many 7z rn longer]}" "${T[many zipnote longer]}")
  echo "  many: in place / faster peer (7z rn, zipnote -w): $(ratio "${T[many dvzip same-length]}" "$peer_same") (goal < 0.3)"
  echo "  many: rewrite / faster peer (7z rn, zipnote -w):  $(ratio "${T[many dvzip longer]}" "$peer_longer") (goal < 0.6)"
fi
for a in $archives; do
  [ "$a" = mib ] && continue
  echo "  $a: rewrite / cp:           $(ratio "${T[$a dvzip longer]}" "${T[$a cp]}")"
  echo "  $a: rewrite / (cp + flush): $(ratio "${T[$a dvzip longer]}" "${T[$a cp+flush]}")"
  echo "  $a: 7z rn / rewrite:        $(ratio "${T[$a 7z rn longer]}" "${T[$a dvzip longer]}")"
  echo "  $a: python / rewrite:       $(ratio "${T[$a python longer]}" "${T[$a dvzip longer]}")"
  echo "  $a: in place / rewrite:     $(ratio "${T[$a dvzip same-length]}" "${T[$a dvzip longer]}")"
done
peak=0
for k in "${!M[@]}"; do case "$k" in *dvzip*) [ "${M[$k]}" -gt "$peak" ] && peak=${M[$k]} ;; esac; done
echo "  dvzip peak memory: $peak KiB ($(ratio "$peak" 1024) MiB; goal < 16 MiB, < 32 MiB on many.zip)"
rm -f work.zip copy.zip time.out time.err
