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
#   gui.sh certificate SHOT [SECONDS]
#                                  waits for the certificate question (60 s),
#                                  answers Yes
#   gui.sh disconnect SHOT         the tray menu's Disconnect
#   gui.sh shot NAME               a screenshot
#   gui.sh hidden                  waits until the connect window is hidden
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
  certificate) gui_answer_certificate "${3:-60}" "$2" ;;
  disconnect) gui_tray_menu 2 "$2" ;;
  shot) gui_shot "$2" >/dev/null ;;
  hidden) gui_window_gone "$connect_window" 30 ;;
  *) echo "gui.sh: unknown command $1" >&2; exit 2 ;;
esac
