#!/usr/bin/env bash
# needs.sh NEED... -- COMMAND ARGS...: runs the command when every need is
# met (a tool on the PATH, or "loopback": connections to 127.0.0.1 can be
# made); otherwise says which is missing and ends with 77, which CTest
# reports as skipped.
set -euo pipefail

# Up when a connection to a closed port is refused rather than unreachable.
loopback_up() {
  local out
  out=$( (LC_ALL=C exec 3<>/dev/tcp/127.0.0.1/9) 2>&1) && return 0
  [[ "$out" == *"Connection refused"* ]]
}

while (($#)) && [ "$1" != "--" ]; do
  if [ "$1" = loopback ]; then
    if ! loopback_up; then
      echo "[  SKIPPED ] no connection to 127.0.0.1 can be made here (loopback down)"
      exit 77
    fi
  elif ! PATH="$PATH:/usr/sbin:/sbin" command -v "$1" >/dev/null 2>&1; then
    echo "[  SKIPPED ] $1 is not on the PATH"
    exit 77
  fi
  shift
done
shift
exec "$@"
