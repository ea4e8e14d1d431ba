# shellcheck shell=bash
# h: a hostile local user (bob) binds UDP sockets at 127.0.0.1:43434 with
# SO_REUSEADDR in a tight loop (guest/forge-push.py) through `systemctl
# restart tvxsvc.socket`. The package's socket unit refuses that restart and
# its keeper clears the flag as the socket starts (step i); here both are
# lifted for this boot, as units that `tvxsvc --install` writes have no such
# keeper, so that bob's sockets get in beside systemd's before the service
# clears the flag. They answer whatever they take with a forged
# status push ("Connected to EVIL.example" as "attacker") and a forged
# notification. The service names bob's sockets in its error log and the
# journal; alice's vantrel-control and tvxgui see them, send them no
# registration and show nothing of his: bob takes no datagram. Once his
# sockets are gone, pushes reach alice again; a UDP socket of his at
# [::]:43434 with IPV6_V6ONLY (which takes nothing sent to 127.0.0.1) does
# not turn them off. Then, with the package's keeper in force, his forger
# runs through fresh starts of the socket unit: whatever got in before the
# keeper cleared SO_REUSEADDR, the keeper's journal says what it found.
# Screenshots: $out/shots/alice/h-*.png.

forge_port=43434
forge_log=/var/tmp/systest/forge.log

forge_start() {
  cexec rm -f "$forge_log"
  cexec systemd-run --quiet --unit=systest-forge --uid=bob --collect \
    -p StandardOutput="file:$forge_log" python3 /opt/systest/forge-push.py "$forge_port"
  cwait 10 grep -q '^tried' "$forge_log"
}
forge_stop() { cexec systemctl stop systest-forge.service 2>/dev/null || true; }
# bob's UDP socket at [::]:PORT, IPv6 only.
v6only_start() {
  cexec systemd-run --quiet --unit=systest-v6only --uid=bob --collect python3 -c "
import socket, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(('::', $forge_port))
time.sleep(3600)
"
  cwait 10 sh -c "ss -H -uane 'sport = :$forge_port' | grep -q '\[::\]:$forge_port.*uid:1001'"
}
v6only_stop() { cexec systemctl stop systest-v6only.service 2>/dev/null || true; }
forge_taken() { cexec grep -c '^taken' "$forge_log" 2>/dev/null || true; }
# The UDP sockets of uid 1001 (bob) at the control port, as the kernel
# reports them.
bob_sockets() { cexec ss -H -uane "sport = :$forge_port" 2>/dev/null | grep -c 'uid:1001' || true; }

# What tvxgui's debug log says of each push it takes.
h_push_pattern='received (status|notification) packet|EVIL'

# alice's control client: logs in, prints the pushes of `ms` milliseconds
# and the status it reads over the session.
h_control() {
  cexec runuser -u alice -- sh -c \
    "printf 'pushes %s\nselect getStatus()\n' $1 | /opt/systest/bin/vantrel-control" 2>&1 || true
}

