#!/usr/bin/env bash
# Inside the test session: a window manager when there is a display, then ctest.
set -uo pipefail
BUILD="${1:-build}"
shift || true
wm_pid=""
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
status=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
exit $status
