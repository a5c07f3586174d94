#!/usr/bin/env bash
# Generates the demo origin's self-signed certificate for "localhost" when it is missing:
# demo/cert.sh [DIR]  (default demo/.cert, git-ignored)
set -euo pipefail
dir=${1:-"$(dirname "$0")/.cert"}
mkdir -p "$dir"
if [ ! -s "$dir/cert.pem" ] || [ ! -s "$dir/key.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
fi
echo "$dir/cert.pem"
