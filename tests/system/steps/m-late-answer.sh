# shellcheck shell=bash
# m: a Yes to a certificate question whose attempt has ended saves nothing.
# alice (an ordinary user, her polkit agent typing carol's password) ticks
# "Save password" and "Persistent connection" in her tray's window and
# presses Connect; while its certificate question is open
#   1. root ends her attempt (disconnect through his control client);
#   2. (a fresh tray program, her question open again) an administrator
#      saves another connection in persistent.cfg by hand and root sends
#      reloadConfig: the administrator's connection replaces her switch-on.
# Each time she answers Yes, when the question is still there: persistent.cfg
# stays byte for byte as it was (none; the administrator's), the tray shows
# her a window saying so, and after 2 the administrator's connection is
# still the one up and is not taken for hers (her user.cfg and last server
# unchanged). A question that closes with its attempt passes as well.
# Screenshots: $out/shots/alice/m-*.png.

# The tray program's words for an answer the service did not take, in its
# debug log; empty while they are not fixed, and then not looked for.
m_told_pattern=''

m_persistent_state() {
  cexec sh -c "if [ -e $persistent_cfg ]; then sha256sum $persistent_cfg | cut -c1-16; else echo none; fi"
}

# persistent.cfg with each password's length instead of its text.
m_persistent_shown() {
  cexec cat "$persistent_cfg" 2>&1 | python3 -c 'import re, sys
print(re.sub(r"<password>([A-Z0-9]{3}:)?([^<]*)<",
             lambda m: "<password>%s(%d characters)<" % (m.group(1) or "", len(m.group(2))), sys.stdin.read()), end="")' |
    evidence
}

# alice's tray program started afresh, with no settings and no certificate
# accepted (so that the question comes), linked, with her polkit agent.
m_fresh_tray() {
  local links
  session_stop alice
  cexec rm -rf /home/alice/.config/Vantrel
  links=$(gui_log_count alice "$gui_link_pattern")
  session_start alice && gui alice tray && gui_log_wait alice "$gui_link_pattern" "${links:-0}" 30 &&
    cwait 30 grep -q '^agent registered' /run/user/1000/systest/agent.log
}

# alice's switch-on of the machine's connection up to its certificate
# question, as USER at the test server; true once the question shows.
m_switch_on() {
  gui alice window &&
    gui alice connect "$1-typed" "$server_address:$server_port" "$2" /var/tmp/systest/alice/vpn-password persistent &&
    gui alice question "$1-question" 60
}

# After her attempt ended as WHAT (the tray program's debug log from line
# FROM on shows PATTERN, a gui_status_pattern, once it took that in): her
# Yes, when the question is still there, leaves persistent.cfg as BEFORE
# and she is told.
m_late_yes() {
  local what=$1 shot=$2 from=$3 pattern=$4 before=$5 known told log_from
  gui_log_since_wait alice "$from" "$pattern" 30 || fail "alice's tray program did not take in that $what"
  if gui alice question-gone 3; then
    pass "alice's certificate question closed with its attempt ($what)"
    gui alice shot "$shot-question-closed"
  else
    known=$(gui alice windows | paste -sd' ')
    log_from=$(($(cexec stat -c %s /var/log/vantrel/debug.log 2>/dev/null || echo 0) + 1))
    if gui alice certificate "$shot-question-still-open" 1; then
      note "the question was still open after $what: alice answered Yes"
      # shellcheck disable=SC2086  # one id a word
      if told=$(gui alice new-window "$shot-told" 15 $known); then
        pass "alice was told after her Yes ($what): window ${told#* } (shot $shot-told)"
        gui alice dismiss "${told%% *}"
      else
        fail "alice's Yes after $what: the tray showed her nothing"
        gui alice shot "$shot-not-told"
      fi
      if [ -n "$m_told_pattern" ]; then
        if [ -n "$(gui_log_since alice "$from" "$m_told_pattern")" ]; then pass "alice's tray logged: $m_told_pattern"
        else fail "alice's tray did not log \"$m_told_pattern\" after her Yes ($what)"; fi
      fi
      gui_log_since alice "$from" 'ertificate|ersistent|[Ff]ail' | tail -n 4 | sed 's/^/tray: /' | evidence
      cexec tail -c "+$log_from" /var/log/vantrel/debug.log 2>/dev/null |
        grep -E 'AcceptCertificate|not in SSL state|persistent' | tail -n 3 | sed 's/^/service: /' | evidence
    else
      fail "alice's certificate question could not be answered after $what"
    fi
  fi
  local after
  after=$(m_persistent_state)
  if [ "$after" = "$before" ]; then
    pass "persistent.cfg is as it was after $what ($after)"
  else
    fail "persistent.cfg changed after alice's Yes to a question whose attempt had ended ($what): $before -> $after"
    m_persistent_shown
  fi
}

