#!/usr/bin/env bash
# Retakes the README's two pictures of the tester under a virtual display: after "Load dll"
# in the demo folder, and after a signature of sample.txt by the example plug-in.
# Needs a build (scripts/setup) and, beyond the project's packages, xdotool and twm (Debian).
# Usage: docs/screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ "${DV_IN_XVFB:-}" != 1 ]; then
  exec env DV_IN_XVFB=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build"
fi
cd "$build/demo"
twm >/dev/null 2>&1 &
wm=$!
"$build/bin/dvtester" 2>/dev/null &
tester=$!
trap 'kill $tester $wm 2>/dev/null || true' EXIT
window=""
for _ in $(seq 50); do
  window=$(xdotool search --name "Dravonel plug in test module" 2>/dev/null | head -1) && [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { echo "screenshots: the tester's window did not appear" >&2; exit 1; }
sleep 1

# The window itself, without the window manager's frame, wherever the manager put it.
shoot() { import -window "$window" "$1"; }

xdotool mousemove --window "$window" 69 20 click 1   # Load dll
sleep 1
xdotool mousemove 5 5
shoot "$root/docs/tester-after-load.png"

xdotool mousemove --window "$window" 40 88 click 1   # the first row
sleep 0.5
xdotool mousemove --window "$window" 100 410 click 1 # the path box
xdotool type sample.txt
xdotool mousemove --window "$window" 68 443 click 1  # Get Signature
sleep 1
xdotool mousemove 5 5
shoot "$root/docs/tester-signature.png"
echo "screenshots: docs/tester-after-load.png and docs/tester-signature.png"
