# shellcheck shell=bash
# d: the ordinary user alice makes the machine's persistent connection in
# tvxgui's connect window ("Save password" and "Persistent connection"
# ticked): tvxgui runs `pkexec tvxadm`, polkit asks alice's agent for an
# administrator's password and gets carol's. The server pushes 250 routes
# from here on: the machine's connection logs every route line and the
# list's maintenance, nothing held back for alice. Meanwhile bob, another
# ordinary user, sends reloadConfig whenever his status shows the switch-on
# under way (persistent, connecting: before the certificate question, while
# it is open and while polkit asks); the connection is made all the same,
# as the machine's. After a reboot the
# adapter, the service and the persistent connection are up with nobody
# logged in. bob, in his own active session, is refused when his agent
# gives a wrong password.

persistent_cfg=/etc/vantrel/vpnclient/persistent.cfg

# Writes persistent.cfg by hand as root, as the README shows: the test
# server's connection as demo, active, described as $1.
persistent_cfg_write() {
  cexec install -d -m 0700 /etc/vantrel/vpnclient
  cexec install -m 0600 /dev/stdin "$persistent_cfg" <<XML
<config>
  <connections>
    <connection type="persistent">
      <description>$1</description>
      <server>$server_address</server>
      <port>$server_port</port>
      <username>demo</username>
      <password>NUL:$(cat "$work/password")</password>
      <fingerprint>$fingerprint</fingerprint>
      <active>1</active>
    </connection>
  </connections>
</config>
XML
}

# persistent.cfg by hand, so that the reboot is still tried when the window
# could not make it.
persistent_by_hand() {
  persistent_cfg_write "system test"
  cexec systemctl restart tvxsvc.service
}

# The test server again, pushing 249 routes 10.201.<i>.0/24 besides its
# own: 250 in all. Its certificate is a new one ($fingerprint).
server_with_250_routes() {
  local routes=() i
  for ((i = 0; i < 249; i++)); do routes+=(--route "10.201.$i.0/24"); done
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_up "$server_program" --dns "$server_dns" --domain "$server_domain" "${routes[@]}"
}

# The service's log from byte `from` on (1-based, as tail -c + counts).
log_from() { cexec tail -c "+$2" "/var/log/vantrel/$1" 2>/dev/null; }

# bob's reloads while alice switches the connection on (reload-loop.sh).
d_reload_stop=/var/tmp/systest/d-reload-stop
d_reload_pid=
d_reloads_begin() {
  cexec rm -f "$d_reload_stop"
  cexec runuser -u bob -- /opt/systest/reload-loop.sh "$d_reload_stop" 300 >"$out/d-bob-reloads.log" 2>&1 &
  d_reload_pid=$!
}
d_reloads_end() {
  [ -n "$d_reload_pid" ] || return 0
  cexec touch "$d_reload_stop"
  wait "$d_reload_pid" 2>/dev/null || true
  d_reload_pid=
}

