# Secret Service: gnome-keyring's secrets component on the private session bus, with an unlocked
# login collection in a temporary folder (the machine's own keyrings are never touched). It must
# own the bus name before any other client touches the bus: a client that asks first makes D-Bus
# activate a keyring without an unlocked login collection, and every store then fails. Hence the
# file name, which sorts before the other services. Only the daemon gets the temporary HOME and
# XDG folders; nothing is exported, clients find it by its bus name.
_keyring_start() {
  local dir=$KELVARA_SERVICES_DIR/keyring
  mkdir -m 700 -p "$dir/home" "$dir/data" "$dir/run"
  # --unlock reads the new login collection's password from standard input.
  printf 'kelvara-test' | env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" \
    gnome-keyring-daemon --foreground --replace --unlock --components=secrets \
    >"$dir/daemon.log" 2>&1 &
  local daemon=$!
  on_exit "kill $daemon"
  _keyring_owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'
  }
  wait_for 30 _keyring_owned
}
if command -v gnome-keyring-daemon >/dev/null && command -v dbus-send >/dev/null; then
  _keyring_start
else
  echo "keyring: gnome-keyring-daemon or dbus-send missing; Secret Service tests will be skipped" >&2
fi
