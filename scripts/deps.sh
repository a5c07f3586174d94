#!/usr/bin/env bash
# Installs the Debian packages the project needs, quietly and only when something is missing.
# Usage: scripts/deps.sh build|test
set -euo pipefail

build_pkgs=(
  g++ pkg-config cmake make
  libwebkit2gtk-4.1-dev libgtk-3-dev
  nlohmann-json3-dev libsodium-dev libspng-dev libbrotli-dev libcurl4-openssl-dev libarchive-dev
  libsecret-1-dev libicu-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
)
run_pkgs=(
  python3 openssl libgl1-mesa-dri fonts-dejavu-core dbus dbus-x11 node-qrcode-generator
)
test_pkgs=(
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick
  gnome-keyring libsecret-tools
  cups cups-client cups-bsd
  minisign socat util-linux locales
  python3-pil
)

wanted=("${build_pkgs[@]}" "${run_pkgs[@]}")
[ "${1:-build}" = test ] && wanted+=("${test_pkgs[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
