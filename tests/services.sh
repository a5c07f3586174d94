#!/usr/bin/env bash
# Runs a command with the services the tests need and stops them afterwards. Everything runs in a
# private D-Bus session; each file in tests/services.d/ starts one service (a display, a keyring,
# a print server ...), exports what its clients need and adds its stop command with `on_exit`.
set -euo pipefail
if [ -z "${KELVARA_IN_SESSION:-}" ]; then
  export KELVARA_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

KELVARA_SERVICES_DIR=$(mktemp -d /tmp/kelvara-services.XXXXXX)
chmod 755 "$KELVARA_SERVICES_DIR"
export KELVARA_SERVICES_DIR
_stops=()
on_exit() { _stops+=("$1"); }
_cleanup() {
  local i
  for ((i = ${#_stops[@]} - 1; i >= 0; i--)); do eval "${_stops[$i]}" >/dev/null 2>&1 || true; done
  rm -rf "$KELVARA_SERVICES_DIR"
}
trap _cleanup EXIT

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "service did not come up: $*" >&2; return 1; }
    sleep 0.05
  done
}

# The tests' own home: the program and its tools keep settings, caches and window state there,
# never in the home of whoever runs the tests.
export HOME=$KELVARA_SERVICES_DIR/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

for service in "$(dirname "$0")"/services.d/*.sh; do
  [ -e "$service" ] || continue
  # shellcheck source=/dev/null
  source "$service"
done

"$@"
