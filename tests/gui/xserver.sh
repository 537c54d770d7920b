# Sourced by the *-xvfb.sh tests. start_x WIDTH HEIGHT starts an X server of that size on a
# display number the server picks itself (so that tests running at once never share one) and an
# openbox on it, exports DISPLAY, and returns once the window manager runs; stop_x ends both.
# Needs $work (a temporary folder of the test) and $xwindow.
start_x() {
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 "${1}x${2}x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
  xserver=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=:$(cat "$work/display")
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  "$xwindow" wm 20 || { echo "openbox did not start" >&2; return 1; }
}

stop_x() {
  kill ${wm:-} ${xserver:-} 2>/dev/null || true
  wait ${wm:-} ${xserver:-} 2>/dev/null || true
  wm= xserver=
}
