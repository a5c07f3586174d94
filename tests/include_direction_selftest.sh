#!/usr/bin/env bash
# The include-direction check itself: a copy of src/ with one upward include added must fail.
set -euo pipefail
here=$(dirname "$0")
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$here/../src" "$copy/src"
"$here/include_direction.sh" "$copy/src" >/dev/null
printf '#include "shell/policy.hpp"\n' >> "$copy/src/core/acl.cpp"
if "$here/include_direction.sh" "$copy/src"; then
  echo "an upward include from core to shell went unnoticed" >&2
  exit 1
fi
