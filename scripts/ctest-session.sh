#!/usr/bin/env bash
# Inside the test session: a window manager when there is a display, then ctest.
set -uo pipefail
BUILD="${1:-build}"
shift || true
wm_pid=""
# Marks the display as the tests' own (tests/support/test_main.cpp).
export MURMEX_TEST_SESSION=1
# Sanitizer builds: third-party findings are suppressed, ours are not.
here="$(cd "$(dirname "$0")/.." && pwd)"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/sanitizers/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$here/sanitizers/tsan.supp:halt_on_error=1}"
# Services the session bus starts (the settings store the accessibility bus
# writes to, among others) would otherwise write into the user's own
# configuration: give the whole session a scratch one.
session_config=""
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-update-activation-environment >/dev/null; then
  session_config="$(mktemp -d)"
  export XDG_CONFIG_HOME="$session_config"
  dbus-update-activation-environment XDG_CONFIG_HOME
fi
if [ -n "${DISPLAY:-}" ] && command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
fi
# A process killed while PortAudio started can leave JACK's metadata database
# (a cache under /dev/shm) locked for good, hanging every later start: clear
# it when no running program has it open.
jack_db="/dev/shm/jack_db-$(id -u)"
if [ -d "$jack_db" ] && ! grep -qs "$jack_db" /proc/[0-9]*/maps; then
  rm -rf "$jack_db"
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
status=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
[ -n "$session_config" ] && rm -rf "$session_config"
exit $status
