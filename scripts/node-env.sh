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
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || return 1
  printf '%s\n' "$want" >"$stamp"
}
