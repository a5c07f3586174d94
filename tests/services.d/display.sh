# A virtual display with a window manager, for the tests of the real window (sourced by
# tests/services.sh). Fullscreen, maximise and present need the window manager.
_display_start() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$KELVARA_SERVICES_DIR/xvfb.log" 2>&1 &
  local xvfb=$!
  on_exit "kill $xvfb"
  export DISPLAY=":$n"
  wait_for 30 xdpyinfo
  openbox --sm-disable >"$KELVARA_SERVICES_DIR/openbox.log" 2>&1 &
  local wm=$!
  on_exit "kill $wm"
  wait_for 30 wmctrl -m
}
if command -v Xvfb >/dev/null && command -v openbox >/dev/null; then
  _display_start
else
  echo "display: Xvfb or openbox missing; window tests will be skipped" >&2
fi
