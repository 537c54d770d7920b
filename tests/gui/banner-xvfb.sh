#!/usr/bin/env bash
# The real application on an X server (run under xvfb-run): with the banner on, the movie file
# exists while the application runs and is gone once its window has been closed.
#   banner-xvfb.sh BIN_DIR XWINDOW [SHOT_DIR]
# With SHOT_DIR it also saves screenshots: the banner on (two moments of the animation), the
# About dialog, and the banner off.
set -euo pipefail
bin=$1 xwindow=$2 shots=${3:-}
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" "$work/app"
cp "$bin/Sonnetrix" "$bin/lame_enc.so" "$work/app/"
[ -e "$bin/wmaudsdk.so" ] && cp "$bin/wmaudsdk.so" "$work/app/"
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
movie=$work/runtime/_SonnetrixAd.swf
title="Korvane Sonnetrix"

# Waits up to 20 s for a shell condition.
wait_for() {
  for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2
  return 1
}

# Starts the application with [General] Ad=$1 and waits for its window.
start() {
  printf '[General]\r\nAd=%s\r\n' "$1" >"$work/app/Sonnetrix.ini"
  "$work/app/Sonnetrix" &
  pid=$!
  wait_for '"$xwindow" find "$title"'
}

# Closes the window as its close button does and checks the process ends by itself.
close() {
  "$xwindow" close "$title"
  wait_for '! kill -0 $pid 2>/dev/null'
  wait "$pid"
}

start 1
wait_for '[ -s "$movie" ]'
if [ -n "$shots" ]; then
  sleep 1.5
  import -window root "$shots/banner-on-1.png"
  sleep 1.2
  import -window root "$shots/banner-on-2.png"
  "$xwindow" click "$title" 296 30  # the About button
  sleep 1
  import -window root "$shots/about.png"
  "$xwindow" close "About"
  sleep 0.5
fi
[ -s "$movie" ]
close
if [ -e "$movie" ]; then
  echo "the movie file is still there after the window closed" >&2
  exit 1
fi

if [ -n "$shots" ]; then
  start 0
  sleep 1.5
  import -window root "$shots/banner-off.png"
  close
fi
echo "ok"
