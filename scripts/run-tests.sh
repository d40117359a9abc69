#!/usr/bin/env bash
# Runs every test: the C++ suites under ctest (inside a virtual X display with
# a window manager and a D-Bus session), then the web UI's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
status=0

if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- scripts/ctest-session.sh "$BUILD" || status=$?
else
  dbus-run-session -- scripts/ctest-session.sh "$BUILD" || status=$?
fi

if [ -f ui/package.json ]; then
  (cd ui && npm test --silent) || status=$?
fi
exit $status
