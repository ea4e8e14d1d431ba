#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the tray host trayer, for the
# tray icon's and balloon's tests (the offscreen platform has no tray).
#   on_x_with_tray.sh COMMAND [ARG...]
set -euo pipefail
# shellcheck source=x_display.sh
source "$(dirname "$0")/x_display.sh"
start_x on_x_with_tray
trayer --edge top --align right --widthtype pixel --width 120 --height 24 --SetDockType true \
  --transparent false --tint 0x404040 >/dev/null 2>&1 &
x_helper=$!
# The test waits for the tray itself (VANTREL_EXPECT_TRAY) and fails without one.
# In the ASan build, leak checks stay off here: the X libraries keep
# process-long caches that LeakSanitizer would report as ours.
QT_QPA_PLATFORM=xcb VANTREL_EXPECT_TRAY=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
