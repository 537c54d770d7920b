#!/usr/bin/env bash
# The real application on an X server with a window manager: every message
# box comes up in front of the application's windows, active and owned by the window it is about,
# whether it comes at start-up (a file on the command line that the reader refuses), from files
# handed over by a later start while the window stands on top, or from a worker during a run.
#   boxes-xvfb.sh BIN_DIR XWINDOW [SHOT_DIR]
set -euo pipefail
bin=$1 xwindow=$2 shots=${3:-}
command -v openbox >/dev/null || { echo "openbox is not installed"; exit 77; }
work=$(mktemp -d)
trap 'kill ${pid:-} 2>/dev/null || true; stop_x; rm -rf "$work"' EXIT
source "$(dirname "$0")/xserver.sh"
mkdir -m 700 "$work/runtime" "$work/app" "$work/config"
cp "$bin/Sonnetrix" "$bin/lame_enc.so" "$work/app/"
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb
# Two files at once, so that a worker's box comes while the progress dialog is up.
printf '[General]\r\nAd=0\r\n[More]\r\nFilesAtOnce=2\r\n' >"$work/app/Sonnetrix.ini"
title="Korvane Sonnetrix"

wait_for() {
  for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2
  return 1
}
shot() { if [ -n "$shots" ]; then import -window root "$shots/$1.png"; fi; }

# A box titled $1 comes up in front of everything, active and owned by the window titled $2;
# then the user closes it.
box_in_front() {
  box=$1 owner=$2
  "$xwindow" wait "$box" 20
  wait_for '"$xwindow" front "$box" "$owner" 2>/dev/null' || "$xwindow" front "$box" "$owner"
  shot "$3"
  # Qt may let a close request that comes too early pass unheeded: the user presses again.
  wait_for '"$xwindow" close "$box"; sleep 0.2; ! "$xwindow" find "$box"'
}

start_x 1600 1000
printf 'junk' >"$work/refused.wav"
"$work/app/Sonnetrix" "$work/refused.wav" &
pid=$!
box_in_front ERROR "$title" start-up

# A later start hands its files over; the window stands on top while it reads them.
"$work/app/Sonnetrix" "$work/refused.wav" &
box_in_front ERROR "$title" hand-over

# A run: a worker's box (a folder stands at one output's name) stands in front of the progress
# dialog. Convert is pressed until the handed-over files are in the list and the run starts.
sox -n -r 44100 -c 2 -b 16 "$work/good.wav" synth 60 sine 440
sox -n -r 44100 -c 2 -b 16 "$work/blocked.wav" synth 1 sine 440
mkdir "$work/blocked.mp3"
"$work/app/Sonnetrix" "$work/good.wav" "$work/blocked.wav"
wait_for '"$xwindow" click "$title" 184 30 && "$xwindow" wait Processing 1'
box_in_front Error Processing run
"$xwindow" wait Complete 60
echo "ok"
