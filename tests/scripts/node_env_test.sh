#!/usr/bin/env bash
# The pinned Node trusts the certificate authorities of the system's store
# (where OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR point), and a failed npm ci
# prints why from npm's own log. Against a real HTTPS server on 127.0.0.1
# with the test authority of tests/data/cloud.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
certs="$root/tests/data/cloud"
[ -x "$root/scripts/node/node_modules/.bin/node" ] || { echo "FAIL: the pinned Node is missing (scripts/setup.sh)"; exit 1; }
# shellcheck source=../../scripts/node-env.sh
source "$root/scripts/node-env.sh"
tmp="$(mktemp -d)"
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$tmp"' EXIT

cat >"$tmp/server.js" <<'JS'
const https = require("https"), fs = require("fs"), dir = process.argv[2];
https
  .createServer({ key: fs.readFileSync(dir + "/server.key"), cert: fs.readFileSync(dir + "/server.pem") }, (req, res) => {
    res.writeHead(404, { "content-type": "application/json" });
    res.end("{}");
  })
  .listen(0, "127.0.0.1", function () { console.log(this.address().port); });
JS
node "$tmp/server.js" "$certs" >"$tmp/port" &
server=$!
for _ in $(seq 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port="$(cat "$tmp/port")"
[ -n "$port" ] || { echo "FAIL: the HTTPS server did not start"; exit 1; }
url="https://127.0.0.1:$port"
failed=0
mkdir "$tmp/none"
: >"$tmp/none.pem"

# The system's store holds the test authority, or nothing.
trusting=(env -u NODE_EXTRA_CA_CERTS SSL_CERT_FILE="$certs/ca.pem" SSL_CERT_DIR="$tmp/none")
# Not CI: npm would then also check for its own update, as at a user's.
bare=(env -u NODE_EXTRA_CA_CERTS -u CI SSL_CERT_FILE="$tmp/none.pem" SSL_CERT_DIR="$tmp/none")
probe='fetch(process.argv[1]).then((r) => console.log("status " + r.status), (e) => console.log("error " + e.cause?.code))'
got="$("${trusting[@]}" node -e "$probe" "$url/")"
[ "$got" = "status 404" ] || { echo "FAIL: an authority in the system's store is not trusted: $got"; failed=1; }
got="$("${bare[@]}" node -e "$probe" "$url/")"
[[ "$got" == "error "*  ]] || { echo "FAIL: an unknown authority is trusted: $got"; failed=1; }

# npm ci of a lockfile whose package lives on that server, the authority unknown.
mkdir "$tmp/app"
printf '{"name":"app","version":"1.0.0","dependencies":{"left-pad":"1.3.0"}}\n' >"$tmp/app/package.json"
cat >"$tmp/app/package-lock.json" <<JSON
{"name": "app", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
 "packages": {"": {"name": "app", "version": "1.0.0", "dependencies": {"left-pad": "1.3.0"}},
              "node_modules/left-pad": {"version": "1.3.0", "resolved": "$url/left-pad/-/left-pad-1.3.0.tgz"}}}
JSON
out="$(cd "$tmp/app" && "${bare[@]}" TMPDIR="$tmp" bash -c "source '$root/scripts/node-env.sh' &&
  murmex_npm_ci --cache='$tmp/cache' --registry='$url/' --fetch-retries=0" 2>&1)"
status=$?
if [ "$status" -eq 0 ]; then
  echo "FAIL: npm ci succeeded against an unknown authority"
  failed=1
fi
for want in "GET $url/left-pad/-/left-pad-1.3.0.tgz failed with UNABLE_TO_VERIFY_LEAF_SIGNATURE" \
  "add the" "/usr/local/share/ca-certificates"; do
  grep -qF -- "$want" <<<"$out" || { echo "FAIL: the failed npm ci does not say \"$want\""; failed=1; }
done
[ "$failed" -eq 0 ] || printf 'npm ci said:\n%s\n' "$out"
exit "$failed"
