#!/usr/bin/env bash
# The real application on an X server (run under xvfb-run) reads its settings file at start-up:
# a FIFO in the file's place does not keep the window from showing, and a bad value is reported
# at start-up, before Options has ever been opened.
#   settings-xvfb.sh BIN_DIR XWINDOW
set -euo pipefail
bin=$1 xwindow=$2
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" "$work/app"
cp "$bin/Sonnetrix" "$bin/lame_enc.so" "$work/app/"
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
ini=$work/app/Sonnetrix.ini

# Waits up to 20 s for a shell condition.
wait_for() {
  for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2
  return 1
}

stop() {
  kill "$pid"
  wait "$pid" || true
  pid=
}

# Nothing is read from a FIFO, and the main window shows.
mkfifo "$ini"
"$work/app/Sonnetrix" &
pid=$!
wait_for '"$xwindow" find "Korvane Sonnetrix"'
stop
rm "$ini"

# The error box, captioned with the application's title, comes up with the main window.
printf '[General]\r\nAd=0\r\nOutputFormat=2\r\n[WMA]\r\nBitrate=abc\r\n' >"$ini"
"$work/app/Sonnetrix" &
pid=$!
wait_for '"$xwindow" find "Sonnetrix"'
stop
echo "ok"