step_d() {
  step_begin d "the persistent connection through pkexec tvxadm, from a server pushing 250 routes, each logged; up after a reboot; refused without the password"
  # The helper must be where the package puts it and where polkit's action
  # and tvxgui look for it.
  local helper action_path depends
  helper=$(cexec dpkg -S /usr/libexec/vantrel/tvxadm 2>/dev/null | cut -d: -f1 || true)
  action_path=$(cexec pkaction --action-id com.vantrel.tvxadm --verbose 2>/dev/null |
    sed -n 's/.*org.freedesktop.policykit.exec.path -> //p')
  if [ "$action_path" = /usr/libexec/vantrel/tvxadm ]; then
    pass "polkit's action com.vantrel.tvxadm names the installed helper /usr/libexec/vantrel/tvxadm"
  else
    fail "polkit's action com.vantrel.tvxadm names ${action_path:-nothing}; the package installs /usr/libexec/vantrel/tvxadm (the build folder's install prefix was baked in)"
  fi
  depends=$(cexec dpkg-query -W -f='${Depends}' "${helper:-vantrel}" 2>/dev/null || true)
  if grep -qw pkexec <<<"$depends"; then pass "${helper:-the package with tvxadm} depends on pkexec"
  else fail "${helper:-the package with tvxadm} does not depend on pkexec (Depends: $depends)"; fi

  if server_with_250_routes; then
    note "the test server pushes 250 routes now (fingerprint $fingerprint)"
  else
    fail "the test server did not start again with 250 routes"
  fi
  local debug_from error_from
  debug_from=$(($(cexec stat -c %s /var/log/vantrel/debug.log 2>/dev/null || echo 0) + 1))
  error_from=$(($(cexec stat -c %s /var/log/vantrel/error.log 2>/dev/null || echo 0) + 1))

  # alice logs in again: a fresh tvxgui, whose window opens with the focus
  # in its first field.
  local before="" made=0
  session_stop alice
  if session_start alice && session_activate alice && gui alice tray; then
    if cwait 30 grep -q '^agent registered' /run/user/1000/systest/agent.log; then
      pass "alice's session has a polkit agent for her tvxgui"
    else
      fail "alice's polkit agent did not register"
      cexec cat /run/user/1000/systest/agent.log 2>&1 | evidence
    fi
    before=$(cexec grep -c 'AUTHENTICATION COMPLETE' /run/user/1000/systest/agent.log || true)
    d_reloads_begin
    if ! gui_linked alice; then
      fail "alice cannot make the persistent connection: her tvxgui has no link to the service"
    elif gui alice window; then
      gui alice connect d-01-persistent-typed "$server_address:$server_port" demo \
        /var/tmp/systest/alice/vpn-password persistent
      # The certificate question comes only when b did not accept it.
      local deadline=$((SECONDS + 120))
      while ((SECONDS < deadline)); do
        cexec test -s "$persistent_cfg" && break
        gui alice certificate d-02-certificate-question 1 2>/dev/null || true
      done
      if cexec test -s "$persistent_cfg"; then
        made=1
        pass "persistent.cfg was written"
      else
        fail "no persistent.cfg after Connect with \"Persistent connection\" ticked"
        gui alice shot d-02-not-written
        gui_evidence alice
        cexec tail -n 6 /run/user/1000/systest/agent.log 2>&1 | evidence
      fi
      local after
      after=$(cexec grep -c 'AUTHENTICATION COMPLETE' /run/user/1000/systest/agent.log || true)
      if ((after > ${before:-0})) && cexec grep -q 'AUTHENTICATING FOR com.vantrel.tvxadm' /run/user/1000/systest/agent.log; then
        pass "polkit asked alice's agent for an administrator's password (carol's) for com.vantrel.tvxadm"
      else
        fail "polkit did not authenticate an administrator for com.vantrel.tvxadm"
      fi
      gui alice shot d-03-persistent-connected
    else
      fail "alice's connect window did not open"
    fi
  else
    fail "no tray program for alice"
  fi
  if ((made)); then
    local mode
    mode=$(cexec stat -c '%U:%G %a' "$persistent_cfg")
    if [ "$mode" = "root:root 600" ] && cexec grep -q "<server>$server_address</server>" "$persistent_cfg" &&
      cexec grep -q '<active>1</active>' "$persistent_cfg"; then
      pass "persistent.cfg is root:root 0600 and names $server_address, active"
    else
      fail "persistent.cfg is $mode:"
      cexec sed 's/<password>.*</<password>…</' "$persistent_cfg" | evidence
    fi
    if status_wait '^state=3 .*persistent=1' 60; then pass "the persistent connection is up ($last_status)"
    else fail "the persistent connection is not up: $last_status"; fi
    d_reloads_end
    local reloads postponed machines
    reloads=$(grep -c '^reload [0-9]* at state=1 .* persistent=1 ' "$out/d-bob-reloads.log" || true)
    postponed=$(log_from debug.log "$debug_from" | grep -c 'Reading configuration postponed: a persistent connect waits for its certificate' || true)
    # Only those between tvxadm's save and alice's answer wait for the answer
    # ("postponed"); the others apply persistent.cfg at once and keep the flag.
    if ((${reloads:-0} > 0)); then
      pass "bob sent reloadConfig $reloads time(s) while alice's switch-on was under way (persistent=1, state 1 to him); $postponed left to her answer (logged lines, bob's rationed)"
    else
      fail "bob sent no reloadConfig while alice's switch-on was under way"
      tail -n 5 "$out/d-bob-reloads.log" | evidence
    fi
    machines=$(log_from debug.log "$debug_from" | grep -c "The connection is the machine's persistent connection now (it was uid 1000's)" || true)
    if [ "$machines" = 1 ]; then pass "the connection alice switched on became the machine's (logged once)"
    else fail "the connection alice switched on became the machine's $machines time(s) (once expected)"; fi
    # The machine's connection from the answer on: every line, none in the
    # share of the user who switched it on (uid 1000).
    local routes maintenance held
    cwait 60 sh -c "[ \$(tail -c +$debug_from /var/log/vantrel/debug.log | grep -c ' - maintenance done') -ge 2 ]" || true
    routes=$(log_from debug.log "$debug_from" | grep -cE ' - route 10\.(200\.0\.0/255\.255\.0\.0|201\.[0-9]+\.0/255\.255\.255\.0) \(sys/added\) added into list' || true)
    maintenance=$(log_from debug.log "$debug_from" | grep -c ' - maintenance done' || true)
    held=$( (log_from debug.log "$debug_from"; log_from error.log "$error_from") | grep -c 'held back (uid 1000): its lines took more than' || true)
    if [ "$routes" = 250 ] && [ "${maintenance:-0}" -ge 2 ] && [ "$held" = 0 ]; then
      pass "the machine's connection switched on by alice logged all 250 route lines and \"maintenance done\"; uid 1000's share was not touched"
    else
      fail "the machine's connection switched on by alice: $routes of 250 route lines, $maintenance \"maintenance done\", uid 1000's share spent $held time(s)"
      log_from debug.log "$debug_from" | grep -E 'held back|maintenance' | tail -n 5 | evidence
    fi
  else
    d_reloads_end
    note "persistent.cfg written by root instead, so that the reboot is still tried"
    persistent_by_hand
  fi

  # bob: his own active session on seat0, an agent that types a wrong
  # password.
  local hash try
  hash=$(cexec sha256sum "$persistent_cfg" 2>/dev/null || true)
  try=$(crun --uid=bob -p PAMName=login -p Environment=XDG_SESSION_TYPE=x11 -p Environment=XDG_SEAT=seat0 \
    -- /opt/systest/pkexec-try.sh /var/tmp/systest/bob/wrong-password 2>&1 || true)
  if grep -q '^pkexec status 127' <<<"$try" && grep -q 'AUTHENTICATION FAILED' <<<"$try"; then
    pass "bob, asked for an administrator's password and giving a wrong one, is refused (pkexec 127)"
  else
    fail "bob was not refused as expected:"
    evidence <<<"$try"
  fi
  if [ "$(cexec sha256sum "$persistent_cfg" 2>/dev/null || true)" = "$hash" ]; then
    pass "persistent.cfg is unchanged after bob's attempt"
  else
    fail "persistent.cfg changed after bob's attempt"
  fi

  # The reboot: nobody logs in afterwards.
  local started
  started=$(now)
  if machine_reboot; then
    note "reboot: ${boot_seconds}s to booted ($(seconds_since "$started")s in all)"
    local sessions
    sessions=$(cexec loginctl list-sessions --no-legend)
    if [ -z "$sessions" ]; then pass "after the reboot nobody is logged in"
    else fail "sessions after the reboot: $sessions"; fi
    if [ "$(unit_property "$adapter_unit" ActiveState)" = active ] && cexec ip link show dev vvnet0 >/dev/null 2>&1; then
      pass "after the reboot $adapter_unit is active and vvnet0 exists"
    else
      fail "after the reboot $adapter_unit is $(unit_property "$adapter_unit" ActiveState), vvnet0 $(cexec ip -br link show dev vvnet0 2>&1)"
    fi
    if unit_wait tvxsvc.service active 30; then pass "after the reboot tvxsvc.service is active"
    else fail "after the reboot tvxsvc.service is $(unit_property tvxsvc.service ActiveState)"; fi
    if status_wait '^state=3 .*persistent=1' 90; then
      pass "after the reboot the persistent connection is up ($last_status)"
    else
      fail "after the reboot the persistent connection is not up: $last_status"
      cexec tail -n 10 /var/log/vantrel/debug.log | evidence
    fi
    if cexec ping -c 2 -W 3 "$pushed_host" >/dev/null 2>&1; then
      pass "after the reboot $pushed_host answers through the tunnel"
    else
      fail "after the reboot no ping answer from $pushed_host"
    fi
  else
    fail "the machine did not come back from the reboot"
  fi
  shots_collect
  step_end
}
