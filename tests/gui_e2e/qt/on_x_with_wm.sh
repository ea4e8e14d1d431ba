#!/usr/bin/env bash
# Runs a command on a private Xvfb display managed by openbox, for the
# window tests that need a window manager framing and placing the windows
# (the offscreen platform and a bare X server frame nothing).
#   on_x_with_wm.sh COMMAND [ARG...]
set -euo pipefail
# shellcheck source=x_display.sh
source "$(dirname "$0")/x_display.sh"
start_x on_x_with_wm
openbox --sm-disable >/dev/null 2>&1 &
x_helper=$!
# openbox names itself on the root window once it manages the display.
for ((i = 0; i < 300; i++)); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$x_helper" 2>/dev/null || { echo "on_x_with_wm: openbox did not start" >&2; exit 1; }
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  { echo "on_x_with_wm: openbox does not manage the display" >&2; exit 1; }
# In the ASan build, leak checks stay off here: the X libraries keep
# process-long caches that LeakSanitizer would report as ours.
QT_QPA_PLATFORM=xcb VANTREL_EXPECT_WM=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