step_m() {
  step_begin m "a Yes to a certificate question whose attempt has ended saves no machine connection; the user is told"
  session_stop alice
  config_keep alice
  if cexec test -e "$persistent_cfg"; then
    fail "persistent.cfg is there before the step"
    m_end
    return
  fi
  if ! control_open m-root root; then
    fail "root's control client did not log in: $(paste -sd' ' "$out/m-root.log")"
    m_end
    return
  fi

  # 1: root ends her attempt.
  local id from before
  if m_fresh_tray && m_switch_on m-01 alice; then
    pass "alice's switch-on of the machine's connection asks its certificate question"
    id=$(service_status | sed -n 's/.* vpnId=\([0-9]*\) .*/\1/p')
    before=$(m_persistent_state)
    from=$(gui_log_lines alice)
    control_send m-root "select disconnect('$id', '0')"
    if status_wait '^state=0 ' 30; then pass "root ended alice's attempt $id"
    else fail "root's disconnect did not end alice's attempt: $last_status"; fi
    m_late_yes "root ended her attempt" m-02 "$from" "$(gui_status_pattern disconnected)" "$before"
  else
    fail "alice's switch-on asked no certificate question"
    gui alice shot m-01-no-question
    gui_evidence alice
  fi
  # A file her Yes wrote must not be taken by what follows.
  if [ "$(m_persistent_state)" != none ] || ! status_wait '^state=0 ' 1; then
    cexec rm -f "$persistent_cfg"
    cexec systemctl restart tvxsvc.service
    unit_wait tvxsvc.service active 30 || fail "tvxsvc did not come back: $(unit_property tvxsvc.service ActiveState)"
    control_close m-root
    control_open m-root root || fail "root's control client did not log in again"
  fi

  # 2: an administrator saves another connection and reloads.
  if m_fresh_tray && m_switch_on m-03 alice; then
    pass "alice's switch-on asks its certificate question again (fresh tray program)"
    persistent_cfg_write "the office"
    local files
    before=$(m_persistent_state) files=$(l_alice_files)
    from=$(gui_log_lines alice)
    control_send m-root "select reloadConfig()"
    if status_wait '^state=3 .*persistent=1 .* user=demo$' 60; then
      pass "the administrator's saved connection replaced alice's switch-on and is up ($last_status)"
    else
      fail "the administrator's saved connection is not up after the reload: $last_status"
    fi
    m_late_yes "an administrator's reload with another saved connection" m-04 "$from" \
      "$(gui_status_pattern connected)" "$before"
    if status_wait '^state=3 .*persistent=1 .* user=demo$' 5; then
      pass "the administrator's connection is still the one up ($last_status)"
    else
      fail "the administrator's connection is no longer up: $last_status"
    fi
    # The connection that replaced her switch-on is not hers either.
    if [ "$(l_alice_files)" = "$files" ]; then
      pass "alice's user.cfg and last server are unchanged by the administrator's connection ($files)"
    else
      fail "the administrator's connection changed alice's user.cfg or last server: $files -> $(l_alice_files)"
      l_user_cfg
    fi
  else
    fail "alice's second switch-on asked no certificate question"
    gui alice shot m-03-no-question
    gui_evidence alice
  fi
  m_end
}

# No machine connection, alice's settings as before the step, her tray
# running.
m_end() {
  control_close m-root
  session_stop alice
  cexec rm -f "$persistent_cfg"
  cexec systemctl restart tvxsvc.service
  unit_wait tvxsvc.service active 30 || fail "tvxsvc did not come back: $(unit_property tvxsvc.service ActiveState)"
  config_restore alice
  session_start alice && gui alice tray || true
  shots_collect
  step_end
}
