#!/usr/bin/env bash
# Regenerates the web UI's end-to-end fixtures (ui/tests/e2e/mocks/*.json) with
# sampleforge, from a scratch data directory filled through the history store.
#   scripts/make-e2e-mocks.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for program in sampleforge murmex-history-fill; do
  [[ -x "$build/bin/$program" ]] || { echo "missing $build/bin/$program: build first" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_STATE_HOME="$scratch/state" XDG_CACHE_HOME="$scratch/cache"
"$build/bin/murmex-history-fill"
cd "$root/ui"
"$build/bin/sampleforge"
