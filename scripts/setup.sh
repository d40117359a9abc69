#!/usr/bin/env bash
# Installs what murmex needs on Debian 12, quickly when it is all there:
#   scripts/setup.sh          building and running (scripts/apt-packages.txt)
#   scripts/setup.sh --test   also the tests and benchmarks (scripts/apt-packages-test.txt)
# then the pinned Node.js and npm (scripts/node) and, under that Node, the npm
# packages of ui/ and native/ from their lockfiles. As a normal user only the
# apt packages go through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/apt-packages.txt)
case "${1:-}" in
  "") ;;
  --test) lists+=(scripts/apt-packages-test.txt) ;;
  *)
    echo "usage: scripts/setup.sh [--test]" >&2
    exit 2
    ;;
esac

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: installing Debian packages needs root: run this as root or install sudo" >&2
    exit 1
  fi
  SUDO=(sudo)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
updated=""
apt_install() {
  echo "setup: installing $# Debian package(s) and what they need: $*"
  [ $# -lt 10 ] || echo "setup: on a new system this downloads and sets up several hundred packages and takes many minutes"
  if [ -z "$updated" ]; then
    "${SUDO[@]}" apt-get update -qq
    updated=1
  fi
  # sudo drops the caller's environment: the setting goes through env. apt's
  # own output goes to a log shown when it fails (dpkg's errors go to
  # stdout); its status lines (fd 3 inside) become a line of progress.
  local log
  log="$(mktemp)"
  if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive sh -c 'exec apt-get "$@" 3>&1 1>&2' apt-get \
    install -y -q --no-install-recommends -o APT::Status-Fd=3 "$@" 2>"$log" | apt_progress; then
    tail -n 25 "$log" >&2
    rm -f "$log"
    echo "setup: apt-get install failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# apt's status lines ("dlstatus:<n>:<percent>:<what>", "pmstatus:<package>:
# <percent>:<what>") as one line per tenth of the download and of the setup.
apt_progress() {
  awk -F: '
    $1 == "dlstatus" || $1 == "pmstatus" {
      step = int($3 / 10) * 10
      if (step == last[$1]) next
      last[$1] = step
      printf "setup:   %s %d%%\n", ($1 == "dlstatus" ? "downloaded" : "set up"), step
      fflush()
    }
    BEGIN { last["dlstatus"] = -1; last["pmstatus"] = -1 }'
}

missing=()
while read -r p; do
  installed "$p" || missing+=("$p")
done < <(cat "${lists[@]}" | grep -v '^\s*#' | grep -v '^\s*$')
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

# shellcheck source=node-env.sh
source scripts/node-env.sh

# The pinned Node.js and npm, installed by whatever npm this machine has
# (Debian's when it has none). Never by the pinned npm itself: npm ci would
# delete it while it runs.
node_dir=scripts/node
node_bin="$PWD/$node_dir/node_modules/.bin"
if [ ! -x "$node_bin/node" ] || ! cmp -s "$node_dir/package-lock.json" "$node_dir/node_modules/.murmex-lock-stamp"; then
  system_path="$(printf '%s' ":$PATH:" | sed "s#:$node_bin:#:#g; s#^:##; s#:\$##")"
  if ! PATH="$system_path" command -v npm >/dev/null; then
    apt_install npm
  fi
  echo "setup: installing the pinned Node.js and npm in $node_dir"
  (cd "$node_dir" && PATH="$system_path" murmex_npm_ci) || exit 1
  cp "$node_dir/package-lock.json" "$node_dir/node_modules/.murmex-lock-stamp"
fi

# node-env.sh puts the pinned Node first on PATH when it is there.
source scripts/node-env.sh
if ! node_is_suitable; then
  echo "setup: $(command -v node) ($(node --version 2>&1)) cannot build the web UI" >&2
  exit 1
fi
for dir in ui native; do
  npm_ci_if_changed "$PWD/$dir"
done
