# shellcheck shell=bash
# l: a tray program knows its own attempt across a restart of the service,
# which numbers its connections from 1 again. alice (a fresh tray program)
# and bob have their tray programs running; after a restart, alice's tray
# makes two attempts (to the test server's address at a port where nothing
# listens: refused at once), ids 1 and 2. The service restarts again. bob,
# through his control client, connects to that closed port (his connection
# gets id 1), then to the test server as "demo" (id 2), up to "connected",
# and disconnects. Meanwhile alice has typed the test server, "demo" and
# her password into her window without pressing Connect. Her window stays
# shown, her user.cfg and last server stay as they were, and her Connect
# then sends what she typed: she is connected to the test server.
# Screenshots: $out/shots/alice/l-*.png.

l_closed_port=4091  # at the test server's address; nothing listens there

# Restarts the service; true once both users' tray programs have logged in
# to the new one.
l_restart() {
  local user
  declare -A links=()
  for user in alice bob; do links[$user]=$(gui_log_count "$user" "$gui_link_pattern"); done
  cexec systemctl reset-failed tvxsvc.service 2>/dev/null || true
  cexec systemctl restart tvxsvc.service
  unit_wait tvxsvc.service active 30 || return 1
  for user in alice bob; do
    gui_log_wait "$user" "$gui_link_pattern" "${links[$user]:-0}" 40 || return 1
  done
}

# alice's user.cfg and the last server her tray program keeps.
l_alice_files() {
  cexec sh -c 'f=/home/alice/.config/Vantrel/VpnClient/user.cfg; if [ -e $f ]; then sha256sum $f | cut -c1-16; else echo "no user.cfg"; fi;
    grep -h "^lastConnected=" /home/alice/.config/Vantrel/tvxgui.conf 2>/dev/null || echo "lastConnected none"' |
    paste -sd' '
}

