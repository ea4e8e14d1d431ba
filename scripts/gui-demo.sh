# Shared by scripts/run gui (source it after tunnel-netns.sh and
# service-demo.sh; needs root): the tray program tvxgui in the client
# namespace against the service there, driven like a user would: server,
# user and password typed into the connect window, Connect, the certificate
# question answered with Yes, connected, the tray menu, Disconnect.
#
# With a display ($DISPLAY answers) the windows show there. Without one an
# Xvfb display with the tray host trayer is made, and a screenshot of each
# step is saved into $gui_shots (named when the run starts).
#
# Globals read: client_ns work tunnel_server_address tunnel_port; gui_program.
# Sets gui_pid, xvfb_pid, tray_pid (added to extra_pids for tunnel_down).
# The windows are driven by the functions of gui-drive.sh.

# shellcheck source=gui-drive.sh
source "$(dirname "${BASH_SOURCE[0]}")/gui-drive.sh"

gui_display_up() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    gui_shots=""
    say "windows on the display $DISPLAY"
    return 0
  fi
  # A display number of Xvfb's own choosing, written once it accepts
  # clients: a number picked here could be another program's display, which
  # the demo would then drive (and an Xvfb that failed on it go unseen).
  local i displayfd=$work/xvfb.display
  : >"$displayfd"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfd" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  extra_pids+=("$xvfb_pid")
  for ((i = 0; i < 300; i++)); do
    [ -s "$displayfd" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$displayfd" ]; then
    cat "$work/xvfb.log" >&2
    echo "run: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$displayfd")"
  trayer --edge top --align right --widthtype pixel --width 120 --height 24 --SetDockType true \
    --transparent false --tint 0x404040 >"$work/trayer.log" 2>&1 &
  tray_pid=$!
  extra_pids+=("$tray_pid")
  gui_shots=${VANTREL_GUI_SHOTS:-$root/build/gui-screenshots/$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$gui_shots"
  say "no display: Xvfb $DISPLAY with the tray host trayer; screenshots into $gui_shots"
}

gui_demo() {
  gui_display_up
  # The program's own home, so that the user's settings stay as they are.
  local home=$work/gui-home
  mkdir -p "$home/runtime"
  chmod 700 "$home" "$home/runtime"
  (umask 077 && tr -d '\n' <"$work/password" >"$work/password.typed")

  say "tvxgui in $client_ns (home $home)"
  # VANTREL_ROOT: the service's published certificate is under its test root.
  ip netns exec "$client_ns" env VANTREL_ROOT="$work/root" DISPLAY="$DISPLAY" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=xcb \
    "$gui_program" >"$work/gui.log" 2>&1 &
  gui_pid=$!
  extra_pids+=("$gui_pid")
  local window
  if ! window=$(gui_window '^Vantrel VPN Client$' 30); then
    cat "$work/gui.log" >&2
    echo "run: the connect window did not open" >&2
    exit 1
  fi
  sleep 0.5
  gui_shot 01-connect-window

  say "type server $tunnel_server_address:$tunnel_port, user demo and the password; Connect"
  gui_type_login "$window" "$tunnel_server_address:$tunnel_port" demo "$work/password.typed" "" 02-typed

  say "the certificate question: Yes"
  if ! gui_answer_certificate 60 03-certificate-question; then
    gui_shot 03-no-question
    cat "$work/gui.log" >&2
    echo "run: no certificate question came" >&2
    exit 1
  fi

  say "connected: the adapter has its address"
  local i
  for ((i = 0; i < 600; i++)); do
    ip -n "$client_ns" -4 -br addr show dev vvnet0 | grep -q '[0-9]\.[0-9]' && break
    sleep 0.1
  done
  ip -n "$client_ns" -br addr show dev vvnet0 | sed 's/^/   /'
  sleep 1
  gui_shot 04-connected

  say "the tray menu: Disconnect"
  if ! gui_tray_menu 2 05-tray-menu; then
    echo "   no tray icon found; Disconnect from the connect window"
    gui_activate "$window"
  fi
  for ((i = 0; i < 300; i++)); do
    ip -n "$client_ns" -4 -br addr show dev vvnet0 | grep -q '[0-9]\.[0-9]' || break
    sleep 0.1
  done
  sleep 1
  gui_shot 06-disconnected

  say "tvxgui ends"
  kill -TERM "$gui_pid" 2>/dev/null || true
  wait "$gui_pid" 2>/dev/null || true
  [ -z "$gui_shots" ] || say "screenshots: $gui_shots"
}
