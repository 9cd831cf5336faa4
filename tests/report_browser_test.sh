#!/usr/bin/env bash
# The run report in a real browser: runs the demo (which writes the report of
# the bundled scene), opens its page from the file system in Debian's
# headless Chromium and checks it with report_browser_check.js; then a run
# with a photograph named like markup, whose name must show as text and run
# nothing. Last, the checker itself is shown to fail on pages broken on
# purpose (a request to the network, a console error, a blank chart, an
# object without its box, a missing thumbnail), so that its passes mean something.
#
#   report_browser_test.sh <build folder> <work folder>
set -euo pipefail

build=$(realpath "$1")
work=$(realpath -m "$2")
repo=$(cd "$(dirname "$0")/.." && pwd)
checker=$repo/tests/report_browser_check.js

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What the test needs; scripts/install-deps lists them.
need_tools() { command -v chromium && command -v node; }
if ! need_tools >/dev/null; then
  bash "$repo/scripts/install-deps" || true
  need_tools >/dev/null || fail "chromium or node missing and not installable"
fi

rm -rf "$work"
mkdir -p "$work"

# Every step is bounded: the checker has its own deadlines, these are a
# second line behind them.
check() { timeout 120 node "$checker" "$@"; }

echo "== the demo's report"
TMPDIR=$work timeout 300 bash "$repo/scripts/demo" "$build" >"$work/demo.txt" 2>&1 ||
  { cat "$work/demo.txt" >&2; fail "the demo failed"; }
page=$(sed -n 's/^demo: the report of the run: //p' "$work/demo.txt")
[ -n "$page" ] && [ -f "$page" ] || { cat "$work/demo.txt" >&2; fail "the demo printed no report"; }
photos=$(($(wc -l <"$repo/samples/scene/truth.csv") - 1))
check --page "$page" --thumbs "$photos" --screenshot "$work/report-screenshot.png" ||
  fail "the demo's report"

echo "== a photograph named like markup"
hostile='<img src=x onerror=alert(1)>.png'
mkdir -p "$work/hostile"
cp "$repo/samples/scene/shore01.jpg" "$repo/samples/scene/shore02.jpg" "$work/hostile/"
cp "$repo/samples/scene/shore07.jpg" "$work/hostile/$hostile"
timeout 120 "$build/scenewatch-batch" --workdir "$work/hostile" --report "$work/hostile/report" \
  --seed 1 "$work/hostile/shore01.jpg" "$work/hostile/shore02.jpg" "$work/hostile/$hostile" \
  >"$work/hostile/transcript.txt" || fail "the run with the markup name failed"
check --page "$work/hostile/report/index.html" --thumbs 3 --expect-text "$hostile" ||
  fail "the markup name"

echo "== the checker fails on broken pages"
broken() {  # name, sed expression applied to a copy of the demo's report
  local copy=$work/broken-$1
  cp -r "$(dirname "$page")" "$copy"
  sed -i "$2" "$copy/index.html"
  cmp -s "$page" "$copy/index.html" && fail "the change '$1' did not apply"
  if check --page "$copy/index.html" --thumbs "$photos" >"$copy/check.txt" 2>&1; then
    cat "$copy/check.txt" >&2
    fail "the checker passed a page with $1"
  fi
  grep -q "FAIL: $3" "$copy/check.txt" || { cat "$copy/check.txt" >&2; fail "$1: not '$3'"; }
  echo "$1: failed as it must ($(grep -m1 "FAIL: $3" "$copy/check.txt"))"
}
broken network 's|</main>|<img src="http://127.0.0.1:9/x.png" alt=""></main>|' "network request"
broken console-error 's|</main>|<script>console.error("planted")</script></main>|' "console error"
broken blank-chart 's|<style>|<style>#area-chart *{visibility:hidden}|' "the area chart looks blank"
broken missing-box 's|<span class="bbox"[^>]*></span>||g' "boxes drawn on 0 of the 2"
broken missing-thumb 's|cycles/0004/thumb.jpg|cycles/0004/none.jpg|' "thumbnail images loaded"
echo "PASS"
