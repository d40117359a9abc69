#!/usr/bin/env bash
# Runs every test: the C++ suites under ctest (inside a virtual X display and
# a D-Bus session), then the web UI's tests when the UI exists.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
JOBS="$(nproc)"
status=0

run_ctest() {
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600
}
export -f run_ctest
export BUILD JOBS

if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c run_ctest || status=$?
else
  dbus-run-session -- bash -c run_ctest || status=$?
fi

if [ -f ui/package.json ]; then
  (cd ui && npm test --silent) || status=$?
fi
exit $status