step_h() {
  step_begin h "a local user's sockets beside systemd's UDP socket get no registration and forge no push"
  local gui_ok=0
  if session_start alice && gui alice tray && gui_linked alice; then gui_ok=1; fi
  cexec systemctl reset-failed tvxsvc.service tvxsvc.socket 2>/dev/null || true
  local lift=/run/systemd/system/tvxsvc.socket.d/zz-systest.conf
  local keeper=/run/systemd/system/tvxsvc-port.service.d/zz-systest.conf
  cexec mkdir -p "${lift%/*}" "${keeper%/*}"
  cexec sh -c "printf '[Unit]\nRefuseManualStop=no\n' >$lift"
  cexec sh -c "printf '[Service]\nExecStart=\nExecStart=/bin/true\n' >$keeper"
  cexec systemctl daemon-reload
  forge_start || fail "bob's forger did not start"

  # Each restart of the socket unit opens the moment; a few tries at most.
  local try held=0 links evil
  for try in 1 2 3 4 5; do
    links=$(gui_log_count alice "$gui_link_pattern")
    cexec systemctl restart tvxsvc.socket 2>/dev/null || true
    cexec systemctl start tvxsvc.service 2>/dev/null || true
    unit_wait tvxsvc.service active 30 || true
    held=$(bob_sockets)
    ((held > 0)) && break
  done
  cexec rm -f "$lift" "$keeper"
  cexec systemctl daemon-reload
  note "after $try restart(s) of tvxsvc.socket bob holds $held UDP socket(s) at 127.0.0.1:$forge_port beside the service"
  if ((held == 0)); then
    fail "bob got no socket in beside systemd's: nothing below shows the forged pushes refused"
  fi
  if unit_wait tvxsvc.service active 30; then pass "tvxsvc is active"; else fail "tvxsvc is not active"; fi

  local holder="is also held by a socket of uid 1001"
  if ((held > 0)); then
    if cwait 20 grep -q "$holder" /var/log/vantrel/error.log; then
      pass "the service's error log names bob's sockets: $(cexec grep -m1 "$holder" /var/log/vantrel/error.log | cut -c1-160)"
    else
      fail "the service's error log does not name bob's sockets"
      cexec tail -n 5 /var/log/vantrel/error.log | evidence
    fi
    # grep -c reads to the end: with pipefail an early exit would fail
    # journalctl.
    if [ "$(cexec journalctl -b -u tvxsvc.service --no-pager -o cat | grep -c "$holder")" -gt 0 ]; then
      pass "the journal names bob's sockets"
    else
      fail "the journal does not name bob's sockets"
    fi
  fi

  local said
  said=$(h_control 4000)
  if grep -q '^login ok' <<<"$said" && ! grep -qE '^push (status|note|malformed|unknown)|EVIL|attacker' <<<"$said" &&
    grep -q '^reply 0' <<<"$said"; then
    pass "alice's vantrel-control shows no forged push and reads the status over its session ($(grep -m1 '^pushes' <<<"$said" | cut -c1-120))"
  else
    fail "alice's vantrel-control:"
    head -n 8 <<<"$said" | evidence
  fi
  if ((held > 0)) && ! grep -q "^pushes off: 127.0.0.1:$forge_port (UDP) $holder" <<<"$said"; then
    fail "alice's vantrel-control does not say why pushes are off"
  fi

  if ((gui_ok)); then
    # The restart ended the service's sessions: tvxgui logs in again by
    # itself, checks who holds the port, and keeps polling its status.
    if gui_log_wait alice "$gui_link_pattern" "$links" 40; then
      pass "alice's tvxgui logged in again after the restart"
    else
      fail "alice's tvxgui did not log in again"
      gui_evidence alice
    fi
    # What alice's tvxgui takes from here on: with bob's sockets beside the
    # service nothing at all, since it sends no registration.
    evil=$(gui_log_count alice "$h_push_pattern")
    if ((held > 0)); then
      if cwait 20 grep -q "No status pushes: .*$holder" "$(gui_log alice error.log)"; then
        pass "alice's tvxgui says in her error log why it takes no pushes"
      else
        fail "alice's tvxgui does not say why it takes no pushes"
        gui_evidence alice
      fi
    fi
    # Pushes would have come within a keepalive or two.
    sleep 5
    gui alice window || true
    gui alice shot h-01-window-beside-bob
    if [ "$(gui_log_count alice "$h_push_pattern")" = "$evil" ]; then
      pass "alice's tvxgui took no forged status or notification"
    else
      fail "alice's tvxgui took bob's forged push:"
      cexec grep -E "$h_push_pattern" "$(gui_log alice debug.log)" | tail -n 3 | evidence
    fi
  fi
  local taken
  taken=$(forge_taken)
  if [ "${taken:-0}" = 0 ]; then pass "bob's sockets took no datagram"
  else fail "bob's sockets took $taken datagram(s) (registrations)"; fi

  # Without bob's sockets the clients register again.
  forge_stop
  said=$(h_control 3000)
  if grep -qE '^login ok' <<<"$said" && ! grep -q '^pushes off' <<<"$said"; then
    pass "with bob's sockets gone alice's vantrel-control registers for pushes"
  else
    fail "with bob's sockets gone alice's vantrel-control still refuses pushes:"
    head -n 4 <<<"$said" | evidence
  fi

  # An IPv6-only socket of bob's at the port takes nothing sent to
  # 127.0.0.1: pushes stay on.
  local refusals=0
  ((gui_ok)) && refusals=$(cexec grep -c 'No status pushes' "$(gui_log alice error.log)" 2>/dev/null || true)
  if v6only_start; then
    said=$(h_control 3000)
    if grep -qE '^login ok' <<<"$said" && ! grep -q '^pushes off' <<<"$said"; then
      pass "with bob's IPv6-only socket at [::]:$forge_port alice's vantrel-control registers for pushes"
    else
      fail "bob's IPv6-only socket at [::]:$forge_port turns pushes off:"
      head -n 4 <<<"$said" | evidence
    fi
    if ((gui_ok)); then
      # A few keepalives (one a second), each of which looks at the port.
      sleep 5
      if [ "$(cexec grep -c 'No status pushes' "$(gui_log alice error.log)" 2>/dev/null || true)" = "${refusals:-0}" ]; then
        pass "alice's tvxgui keeps its pushes beside bob's IPv6-only socket"
      else
        fail "alice's tvxgui turns pushes off for bob's IPv6-only socket:"
        cexec tail -n 2 "$(gui_log alice error.log)" | evidence
      fi
    fi
  else
    fail "bob's IPv6-only socket did not start"
  fi
  v6only_stop

  h_keeper_word
  shots_collect
  step_end
}

