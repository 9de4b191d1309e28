#!/usr/bin/env bash
# Two launches of the real program: the first shows its start-up frame on an
# X server of the test's own; a second launch, with no display at all, hands
# its arguments to the first through the mailbox and ends with 0.
set -euo pipefail
# The mailbox is one per user: run with a /dev/shm of our own where we may,
# so another tovaro of this user (a developer's, another test's) stays out.
if [[ -z "${TOVARO_PRIVATE_SHM:-}" ]] && unshare -m sh -c 'mount -t tmpfs tmpfs /dev/shm' 2>/dev/null; then
  exec unshare -m env TOVARO_PRIVATE_SHM=1 sh -c 'mount -t tmpfs tmpfs /dev/shm && exec bash "$@"' sh "$0" "$@"
fi
exe="$1"
tmp="$(mktemp -d)"
xpid=""
first=""
cleanup() {
  [[ -n "$first" ]] && kill "$first" 2>/dev/null && wait "$first" 2>/dev/null || true
  [[ -n "$xpid" ]] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits (bounded) until the file holds the text.
wait_for() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1"; cat "$1" || true
  return 1
}

Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$tmp/display" 2>"$tmp/xvfb.log" &
xpid=$!
wait_for "$tmp/display" '[0-9]'
display=":$(head -n1 "$tmp/display")"

export APPDATA="$tmp/app" ASAN_OPTIONS=detect_leaks=0
DISPLAY="$display" QENT_VORLIX_APP_DEBUG=1 "$exe" --first >"$tmp/first.out" 2>&1 &
first=$!
wait_for "$tmp/first.out" 'qentMain start'
if ! kill -0 "$first" 2>/dev/null; then
  echo "the first launch ended at once (another instance of this user runs?)"; cat "$tmp/first.out"; exit 1
fi

rc=0
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --second >"$tmp/second.out" 2>&1 || rc=$?
if [[ $rc -ne 0 ]]; then echo "second launch ended with $rc"; cat "$tmp/second.out"; exit 1; fi
if grep -q 'qentMain start' "$tmp/second.out"; then echo "the second launch started a GUI"; exit 1; fi
wait_for "$tmp/first.out" 'share mem run get args'
kill -0 "$first" || { echo "the first launch did not keep running"; exit 1; }
echo "second launch forwarded its arguments"
