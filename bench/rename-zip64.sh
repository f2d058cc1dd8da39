#!/usr/bin/env bash
# Entries over 4 GiB, as the zip program, 7z and Python's zipfile write them from a sparse
# source (4.4 GB of zeros, deflated to a few MB): `dvzip rename` in place and by rewrite,
# then zipfile, `unzip -t` and `7z t` read each result back (the last two inflate the whole
# entry and check its CRC). Too slow for the test suite; prints one line per step.
# Usage: bench/rename-zip64.sh [BUILD_DIR]   (the archives go to BUILD_DIR/bench-rename-zip64)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
dvzip="$build/bin/dvzip"
work="$build/bench-rename-zip64"
[ -x "$dvzip" ] || { echo "rename-zip64.sh: build dvzip first ($dvzip)" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work/src" && cd "$work"
trap 'rm -rf "$work"' EXIT
truncate -s 4400M src/huge.bin
printf 'small\n' > src/small.txt
(cd src && zip -q -1 ../zip.zip huge.bin small.txt) && echo "zip wrote zip.zip"
(cd src && 7z a -tzip -mx1 ../7z.zip huge.bin small.txt >/dev/null) && echo "7z wrote 7z.zip"
(cd src && python3 -c "
import zipfile
with zipfile.ZipFile('../py.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.write('huge.bin'); z.write('small.txt')
") && echo "zipfile wrote py.zip"
failed=0
check() { # LABEL COMMAND...
  if "${@:2}" >/dev/null 2>&1; then echo "  ok      $1"; else echo "  FAILED  $1"; failed=1; fi
}
for w in zip 7z py; do
  echo "$w.zip ($(du -h $w.zip | cut -f1))"
  check "in place" "$dvzip" rename $w.zip huge.bin HUGE.bin
  check "by rewrite" "$dvzip" rename $w.zip HUGE.bin a-much-longer-name.bin small.txt smaller.txt
  check "zipfile reads the names and sizes" python3 -c "
import zipfile, sys
z = zipfile.ZipFile('$w.zip')
sizes = {i.filename: i.file_size for i in z.infolist()}
sys.exit(sizes != {'a-much-longer-name.bin': 4400 << 20, 'smaller.txt': 6})"
  check "unzip -t" unzip -tqq $w.zip
  check "7z t" 7z t $w.zip
done
exit $failed
