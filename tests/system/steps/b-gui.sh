# shellcheck shell=bash
# b: an ordinary user (alice, uid 1000, in no administrators' group) in a
# logind session runs `tvxgui /tray` under Xvfb with the tray host trayer,
# opens the connect window from the tray menu, types server, user and
# password, answers the certificate question, pings through the tunnel and
# disconnects from the tray menu. Screenshots: $out/shots/alice/b-*.png.

# Starts USER's session and checks it is what a desktop login gives.
session_checks() {
  local user=$1 session groups
  groups=$(cexec id -nG "$user")
  if ! grep -qwE 'sudo|adm|root|wheel' <<<"$groups"; then pass "$user (uid $(cexec id -u "$user")) is in no administrators' group ($groups)"
  else fail "$user is an administrator: $groups"; fi
  if ! session_start "$user"; then
    fail "no graphical session for $user"
    return 1
  fi
  session=$(session_of "$user" || true)
  if [[ $session == "Active=yes Class=user Id="*" Remote=no Seat=seat0 State=active Type=x11" ]]; then
    pass "$user has an active local logind session on seat0 ($session), XDG_RUNTIME_DIR /run/user/$(cexec id -u "$user")"
  else
    fail "$user has no active local logind session: ${session:-none}"
  fi
  local started_as
  if gui "$user" tray; then
    started_as=$(cexec cat "/run/user/$(cexec id -u "$user")/systest/command" 2>/dev/null)
    pass "$user's tvxgui, started as the autostart entry says ($started_as), shows its icon in the tray"
  else fail "$user's tvxgui shows no tray icon"; gui_evidence "$user"; return 1; fi
}

# Waits until USER's tvxgui has logged in to the service.
gui_linked() {
  local user=$1
  if gui_log_wait "$user" "$gui_link_pattern" 0 20; then
    pass "$user's tvxgui logged in to the service"
  else
    fail "$user's tvxgui never reached the service (the window would say the service is not running)"
    gui_evidence "$user"
    return 1
  fi
}

step_b() {
  step_begin b "an ordinary user connects and disconnects through tvxgui's windows and tray menu"
  if session_checks alice; then
    gui alice shot b-01-tray
    if ! gui_linked alice; then
      gui alice open b-02-tray-menu && gui alice shot b-03-not-linked
      fail "alice cannot connect: her tvxgui has no link to the service"
    elif ! gui alice open b-02-tray-menu; then
      fail "the tray menu's Open showed no connect window"
      gui alice shot b-02-no-window
    else
      pass "the tray menu's Open shows the connect window"
      gui alice shot b-03-connect-window
      gui alice connect b-04-typed "$server_address:$server_port" demo /var/tmp/systest/alice/vpn-password
      if gui alice certificate b-05-certificate-question; then
        pass "the certificate question came and was answered Yes"
      else
        fail "no certificate question came"
        gui alice shot b-05-no-question
        gui_evidence alice
      fi
      if status_wait '^state=3 ' 60; then
        pass "connected ($last_status)"
        if gui alice hidden; then pass "the connect window hid once connected"
        else fail "the connect window stayed open"; fi
        gui alice shot b-06-connected
        if cexec runuser -u alice -- ping -c 2 -W 3 "$pushed_host" >/dev/null 2>&1; then
          pass "alice pings $pushed_host through the tunnel"
        else
          fail "alice's ping to $pushed_host got no answer"
        fi
        if gui alice disconnect b-07-tray-menu-connected && status_wait '^state=0 ' 30; then
          pass "the tray menu's Disconnect ended the connection ($last_status)"
        else
          fail "the tray menu's Disconnect did not end the connection: $last_status"
        fi
        gui alice shot b-08-disconnected
      else
        fail "not connected: $last_status"
        gui_evidence alice
      fi
    fi
    if [ -n "$(gui_pid alice)" ]; then pass "alice's tvxgui still runs"
    else fail "alice's tvxgui $(gui_end alice)"; gui_evidence alice; fi
  fi
  shots_collect
  step_end
}
