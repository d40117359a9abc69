#!/usr/bin/env bash
# Runs every test: the C++ suites under ctest (inside a virtual X display of
# their own, with a window manager and a D-Bus session), then the web UI's
# tests. The caller's display and session bus are never used: a test that
# types or opens windows must not reach the user's desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
status=0

caller_display="${DISPLAY:-}"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY
export MURMEX_TEST_SESSION=1

# When started from a desktop, watch that display for the whole run: any key
# event or new top-level window there means a test escaped its own display.
watch_dir=""
if [ -n "$caller_display" ]; then
  watch_dir="$(mktemp -d)"
  scripts/watch-display.sh start "$caller_display" "$watch_dir" || watch_dir=""
fi

if ! command -v xvfb-run >/dev/null; then
  echo "run-tests: xvfb-run is missing (run scripts/setup.sh --test)" >&2
  exit 1
fi
# A build configured before the test packages were there has no tests.
if [ ! -f "$BUILD/tests/CTestTestfile.cmake" ]; then
  echo "run-tests: $BUILD has no tests: GoogleTest was missing when it was configured (run make test)" >&2
  exit 1
fi
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- scripts/ctest-session.sh "$BUILD" || status=$?

# The C++ build has already built ui/dist (only when ui/ changed); the UI's
# unit and end-to-end tests run against it without building it again.
if [ -f ui/package.json ]; then
  # shellcheck source=node-env.sh
  source scripts/node-env.sh
  cmake --build "$BUILD" --target murmex_ui_dist || status=$?
  if [ -f "$BUILD/ui/build-failed" ]; then
    echo "run-tests: the web UI could not be built; see $BUILD/ui/build.log" >&2
    status=1
  else
    (cd ui && npm run --silent test:unit && npm run --silent test:e2e) || status=$?
  fi
fi

if [ -n "$watch_dir" ]; then
  scripts/watch-display.sh check "$caller_display" "$watch_dir" || status=1
  rm -rf "$watch_dir"
fi
exit $status
