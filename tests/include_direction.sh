#!/usr/bin/env bash
# Every #include under src/ points down the house: app -> shell, print, auth, updater
# -> platform -> core -> util. A room may include itself and the rooms below it, never a room above
# or a room beside it. Usage: include_direction.sh [SRC_DIR]; prints each offending line.
set -euo pipefail
src=${1:-$(dirname "$0")/../src}

level() {
  case $1 in
    app) echo 0 ;;
    shell | print | auth | updater) echo 1 ;;
    platform) echo 2 ;;
    core) echo 3 ;;
    util) echo 4 ;;
    *) echo -1 ;;
  esac
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  room=${file#"$src"/}
  room=${room%%/*}
  target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"${line#*:}")
  [ "$target" = "$room" ] && continue
  from=$(level "$room")
  to=$(level "$target")
  # Generated headers of a room count as that room ("core/build_config.hpp").
  if [ "$to" -lt 0 ] || [ "$from" -lt 0 ] || [ "$to" -le "$from" ]; then
    echo "upward include: $line"
    status=1
  fi
done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$src" --include='*.cpp' --include='*.hpp' \
           --include='*.h' --include='*.in' || true)
exit $status
