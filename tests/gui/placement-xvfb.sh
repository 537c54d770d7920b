#!/usr/bin/env bash
# The real application's window opens wholly on the screen, with a window manager, whatever the
# screen's size and the scale factor: at its classic place where it fits there, else centred on
# the screen (made smaller when even the screen is smaller than the window).
#   placement-xvfb.sh BIN_DIR XWINDOW [SHOT_DIR]
set -euo pipefail
bin=$1 xwindow=$2 shots=${3:-}
command -v openbox >/dev/null || { echo "openbox is not installed"; exit 77; }
work=$(mktemp -d)
trap 'kill ${pid:-} 2>/dev/null || true; stop_x; rm -rf "$work"' EXIT
source "$(dirname "$0")/xserver.sh"
mkdir -m 700 "$work/runtime" "$work/app"
cp "$bin/Sonnetrix" "$bin/lame_enc.so" "$work/app/"
printf '[General]\r\nAd=0\r\n' >"$work/app/Sonnetrix.ini"
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
title="Korvane Sonnetrix"

# Where the frame of the window stands: "X Y WIDTH HEIGHT", empty while it does not show.
frame() { "$xwindow" geometry "$title" 2>/dev/null | head -n 1 || true; }

# 0 when the frame $1 lies wholly on the $2 x $3 screen, at its classic place for scale $4 or
# centred ($5); else the reason.
placed() {
  local x y w h want_x want_y
  read -r x y w h <<<"$1"
  [ -n "${h:-}" ] || { echo "no window"; return 1; }
  if [ "$5" = classic ]; then
    # 291,227 in the application's units is the frame's top-left.
    want_x=$((291 * $4)) want_y=$((227 * $4))
  else
    want_x=$((($2 - w) / 2)) want_y=$((($3 - h) / 2))
  fi
  if ((x < 0 || y < 0 || x + w > $2 || y + h > $3)); then
    echo "not wholly on the screen"
    return 1
  fi
  if ((x - want_x > 2 || want_x - x > 2 || y - want_y > 2 || want_y - y > 2)); then
    echo "not at $want_x,$want_y ($5)"
    return 1
  fi
}

status=0
for c in "1600 1000 1 classic" "1600 1000 2 centred" "800 600 1 centred" "1024 768 2 centred"; do
  read -r width height scale expect <<<"$c"
  start_x "$width" "$height"
  QT_SCALE_FACTOR=$scale "$work/app/Sonnetrix" &
  pid=$!
  # The window manager frames the window, and the window settles with its real frame.
  for _ in $(seq 100); do
    geometry=$(frame)
    why=$(placed "$geometry" "$width" "$height" "$scale" "$expect") && break
    sleep 0.1
  done
  if [ -n "$shots" ]; then import -window root "$shots/placement-${width}x${height}-$scale.png"; fi
  kill "$pid"
  wait "$pid" || true
  stop_x
  if [ -n "$why" ]; then
    echo "${width}x${height} at scale $scale: frame ${geometry:-none}: $why" >&2
    status=1
  else
    echo "${width}x${height} at scale $scale: frame $geometry: ok"
  fi
done
exit $status
