#!/usr/bin/env bash
# Inside the test session: a window manager when there is a display, then ctest.
set -uo pipefail
BUILD="${1:-build}"
shift || true
wm_pid=""
# Sanitizer builds: third-party findings are suppressed, ours are not.
here="$(cd "$(dirname "$0")/.." && pwd)"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/sanitizers/lsan.supp:print_suppressions=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$here/sanitizers/tsan.supp:halt_on_error=1}"
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
status=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
exit $status