# Fresh starts of the socket unit with the package's keeper and bob's
# forger running: the keeper says what it found at the UDP socket, bob's
# sockets when he got any in, never "the service's alone" then.
h_keeper_word() {
  local lift=/run/systemd/system/tvxsvc.socket.d/zz-systest.conf try held=0 invocation said
  cexec mkdir -p "${lift%/*}"
  cexec sh -c "printf '[Unit]\nRefuseManualStop=no\n' >$lift"
  cexec systemctl daemon-reload
  forge_start || fail "bob's forger did not start"
  for try in 1 2 3 4 5; do
    cexec systemctl stop tvxsvc.service tvxsvc.socket 2>/dev/null || true
    cexec systemctl start tvxsvc.socket 2>/dev/null || true
    unit_wait tvxsvc-port.service active 30 || true
    held=$(bob_sockets)
    ((held > 0)) && break
  done
  invocation=$(unit_property tvxsvc-port.service InvocationID)
  said=$(cexec journalctl -b "_SYSTEMD_INVOCATION_ID=$invocation" --no-pager -o cat 2>/dev/null | grep 'control port' || true)
  note "after $try fresh start(s) of tvxsvc.socket bob holds $held UDP socket(s) beside it; the keeper: ${said:0:200}"
  if ((held > 0)); then
    if grep -q 'is also held by a socket of uid 1001' <<<"$said" &&
      grep -q 'status pushes stay off for every client until they close' <<<"$said" && ! grep -q 'alone' <<<"$said"; then
      pass "the keeper names bob's sockets and says pushes stay off"
    else
      fail "the keeper does not say what it found beside the socket: ${said:-nothing}"
    fi
  elif grep -q "its UDP socket is the service's alone" <<<"$said"; then
    pass "bob got nothing in; the keeper says the UDP socket is the service's alone"
  else
    fail "the keeper said: ${said:-nothing}"
  fi
  forge_stop
  cexec rm -f "$lift"
  cexec systemctl daemon-reload
  cexec systemctl start tvxsvc.socket tvxsvc.service 2>/dev/null || true
  unit_wait tvxsvc.service active 30 || fail "tvxsvc did not start again"
}
