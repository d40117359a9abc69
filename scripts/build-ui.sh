#!/usr/bin/env bash
# Builds the web UI (ui/dist) for the C++ build. Never fails the build: when
# the UI cannot be built it says so loudly, marks the failure, and the program
# embeds its small built-in page instead.
#   scripts/build-ui.sh <ui dir> <stamp file> <failure marker> <log file>
set -u
ui="$1" stamp="$2" failed="$3" log="$4"

fail() {
  {
    echo
    echo "************************************************************************"
    echo "murmex: the web UI could not be built: $1"
    echo "murmex: this build embeds only the built-in stand-in page."
    echo "murmex: run scripts/setup.sh (Node 20 + npm), then build again."
    [ -s "$log" ] && echo "murmex: details in $log"
    echo "************************************************************************"
    echo
  } >&2
  mkdir -p "$(dirname "$failed")"
  touch "$failed"
  rm -f "$stamp"
  exit 0
}

command -v npm >/dev/null 2>&1 || fail "npm is not installed"
mkdir -p "$(dirname "$log")"
: >"$log"
lockstamp="$ui/node_modules/.murmex-lock-stamp"
if [ ! -f "$lockstamp" ] || ! cmp -s "$ui/package-lock.json" "$lockstamp"; then
  echo "murmex: installing the web UI's npm packages"
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error) >>"$log" 2>&1 || fail "npm ci failed"
  cp "$ui/package-lock.json" "$lockstamp"
fi
echo "murmex: building the web UI"
(cd "$ui" && npm run build --silent) >>"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "npm run build failed"; }
[ -f "$ui/dist/index.html" ] || fail "the build left no dist/index.html"
rm -f "$failed"
touch "$stamp"
