#!/usr/bin/env bash
# needs.sh TOOL... -- COMMAND ARGS...: runs the command when every tool is on
# the PATH; otherwise says which is missing and ends with 77, which CTest
# reports as skipped.
set -euo pipefail
while (($#)) && [ "$1" != "--" ]; do
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "[  SKIPPED ] $1 is not on the PATH"
    exit 77
  fi
  shift
done
shift
exec "$@"
