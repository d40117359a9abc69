# Sourced by the build and test scripts: the project's pinned Node.js and npm
# (scripts/node, installed by scripts/setup.sh) first on PATH, so ui/ and
# native/ are installed and built by the same Node on every machine.
murmex_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
murmex_node_bin="$murmex_root/scripts/node/node_modules/.bin"
if [ -x "$murmex_node_bin/node" ]; then
  case ":$PATH:" in
    *":$murmex_node_bin:"*) ;;
    *) export PATH="$murmex_node_bin:$PATH" ;;
  esac
fi
# Node's own builds trust only the authorities bundled with them; Debian's
# trusts the system's store. Trust the store as well, so a certificate
# authority installed there (a company proxy's) works for the pinned Node too.
export NODE_USE_SYSTEM_CA=1

# Whether `node` on PATH can build the web UI (Vite needs ^20.19 or >= 22.12).
node_is_suitable() {
  local v major minor
  v="$(node --version 2>/dev/null)" || return 1
  v="${v#v}"
  major="${v%%.*}"
  minor="${v#*.}"
  minor="${minor%%.*}"
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major > 22))
}

# npm ci in <dir> when its lockfile or the Node running npm changed since the
# last install: a tree installed under another Node may lack the native
# bindings this one needs.
npm_ci_if_changed() {
  local dir="$1" stamp="$1/node_modules/.murmex-lock-stamp" want
  [ -f "$dir/package-lock.json" ] || return 0
  want="$(node --version) $(sha256sum <"$dir/package-lock.json")"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "murmex: npm ci in ${dir#"$murmex_root"/} (Node $(node --version))"
  (cd "$dir" && murmex_npm_ci) || return 1
  printf '%s\n' "$want" >"$stamp"
}

# npm ci in the current folder. When it fails, what npm's log says went
# wrong: a failed download can end with nothing but "Exit handler never
# called!" on the screen.
murmex_npm_ci() {
  local logs status=0
  logs="$(mktemp -d "${TMPDIR:-/tmp}/murmex-npm-logs.XXXXXX")"
  # No update check: it is not ours to make, and a failed one would be the
  # first request named when the install itself fails.
  npm ci --no-audit --no-fund --no-update-notifier --loglevel=error --logs-dir="$logs" "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    rm -rf "$logs"
    return 0
  fi
  npm_log_cause "$logs" >&2
  return "$status"
}

# The errors in the newest npm debug log under <dir>, the failed requests
# first (one line per reason), and a hint for certificate errors.
npm_log_cause() {
  local log
  log="$(find "$1" -name '*-debug-*.log' -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -n 1 | cut -d' ' -f2-)"
  if [ -z "$log" ]; then
    echo "murmex: npm ci failed and left no log"
    return 0
  fi
  echo "murmex: npm ci failed; from npm's log ($log):"
  # "http fetch GET <url> attempt 1 failed with <CODE>": one example per code.
  sed -n 's/^[0-9]* http fetch \([A-Z]* [^ ]*\) attempt [0-9]* failed with \(.*\)$/\2 \1/p' "$log" |
    awk '!seen[$1]++ { print "murmex:   " $2 " " $3 " failed with " $1 }'
  sed -n 's/^[0-9]* error \(.*\)$/\1/p' "$log" | grep -v '^A complete log of this run' |
    head -n 20 | sed 's/^/murmex:   /'
  if grep -Eq 'CERT|UNABLE_TO_(GET|VERIFY)|self[- ]signed' "$log"; then
    echo "murmex: the registry's certificate is not trusted. Behind a proxy that inspects TLS, add the"
    echo "murmex: proxy's certificate authority to the system's store (a .crt file in"
    echo "murmex: /usr/local/share/ca-certificates, then update-ca-certificates)."
  fi
}
