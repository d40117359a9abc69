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

# The C++ build has already built ui/dist (only when ui/ changed); the UI's
# unit and end-to-end tests run against it without building it again.
if [ -f ui/package.json ]; then
  cmake --build "$BUILD" --target murmex_ui_dist || status=$?
  if [ -f "$BUILD/ui/build-failed" ]; then
    echo "run-tests: the web UI could not be built; see $BUILD/ui/build.log" >&2
    status=1
  else
    (cd ui && npm run --silent test:unit && npm run --silent test:e2e) || status=$?
  fi
fi
exit $status
