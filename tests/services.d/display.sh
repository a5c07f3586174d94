# A virtual display with a window manager, for the tests of the real window (sourced by
# tests/services.sh). Fullscreen, maximise and present need the window manager.
_display_start() {
  # Xvfb picks a free display number itself and writes it once it is ready, so parallel runs
  # never race for the same number.
  local numfile="$KELVARA_SERVICES_DIR/display-number"
  Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$numfile" >"$KELVARA_SERVICES_DIR/xvfb.log" 2>&1 &
  local xvfb=$!
  on_exit "kill $xvfb"
  wait_for 120 grep -q '[0-9]' "$numfile"
  export DISPLAY=":$(tr -dc '0-9' <"$numfile")"
  openbox --sm-disable >"$KELVARA_SERVICES_DIR/openbox.log" 2>&1 &
  local wm=$!
  on_exit "kill $wm"
  wait_for 120 wmctrl -m
}
if command -v Xvfb >/dev/null && command -v openbox >/dev/null; then
  _display_start
else
  echo "display: Xvfb or openbox missing; window tests will be skipped" >&2
fi
