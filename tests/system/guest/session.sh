#!/bin/bash
# A user's graphical session in the machine (started by the system test as
# `systemd-run --uid=USER -p PAMName=login`, which gives it a logind
# session): an Xvfb display with the tray host trayer, the tray program as
# the package's autostart entry starts it (`tvxgui /tray`), and, when the
# test left the user an administrator's password, a polkit agent for it
# (agent.py). What the test reads is kept in $XDG_RUNTIME_DIR/systest:
# display, command, tvxgui.pid, tvxgui.exit (its exit status when it ends),
# the programs' output.
set -u
state=$XDG_RUNTIME_DIR/systest
rm -rf "$state"
mkdir -p "$state"
# shellcheck source=../../../scripts/gui-drive.sh
source /opt/systest/gui-drive.sh

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display.new" >"$state/xvfb.log" 2>&1 &
xvfb=$!
for ((i = 0; i < 300; i++)); do
  [ -s "$state/display.new" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "session: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$state/display.new" ] || { echo "session: Xvfb gave no display in 30 s" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$state/display.new")
export DISPLAY
trayer --edge top --align right --widthtype pixel --width 120 --height 24 --SetDockType true \
  --transparent false --tint 0x404040 >"$state/trayer.log" 2>&1 &
# The tray must be there before tvxgui starts, or it opens its window
# instead of an icon.
gui_window '^panel$' 30 >/dev/null || { echo "session: the tray host trayer did not start" >&2; exit 1; }
echo "$DISPLAY" >"$state/display"
rm -f "$state/display.new"

# The command of the package's autostart entry, as a desktop would start it.
entry=/etc/xdg/autostart/vantrel-tvxgui.desktop
read -ra command < <(sed -n 's/^Exec=//p' "$entry" 2>/dev/null | head -n 1)
((${#command[@]})) || { echo "session: $entry has no Exec= line" >&2; exit 1; }
echo "${command[*]}" >"$state/command"
"${command[@]}" >"$state/tvxgui.out" 2>&1 &
gui=$!
echo "$gui" >"$state/tvxgui.pid"
# The polkit agent for tvxgui (pkexec's caller), when the test left the
# password someone would type.
agent_password=/var/tmp/systest/$USER/agent-password
if [ -r "$agent_password" ]; then
  python3 /opt/systest/agent.py "$agent_password" "$gui" >"$state/agent.log" 2>&1 &
fi
wait "$gui"
echo $? >"$state/tvxgui.exit"
# The display stays for the screenshots until the session is stopped.
wait "$xvfb"
