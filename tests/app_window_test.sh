#!/usr/bin/env bash
# End-to-end test of the interactive tool in a real window: starts a virtual
# X display, runs build/scenewatch in it with photograph names fed through a
# pipe, presses the keys with xdotool, and checks the transcript, the files,
# the exit status and a screenshot of the window.
#
#   app_window_test.sh <scenewatch> <app_window_check> <fixtures> <work folder>
#                      [<app_window_display_check>]
set -euo pipefail

tool=$(realpath "$1")
checker=$(realpath "$2")
fixtures=$(realpath "$3")
work=$(realpath -m "$4")
display_check=${5:+$(realpath "$5")}
repo=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  for f in transcript.txt stderr.txt; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
  done
  exit 1
}

# What the test needs; scripts/install-deps lists them.
need_tools() {
  command -v Xvfb && command -v xdotool && command -v import && command -v identify
}
if ! need_tools >/dev/null; then
  bash "$repo/scripts/install-deps" || true
  need_tools >/dev/null || fail "Xvfb, xdotool or ImageMagick missing and not installable"
fi

rm -rf "$work"
mkdir -p "$work"
cp "$fixtures"/scene0.jpg "$fixtures"/scene1.jpg "$fixtures"/object.jpg "$work"/
cd "$work"

xvfb_pid=
tool_pid=
watchdog_pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$watchdog_pid" ] && kill "$watchdog_pid" 2>/dev/null || true
  for pid in $tool_pid $xvfb_pid; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 5.
# -noreset: an X server resets when its last client leaves, and refuses
# connections meanwhile; the window check's client leaving just before the
# tool connects would otherwise fail the tool now and then.
Xvfb -displayfd 5 -screen 0 1600x1200x24 -nolisten tcp -noreset 5>display.txt 2>xvfb.log &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s display.txt ] && break
  sleep 0.1
done
[ -s display.txt ] || fail "Xvfb did not start: $(cat xvfb.log)"
# Should this script be killed (a test time-out), the display goes with it.
test_pid=$$
( while kill -0 "$test_pid" 2>/dev/null; do sleep 1; done; kill "$xvfb_pid" 2>/dev/null ) \
  </dev/null >/dev/null 2>&1 &
watchdog_pid=$!
export DISPLAY=":$(head -1 display.txt)"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# The window's key wait once the window has gone: -1, not a hang.
if [ -n "$display_check" ]; then
  timeout 60 "$display_check" >display_check.txt 2>&1 \
    || fail "window close check: $(cat display_check.txt)"
fi

# The names go through a pipe, one line per prompt.
mkfifo names
"$tool" <names >transcript.txt 2>stderr.txt &
tool_pid=$!
exec 4>names

command_lines() { grep -c '^Space to process new img, L to load, Esc to quit$' transcript.txt || true; }
wait_for_command_lines() {
  for _ in $(seq 600); do
    [ "$(command_lines)" -ge "$1" ] && return 0
    kill -0 "$tool_pid" 2>/dev/null || fail "the tool ended early"
    sleep 0.1
  done
  fail "timed out waiting for command line $1"
}

wid=
for _ in $(seq 200); do
  wid=$(xdotool search --onlyvisible --name '^DispImage$' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  kill -0 "$tool_pid" 2>/dev/null || fail "the tool ended before showing its window"
  sleep 0.1
done
[ -n "$wid" ] || fail "no window named DispImage"
wait_for_command_lines 1

press() {
  timeout 5 xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool key --clearmodifiers "$1"
}

# Six empty views (the first Space takes two names), then the object.
printf 'scene0\nscene1\nscene0\nscene1\nscene0\nscene1\nobject\n' >&4
for cycle in 1 2 3 4 5; do
  press space
  wait_for_command_lines $((cycle + 1))
done
# The window is the mosaic and nothing else: no toolbar, no status bar.
# The toolkit lays the window out once a mosaic is shown (after the first
# command): give it a few seconds.
for _ in $(seq 50); do
  geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/^ *Geometry: //p')
  [ "$geometry" = 1024x768 ] && break
  sleep 0.1
done
echo "window geometry: $geometry"
[ "$geometry" = 1024x768 ] || fail "the window is $geometry, not the 1024x768 mosaic alone"
saved_sum=$(md5sum ref.xml | cut -d' ' -f1)
press space
wait_for_command_lines 7
# Photograph the screen once the window has repainted after the last show;
# a loaded machine may take a moment.
shot_ok=
for _ in 1 2 3 4 5; do
  sleep 1
  import -window root screenshot.png
  if "$checker" screenshot.png . >check.txt 2>&1; then
    shot_ok=1
    break
  fi
done
press Escape
exec 4>&-
status=
for _ in $(seq 100); do
  if ! kill -0 "$tool_pid" 2>/dev/null; then
    set +e
    wait "$tool_pid"
    status=$?
    set -e
    break
  fi
  sleep 0.1
done
tool_pid=
[ -n "$status" ] || fail "the tool did not quit on Esc"
[ "$status" -eq 0 ] || fail "exit status $status after Esc"

# The transcript: seven names loaded, five saves, one object that restores,
# and the command line after every command.
[ "$(grep -c "loaded successfully" transcript.txt)" -eq 7 ] || fail "expected 7 loaded photographs"
[ "$(grep -c '^Saving data...done\.$' transcript.txt)" -eq 5 ] || fail "expected 5 saves"
[ "$(grep -c '^Object detected!$' transcript.txt)" -eq 1 ] || fail "expected one object"
[ "$(grep -c '^Loading previous data...done$' transcript.txt)" -eq 1 ] || fail "expected one restore"
[ "$(grep -c '^Align Image$' transcript.txt)" -eq 6 ] || fail "expected 6 cycles"
tail -4 transcript.txt | head -3 | tr '\n' '|' | grep -q '^Object detected!|Area: [0-9]* pixels|Loading previous data...done|$' \
  || fail "the last cycle does not end with the object and the restore"
[ "$(tail -1 transcript.txt)" = "Space to process new img, L to load, Esc to quit" ] \
  || fail "the transcript does not end with the command line"
head -3 transcript.txt | grep -q "^Enter file name: 'scene1.jpg' loaded successfully.$" \
  || fail "the first Space does not ask for two photographs"
# The object cycle restored the model: ref.xml is as the last save left it.
[ "$(md5sum ref.xml | cut -d' ' -f1)" = "$saved_sum" ] || fail "ref.xml changed by the object cycle"

# The result files and their channels.
for f in warp.png newImg.png bgImg.png; do
  [ "$(identify -format '%[channels]' "$f")" = srgb ] || fail "$f is not a 3-channel image"
done
for f in fgmask.png fgImgPost.png; do
  [ "$(identify -format '%[channels]' "$f")" = gray ] || fail "$f is not a 1-channel image"
done
cmp -s warp.png newImg.png || fail "warp.png and newImg.png differ"

cat check.txt
[ -n "$shot_ok" ] || fail "the screenshot does not show the mosaic"
echo "window test passed"
