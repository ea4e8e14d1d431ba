#!/usr/bin/env bash
# First starts of the tray program for new users under a window manager
# (run by on_x_with_wm.sh): started as the autostart entry does ("/tray"),
# then opened by a second start, the connect window comes up centred on the
# screen and stays there, and that is the place stored. The window manager
# reports the window's corner at the screen's for a moment while it frames
# it; moving the window there kept it there (half of the first starts).
#
#   first_start_place_test.sh TVXGUI
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 TVXGUI" >&2; exit 2; }
program=$1
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -z $pid ]] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL $1" >&2
  failures=$((failures + 1))
}
read -r screen_w screen_h < <(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*\)x\([0-9]*\) pixels.*/\1 \2/p')

# Whether the centre of a WxH rectangle at X,Y lies near the screen's.
near_centre() {
  local dx=$(($1 + $3 / 2 - screen_w / 2)) dy=$(($2 + $4 / 2 - screen_h / 2))
  ((${dx#-} + ${dy#-} <= 80))
}
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
# The client rectangle of window $1 as "X Y W H".
client_rect() {
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /^ *Width:/ {w = $NF} /^ *Height:/ {h = $NF} END {if (w != "") print x, y, w, h}'
}

for round in 1 2 3 4 5 6; do
  home=$work/home$round
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  as_user=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run"
           LANG=C.UTF-8)
  "${as_user[@]}" "$program" /tray >"$home/tray.log" 2>&1 &
  pid=$!
  # Its single-instance socket, then the second start that opens the window.
  for ((i = 0; i < 300; i++)); do
    compgen -G "$home/run/vantrel/*.socket" >/dev/null && break
    sleep 0.05
  done
  "${as_user[@]}" timeout 30 "$program" >/dev/null 2>&1 || fail "round $round: the second start failed"
  window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
  if [[ -z $window ]]; then
    fail "round $round: no window shown"
  else
    # Where it stays: a place the window keeps for a second.
    settled="" last="" since=$(now_ms)
    for ((i = 0; i < 200; i++)); do
      now=$(client_rect "$window")
      if [[ $now != "$last" ]]; then
        last=$now since=$(now_ms)
      elif (($(now_ms) - since >= 1000)) && [[ -n $now ]]; then
        settled=$now
        break
      fi
      sleep 0.1
    done
    # shellcheck disable=SC2086
    if [[ -z $settled ]]; then
      fail "round $round: the window kept moving ($last)"
    elif ! near_centre $settled; then
      fail "round $round: the window at $settled, not centred on ${screen_w}x$screen_h"
    fi
    conf=$home/config/Vantrel/tvxgui.conf
    x=$(sed -n 's/^x=//p' "$conf" 2>/dev/null) y=$(sed -n 's/^y=//p' "$conf" 2>/dev/null)
    read -r _ _ w h <<<"$settled"
    [[ -n $x && -n $y && -n $w ]] && near_centre "$x" "$y" "$w" "$h" ||
      fail "round $round: stored x=$x y=$y, not centred"
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
done
[ $failures -eq 0 ] && echo "ok: 6 first starts centred"
exit $((failures > 0))
