#!/usr/bin/env bash
# Runs a command with the services the tests need, each in a temporary folder of its own,
# and stops them afterwards: a private D-Bus session.
set -euo pipefail
if [ -z "${KELVARA_IN_SESSION:-}" ]; then
  export KELVARA_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
"$@"
