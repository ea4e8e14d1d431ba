#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the tray host trayer, for the
# tray icon's and balloon's tests (the offscreen platform has no tray).
#   on_x_with_tray.sh COMMAND [ARG...]
set -euo pipefail
displayfd=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfd" 2>/dev/null &
xvfb=$!
tray=""
cleanup() {
  [[ -z $tray ]] || kill "$tray" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$displayfd"
}
trap cleanup EXIT
# Xvfb writes its display number once it accepts clients.
for ((i = 0; i < 300; i++)); do
  [[ -s $displayfd ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "on_x_with_tray: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $displayfd ]] || { echo "on_x_with_tray: no display from Xvfb" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$displayfd")"
trayer --edge top --align right --widthtype pixel --width 120 --height 24 --SetDockType true \
  --transparent false --tint 0x404040 >/dev/null 2>&1 &
tray=$!
# The test waits for the tray itself (VANTREL_EXPECT_TRAY) and fails without one.
# In the ASan build, leak checks stay off here: the X libraries keep
# process-long caches that LeakSanitizer would report as ours.
QT_QPA_PLATFORM=xcb VANTREL_EXPECT_TRAY=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
