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
    echo "murmex: run scripts/setup.sh (the pinned Node.js and npm), then build again."
    [ -s "$log" ] && echo "murmex: details in $log"
    echo "************************************************************************"
    echo
  } >&2
  mkdir -p "$(dirname "$failed")"
  touch "$failed"
  rm -f "$stamp"
  exit 0
}

# shellcheck source=node-env.sh
source "$(dirname "$0")/node-env.sh"
command -v npm >/dev/null 2>&1 || fail "npm is not installed"
node_is_suitable || fail "Node.js $(node --version 2>/dev/null) is too old for the UI's build tools"
mkdir -p "$(dirname "$log")"
: >"$log"
npm_ci_if_changed "$ui" >>"$log" 2>&1 || { tail -n 15 "$log" >&2; fail "npm ci failed"; }
echo "murmex: building the web UI"
(cd "$ui" && npm run build --silent) >>"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "npm run build failed"; }
[ -f "$ui/dist/index.html" ] || fail "the build left no dist/index.html"
rm -f "$failed"
touch "$stamp"
