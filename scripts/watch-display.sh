#!/usr/bin/env bash
# Watches an X display while the tests run and reports key events that were
# synthesized there (XTest or any other non-physical device): the tests have
# displays of their own, so there must be none. The user's own typing on a
# physical keyboard is not counted.
#   watch-display.sh start DISPLAY DIR
#   watch-display.sh check DISPLAY DIR
set -uo pipefail
cmd="$1" display="$2" dir="$3"

case "$cmd" in
start)
  if ! command -v xinput >/dev/null; then
    echo "watch-display: xinput is missing; $display is not watched" >&2
    exit 1
  fi
  # Physical keyboards at the start; every other source counts as synthetic.
  DISPLAY="$display" xinput list --short 2>/dev/null \
    | grep 'slave  keyboard' | grep -v XTEST \
    | sed -n 's/.*id=\([0-9]*\).*/\1/p' > "$dir/physical"
  DISPLAY="$display" xinput test-xi2 --root > "$dir/events" 2>/dev/null &
  echo $! > "$dir/pid"
  sleep 0.3
  if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "watch-display: cannot watch $display" >&2
    exit 1
  fi
  ;;
check)
  kill "$(cat "$dir/pid")" 2>/dev/null
  wait "$(cat "$dir/pid")" 2>/dev/null
  # "EVENT type 13 (RawKeyPress)" is followed by "device: MASTER (SOURCE)".
  synthetic=$(awk -v physical="$(tr '\n' ' ' < "$dir/physical")" '
    BEGIN { n = split(physical, ids, " "); for (i = 1; i <= n; i++) known[ids[i]] = 1 }
    /RawKeyPress/ { raw = 1; next }
    raw && /device:/ { gsub(/[()]/, "", $3); if (!($3 in known)) count++; raw = 0 }
    END { print count + 0 }' "$dir/events")
  if [ "$synthetic" -gt 0 ]; then
    echo "watch-display: $synthetic synthesized key presses reached $display during the tests" >&2
    exit 1
  fi
  echo "watch-display: no test touched $display"
  ;;
*)
  echo "usage: watch-display.sh start|check DISPLAY DIR" >&2
  exit 2
  ;;
esac
