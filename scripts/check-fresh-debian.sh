#!/usr/bin/env bash
# Checks the README's two commands on a freshly bootstrapped Debian 12. Run by
# hand as root (it takes long; CI does not run it):
#   scripts/check-fresh-debian.sh [--run-only] [--user] [--reuse] [--jobs N] [--cpus LIST] [--ccache DIR] [--mirror URL] [DIR]
# Bootstraps bookworm (minbase) into DIR (default: a new folder under /var/tmp)
# with only git, make and ca-certificates, clones this checkout's HEAD into it
# and, inside that system:
#   1. make run   must install what is missing and build murmex with the real
#                 web UI, installing none of scripts/apt-packages-test.txt
#                 (murmex itself cannot start there: no display);
#   2. make test  installs the rest and runs every test (left out with --run-only).
# --user runs both as a normal user with sudo instead of as root. --jobs
# limits the CPUs used (default 3), --cpus says which (default the first N,
# so two checks can run side by side); --ccache shares a compiler cache folder;
# --reuse keeps the system already bootstrapped in DIR (a new clone still).
# Certificates of this machine's own authorities (/usr/local/share/
# ca-certificates, e.g. for a TLS-inspecting proxy) are carried over into its
# system store, and nothing else tells Node about them.
# Prints how long each step took. DIR is kept for a look afterwards.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

run_only="" as_user="" reuse="" jobs=3 cpus="" ccache="" mirror="http://deb.debian.org/debian" dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --run-only) run_only=1 ;;
    --user) as_user=1 ;;
    --reuse) reuse=1 ;;
    --jobs) jobs="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    --ccache) ccache="$(cd "$2" && pwd)"; shift ;;
    --mirror) mirror="$2"; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) dir="$1" ;;
  esac
  shift
done
cpus="${cpus:-0-$((jobs - 1))}"
[ "$(id -u)" -eq 0 ] || { echo "check-fresh-debian: run this as root" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
dir="${dir:-$(mktemp -d /var/tmp/murmex-fresh.XXXXXX)}"
mkdir -p "$dir"
root="$(cd "$dir" && pwd)"
logs="$root.logs"
mkdir -p "$logs"
commit="$(git -C "$src" rev-parse HEAD)"
[ -z "$(git -C "$src" status --porcelain)" ] || echo "check-fresh-debian: uncommitted changes are not part of the check ($commit is)"

step() {
  local name="$1" start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  echo "   $name: $((SECONDS - start)) s, exit $status (log: $logs/$name.log)"
  return $status
}

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mounted+=("$root$2")
}

user_home=/root
in_chroot() {
  local cmd="cd $user_home/murmex && $*"
  local -a env=(env -i "HOME=$user_home" TERM=dumb LANG=C.UTF-8
                PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local -a run=(bash -c "$cmd")
  [ -n "$as_user" ] && run=(USER=dev su dev -s /bin/bash -c "$cmd")
  # The new system becomes the root of a mount namespace of its own rather
  # than a chroot: in a chroot the kernel refuses user namespaces, which
  # WebKit's and Chromium's sandboxes and the full-disk test need as a user.
  taskset -c "$cpus" unshare --mount --propagation private -- bash -c \
    'cd "$1" && mkdir -p .oldroot && pivot_root . .oldroot && cd / && umount -l /.oldroot && shift && exec "$@"' \
    _ "$root" "${env[@]}" "${run[@]}"
}

extra=git,make,ca-certificates
[ -n "$as_user" ] && extra+=,sudo
if [ -z "$reuse" ] || [ ! -x "$root/usr/bin/apt-get" ]; then
  step debootstrap debootstrap --variant=minbase --include="$extra" bookworm "$root" "$mirror"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null 2>&1
fi
# WebKit's sandbox (bubblewrap) needs / to be a mount point.
mount --bind "$root" "$root"
mounted+=("$root")
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
bind /sys /sys
bind /dev /dev
bind /dev/pts /dev/pts
bind /dev/shm /dev/shm
if [ -n "$as_user" ] && [ ! -d "$root/home/dev" ]; then
  chroot "$root" useradd -m -s /bin/bash dev
  echo 'dev ALL=(ALL) NOPASSWD:ALL' >"$root/etc/sudoers.d/dev"
  chmod 0440 "$root/etc/sudoers.d/dev"
fi
[ -n "$as_user" ] && user_home=/home/dev
if [ -n "$ccache" ]; then
  bind "$ccache" "$user_home/.cache/ccache"
fi
rm -rf "${root:?}$user_home/murmex"
git clone -q "$src" "$root$user_home/murmex"
git -C "$root$user_home/murmex" checkout -q --detach "$commit"
[ -n "$as_user" ] && chroot "$root" chown -R dev:dev "$user_home"

# What the bare system already has (dash, say; with --reuse also what earlier
# runs installed) was not installed by make run.
before="$(chroot "$root" dpkg-query -W -f='${Package}\n' | sort)"

# 1. make run: the build, then the start, which fails for want of a display.
status=0
step make-run in_chroot make run "JOBS=$jobs" || status=$?
checkout="$root$user_home/murmex"
failed=0
if [ ! -x "$checkout/build/bin/murmex" ]; then
  echo "FAIL: make run built no murmex"
  failed=1
elif [ "$status" -ne 0 ] && ! grep -q "murmex needs an X11 display" "$logs/make-run.log"; then
  echo "FAIL: make run stopped before murmex started"
  failed=1
fi
if [ -f "$checkout/build/ui/build-failed" ] || ! grep -q 'embedded_ui_kind() { return "dist"; }' \
  "$checkout/build/generated/murmex_assets.cpp" 2>/dev/null; then
  echo "FAIL: murmex embeds the stand-in page, not the web UI (see $checkout/build/ui/build.log)"
  failed=1
fi
mapfile -t test_only < <(grep -v '^\s*#' "$checkout/scripts/apt-packages-test.txt" | grep -v '^\s*$')
leaked="$(chroot "$root" dpkg-query -W -f='${Status} ${Package}\n' "${test_only[@]}" 2>/dev/null |
  awk '/ installed /{print $4}' | sort | comm -13 <(printf '%s\n' "$before") - | tr '\n' ' ' || true)"
if [ -n "$leaked" ]; then
  echo "FAIL: make run installed test-only packages: $leaked"
  failed=1
fi
echo "   Node used: $(chroot "$root" "$user_home/murmex/scripts/node/node_modules/.bin/node" --version 2>&1)"
[ "$failed" -eq 0 ] && echo "OK: make run built murmex with the web UI and no test-only package"

# 2. make test.
if [ -z "$run_only" ]; then
  if step make-test in_chroot make test "JOBS=$jobs"; then
    echo "OK: make test passed"
  else
    echo "FAIL: make test (tail of $logs/make-test.log):"
    tail -n 40 "$logs/make-test.log"
    failed=1
  fi
fi
exit $failed
