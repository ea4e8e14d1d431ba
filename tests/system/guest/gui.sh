#!/bin/bash
# The system test's hands on a user's display in the machine (run as the
# user with DISPLAY and gui_shots set; see cuser in lib/machine.sh):
#
#   gui.sh tray                    waits for tvxgui's tray icon
#   gui.sh open SHOT               the tray menu's Open; waits for the connect window
#   gui.sh window                  opens the connect window by starting tvxgui again
#   gui.sh connect SHOT SERVER USER PASSWORD_FILE [persistent]
#                                  types into the connect window (the
#                                  screenshot SHOT of it) and presses Connect
#   gui.sh type SHOT SERVER USER PASSWORD_FILE [persistent]
#                                  as connect, without pressing Connect
#   gui.sh press-connect SHOT      presses Connect (Return) in the connect window
#   gui.sh certificate SHOT [SECONDS]
#                                  waits for the certificate question (60 s),
#                                  answers Yes
#   gui.sh question SHOT SECONDS   waits for the certificate question, unanswered
#   gui.sh question-gone SECONDS   waits until no certificate question shows
#   gui.sh windows                 the ids of tvxgui's windows, shown or not
#   gui.sh new-window SHOT SECONDS ID...
#                                  waits for a visible window of tvxgui that
#                                  is none of the IDs nor the tray icon; prints
#                                  "ID WIDTHxHEIGHT TITLE", takes SHOT
#   gui.sh dismiss ID              presses Return in the window ID
#   gui.sh disconnect SHOT         the tray menu's Disconnect
#   gui.sh shot NAME               a screenshot
#   gui.sh hidden [SECONDS]        waits until the connect window is hidden (30 s)
set -euo pipefail
# shellcheck source=../../../scripts/gui-drive.sh
source /opt/systest/gui-drive.sh
mkdir -p "$gui_shots"
connect_window='^Vantrel VPN Client$'

case $1 in
  tray) gui_tray_icon 30 >/dev/null ;;
  open)
    gui_tray_menu 1 "$2"
    gui_window "$connect_window" 20 >/dev/null
    ;;
  window)
    # A second start asks the running instance to open its window.
    tvxgui >/dev/null 2>&1 || true
    gui_window "$connect_window" 20 >/dev/null
    ;;
  connect)
    window=$(gui_window "$connect_window" 20)
    gui_type_login "$window" "$3" "$4" "$5" "${6:-}" "$2"
    ;;
  type)
    window=$(gui_window "$connect_window" 20)
    gui_type_fields "$window" "$3" "$4" "$5" "${6:-}" "$2"
    ;;
  press-connect)
    window=$(gui_window "$connect_window" 20)
    gui_activate "$window"
    gui_shot "$2" >/dev/null
    xdotool key Return
    ;;
  certificate) gui_answer_certificate "${3:-60}" "$2" ;;
  question)
    gui_window "^Certificate for '" "$3" >/dev/null
    sleep 0.5  # the dialog paints after it maps; for the screenshot only
    gui_shot "$2" >/dev/null
    ;;
  question-gone) gui_window_gone "^Certificate for '" "$2" ;;
  windows) gui_windows_sized tvxgui '[0-9]*x[0-9]*' ;;
  new-window)
    shot=$2 end=$((SECONDS + $3))
    shift 3
    while :; do
      for id in $(gui_windows_sized tvxgui '[0-9]*x[0-9]*' visible); do
        [[ " $* " == *" $id "* ]] && continue
        geometry=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd x)
        # The tray icon is no window of its own to the user.
        [[ $geometry == 2[0-9]x2[0-9] ]] && continue
        sleep 0.5  # a window paints after it maps; for the screenshot only
        gui_shot "$shot" >/dev/null
        echo "$id $geometry $(xdotool getwindowname "$id" 2>/dev/null)"
        exit 0
      done
      ((SECONDS < end)) || exit 1
      sleep 0.1
    done
    ;;
  dismiss)
    gui_activate "$2"
    xdotool key Return
    ;;
  disconnect) gui_tray_menu 2 "$2" ;;
  shot) gui_shot "$2" >/dev/null ;;
  hidden) gui_window_gone "$connect_window" "${2:-30}" ;;
  *) echo "gui.sh: unknown command $1" >&2; exit 2 ;;
esac