step_l() {
  step_begin l "after a restart of the service, another user's connection with an id a tray used is not that tray's"
  local user
  # A fresh tray program for alice: it has sent no connect before.
  session_stop alice
  config_keep alice
  for user in alice bob; do
    if ! { session_start "$user" && gui "$user" tray; }; then
      fail "no tray program for $user"
      l_end
      return
    fi
  done
  if cexec test -s "$persistent_cfg" || ! l_restart; then
    fail "the service did not start afresh with both trays linked (persistent.cfg: $(cexec ls "$persistent_cfg" 2>&1))"
    l_end
    return
  fi

  # alice's two attempts: ids 1 and 2 of this run of the service.
  local i ok=1
  gui alice window || ok=0
  for i in 1 2; do
    ((ok)) || break
    gui alice connect "l-0$i-attempt-$i" "$server_address:$l_closed_port" alice /var/tmp/systest/alice/vpn-password
    # Another login sees a failed connection as disconnected.
    status_wait "^state=0 .* vpnId=$i " 20 || ok=0
  done
  if ((ok)); then
    pass "alice's tray made attempts 1 and 2 ($server_address:$l_closed_port, refused)"
  else
    fail "alice's attempts did not end as expected: $last_status"
    gui_evidence alice
    l_end
    return
  fi
  gui alice shot l-03-attempts-failed

  if l_restart; then pass "the service restarted; alice's and bob's tray programs logged in again"
  else fail "the trays did not log in again after the restart"; l_end; return; fi

  # bob takes id 1 with a connect to the closed port.
  local gui_from
  if ! control_open l-bob bob; then
    fail "bob's control client did not log in: $(paste -sd' ' "$out/l-bob.log")"
    l_end
    return
  fi
  gui_from=$(gui_log_lines alice)
  control_send l-bob "select connect('$server_address', '$l_closed_port', 'bob', 'no password', '0')"
  status_wait "^state=0 .* vpnId=1 " 20 || fail "bob's connect to the closed port did not end: $last_status"
  gui_log_since_wait alice "$gui_from" "$(gui_status_pattern disconnected)" 20 ||
    fail "alice's tray program did not see the end of bob's connection 1"

  # alice types what she will connect to; bob connects as id 2.
  local before after
  gui alice window
  gui alice type l-04-alice-typed "$server_address:$server_port" demo /var/tmp/systest/alice/vpn-password
  before=$(l_alice_files)
  gui_from=$(gui_log_lines alice)
  control_send l-bob "select connect('$server_address', '$server_port', 'demo', '$(cat "$work/password")', '0')" \
    "wait 2 60" "select acceptCertificate('\$vpnId', '1')" "wait 3 60"
  if status_wait "^state=3 .* vpnId=2 user=demo$" 60; then
    pass "bob's connection with id 2, the id of alice's second attempt before the restart, is up ($last_status)"
  else
    fail "bob's connection is not up as id 2: $last_status"
    tail -n 5 "$out/l-bob.log" | evidence
  fi
  if ! gui_log_since_wait alice "$gui_from" "$(gui_status_pattern connected)" 20; then
    fail "alice's tray program did not see bob's connection come up"
  fi
  # The window takes the status in right after that line.
  if gui alice hidden 3; then fail "alice's window hid when bob's connection came up"
  else pass "alice's window stays shown while bob's connection is up"; fi
  gui alice shot l-05-bob-connected
  after=$(l_alice_files)
  if [ "$after" = "$before" ]; then pass "alice's user.cfg and last server are unchanged by bob's connection ($after)"
  else fail "bob's connection changed alice's user.cfg or last server: $before -> $after"; l_user_cfg; fi

  gui_from=$(gui_log_lines alice)
  control_send l-bob "select disconnect('\$vpnId', '0')" "wait 0 30"
  status_wait '^state=0 ' 30 || fail "bob's connection did not end: $last_status"
  gui_log_since_wait alice "$gui_from" "$(gui_status_pattern disconnected)" 20 ||
    fail "alice's tray program did not see bob's connection end"
  if gui alice hidden 1; then fail "alice's window is hidden after bob's connection ended"
  else pass "alice's window stays shown after bob's connection ended"; fi
  gui alice shot l-06-bob-disconnected
  after=$(l_alice_files)
  if [ "$after" = "$before" ]; then pass "alice's user.cfg and last server are unchanged after bob's connection ended"
  else fail "bob's connection changed alice's user.cfg or last server: $before -> $after"; l_user_cfg; fi
  control_close l-bob

  # What she typed is what her Connect sends (the window opened from the
  # tray, should it have hidden).
  gui alice window || true
  gui alice press-connect l-07-alice-connects
  local end=$((SECONDS + 30)) sent_by=$((SECONDS + 10))
  while ((SECONDS < end)); do
    last_status=$(service_status)
    [[ $last_status =~ ^state=3\  ]] && break
    # Her connect refused, or none sent.
    [[ $last_status =~ ^state=0\ .*vpnId=([0-9]+) ]] && { ((BASH_REMATCH[1] > 2 || SECONDS > sent_by)) && break; }
    gui alice certificate l-08-question 1 >/dev/null 2>&1 || true
  done
  if [[ $last_status =~ ^state=3\ .*server=$server_address\ vpnId=3\ user=demo$ ]]; then
    pass "alice's Connect sent what she had typed: connected to $server_address as demo ($last_status)"
    gui alice hidden 10 || fail "alice's window stayed open once she was connected"
    gui alice shot l-09-alice-connected
    gui alice disconnect l-10-tray-menu
    status_wait '^state=0 ' 30 || fail "alice's tray menu's Disconnect did not end her connection: $last_status"
  else
    fail "alice's Connect did not send what she had typed (the test server, demo, her password): $last_status"
    cexec grep -E 'Connect\(User' /var/log/vantrel/debug.log | tail -n 3 | evidence
    gui alice shot l-09-not-connected
  fi
  l_end
}

# alice's user.cfg with the passwords left out, for a failure.
l_user_cfg() {
  cexec sed 's/<password>[^<]*</<password>…</' /home/alice/.config/Vantrel/VpnClient/user.cfg 2>&1 | evidence
}

# Leaves alice's settings as they were before the step, her tray running.
l_end() {
  control_close l-bob
  session_stop alice
  config_restore alice
  session_start alice && gui alice tray || true
  shots_collect
  step_end
}
