#!/usr/bin/env bash
# The installed desktop application on an X server (run under xvfb-run):
#   desktop-xvfb.sh PREFIX XWINDOW FIXTURES [SHOT_DIR]
# 1. A copy whose program folder cannot be written (even by root): Ok in the options dialog saves
#    $XDG_CONFIG_HOME/sonnetrix/Sonnetrix.ini, and the next start reads that file.
# 2. A copy whose program folder can be written: the file stays beside the executable.
# 3. `sonnetrix a.wav notes.txt b.wav` from FIXTURES: the rejected file's message comes up; a
#    second start with a file hands it over and ends with 0, without a window.
# With SHOT_DIR it saves a screenshot of the window started with files. Exit 77: no way to make a
# folder read-only here.
set -euo pipefail
prefix=$1 xwindow=$2 fixtures=$3 shots=${4:-}
work=$(mktemp -d)
locked=""
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  [ -n "$locked" ] && { chattr -i "$locked" 2>/dev/null || true; chmod u+w "$locked"; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/runtime"
mkdir "$work/home"
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config HOME=$work/home
export QT_QPA_PLATFORM=xcb
title="Korvane Sonnetrix"
movie=$XDG_RUNTIME_DIR/_SonnetrixAd.swf
config_ini=$XDG_CONFIG_HOME/sonnetrix/Sonnetrix.ini

# Waits up to 20 s (or $2 tenths of a second) for a shell condition.
wait_for() {
  for _ in $(seq "${2:-200}"); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2
  return 1
}

start() {
  "$@" &
  pid=$!
  wait_for '"$xwindow" find "$title"'
}

# Closes the window as its close button does and checks the process ends by itself with 0. A
# request that meets the window while it is being raised for handed-over files can get lost on a
# bare X server without a window manager, so it is repeated until the process has gone.
close() {
  wait_for '"$xwindow" close "$title"; sleep 0.3; ! kill -0 $pid 2>/dev/null'
  wait "$pid"
  pid=""
}

# Options, then Ok, until the settings file $1 appears. The dialog may take a moment to show
# after its window exists; a click on its hidden window does nothing.
options_ok() {
  local saved=$1
  "$xwindow" click "$title" 232 30
  wait_for '"$xwindow" find Options'
  for _ in $(seq 10); do
    sleep 0.5
    "$xwindow" click Options 181 244 || true  # gone once closed
    wait_for '[ -s "$saved" ]' 10 2>/dev/null && return 0
  done
  echo "Ok did not save $saved" >&2
  return 1
}

# 1. Read-only program folder.
cp -a "$prefix" "$work/ro"
app=$work/ro/lib/sonnetrix
locked=$app
chattr +i "$app" 2>/dev/null || chmod a-w "$app"
if touch "$app/.probe" 2>/dev/null; then
  rm -f "$app/.probe"
  echo "cannot make a folder read-only here (neither chattr +i nor permissions hold)"
  exit 77
fi
start "$work/ro/bin/sonnetrix"
wait_for '[ -s "$movie" ]'  # no Ad key anywhere: the banner is on
options_ok "$config_ini"
grep -q '^OutputFormat=1' "$config_ini"
close
[ ! -e "$app/Sonnetrix.ini" ]
# The next start reads the file there: Ad=0 switches the banner off.
sed -i '/^\[General\]/a Ad=0' "$config_ini"
start "$work/ro/bin/sonnetrix"
sleep 1
if [ -e "$movie" ]; then
  echo "the second start did not read $config_ini" >&2
  exit 1
fi
close
echo "read-only folder: ok"

# 2. Writable program folder.
rm -rf "$XDG_CONFIG_HOME"
cp -a "$prefix" "$work/rw"
start "$work/rw/bin/sonnetrix"
options_ok "$work/rw/lib/sonnetrix/Sonnetrix.ini"
close
[ ! -e "$XDG_CONFIG_HOME/sonnetrix" ]
echo "writable folder: ok"

# 3. Files on the command line, relative to the current folder.
cd "$fixtures"
start "$prefix/bin/sonnetrix" a.wav notes.txt b.wav
wait_for '"$xwindow" find ERROR'  # "This is not a valid Wave file."
[ -n "$shots" ] && import -window root "$shots/files-message.png"
# Its OK: the box goes once it has taken the close request (asked again while it is still there).
wait_for '"$xwindow" close ERROR; sleep 0.3; ! "$xwindow" find ERROR'
"$prefix/bin/sonnetrix" b.wav  # handed to the running instance
[ -n "$shots" ] && { sleep 1; import -window root "$shots/files-window.png"; }
"$prefix/bin/sonnetrix"  # without files: silent, exit 0
close
echo "files on the command line: ok"
