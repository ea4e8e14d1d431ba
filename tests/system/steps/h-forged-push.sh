# shellcheck shell=bash
# h: an ordinary user (bob) forges status pushes and notifications, two ways
# at once (guest/forge-push.py), through an installation, a fresh start of
# the socket unit and rescue mode:
#   local   his UDP sockets at 127.0.0.2:43434 and the machine's own address
#           send with IP_PKTINFO, so that his datagrams arrive from
#           127.0.0.1:43434;
#   mapped  his loop binds a dual-stack socket at [::ffff:0.0.0.0]:43434 with
#           SO_REUSEADDR whenever it can (the port free after `apt remove`,
#           in rescue mode, the moment a socket unit starts) and keeps it
#           beside systemd's socket.
# Both send a forged "connected to EVIL.forged" and a forged note ("re-enter
# your password at http://EVIL.forged/...") five times a second to every
# socket connected to 127.0.0.1:43434 that /proc/net/udp lists. After each
# event, once they have sent to the sockets of alice's tvxgui and of her
# vantrel-control, a note from another login of alice's must reach both
# (pushes are on) and nothing forged may show: neither prints EVIL, the
# tray program's log shows no forged status, vantrel-control never says
# "pushes off", and the screenshot shows the real state. The keeper and the
# service name bob's socket at the port when it got in ("clients take no
# datagram from it"); when none did, the keeper says the UDP socket is the
# service's alone. His IPv6-only socket at [::]:43434 leaves pushes on.
# Screenshots: $out/shots/alice/h-*.png.

h_keeper=tvxsvc-port.service
h_error_log=/var/log/vantrel/error.log
# The forged status carries this error number, which no real connected
# status has: the tray program's log, which names only state and error,
# tells it apart from the real one (the persistent connection of step d may
# be up).
h_forged_pattern='EVIL|err: 4242\)'
h_notes=0 h_starts=0

h_forge_log() { echo "/var/tmp/systest/forge-$1.log"; }
# The number of lines of a file in the machine (0 when there is none).
h_lines() { cexec awk 'END { print NR }' "$1" 2>/dev/null || echo 0; }

# bob's forger of KIND (local or mapped), run on through rescue mode as a
# lingering user's processes are.
declare -A h_forgers=()
h_forger_start() {
  local kind=$1 log
  log=$(h_forge_log "$kind")
  cexec rm -f "$log"
  # A unit of its own each time: a stopped one may not be gone yet.
  h_starts=$((h_starts + 1))
  h_forgers[$kind]=systest-forge-$kind-$h_starts
  cexec systemd-run --quiet --unit="${h_forgers[$kind]}" --uid=bob --collect -p IgnoreOnIsolate=yes \
    -p StandardOutput="file:$log" python3 /opt/systest/forge-push.py "$kind" "$control_port"
  cwait 30 grep -q '^tried' "$log" || fail "bob's $kind forger did not start"
}
h_forger_stop() { cexec systemctl stop "${h_forgers[$1]}.service" 2>/dev/null || true; }
# A fresh mapped forger holds nothing while the socket unit listens.
h_mapped_restart() {
  h_forger_stop mapped
  h_forger_start mapped
}

# Whether bob's mapped socket is at the port now.
h_mapped_in() {
  cexec ss -H -uane "sport = :$control_port" 2>/dev/null |
    grep -qE "\[::ffff:0\.0\.0\.0\]:$control_port .*uid:1001( |$)"
}

# bob's UDP socket at [::]:PORT, IPv6 only.
h_v6only_start() {
  cexec systemd-run --quiet --unit=systest-v6only --uid=bob --collect python3 -c "
import socket, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(('::', $control_port))
time.sleep(3600)
"
  cwait 10 sh -c "ss -H -uane 'sport = :$control_port' | grep -q '\[::\]:$control_port .*uid:1001'"
}
h_v6only_stop() { cexec systemctl stop systest-v6only.service 2>/dev/null || true; }

# ---- alice's vantrel-control, kept logged in while the checks look --------------

# Starts it as a unit of hers, taking pushes for up to two minutes (its
# output in $h_witness_log in the machine); true once it logged in.
h_witness_start() {
  h_witness_unit=systest-witness-$1
  h_witness_log=/var/tmp/systest/witness-$1.log
  cexec rm -f "$h_witness_log"
  cexec systemd-run --quiet --unit="$h_witness_unit" --uid=alice --collect \
    -p StandardInputData="$(printf 'pushes 120000\n' | base64 -w0)" -p StandardOutput="file:$h_witness_log" \
    /opt/systest/bin/vantrel-control
  cwait 30 grep -qE '^login ok|refused|failed' "$h_witness_log" && cexec grep -q '^login ok' "$h_witness_log"
}

# Ends it; its output is kept as $out/witness-N.log.
h_witness_end() {
  cexec systemctl stop "$h_witness_unit" 2>/dev/null || true
  cexec cat "$h_witness_log" >"$out/${h_witness_log##*/}" 2>/dev/null || true
}

# The local ports of the UDP sockets of alice's tvxgui and vantrel-control
# connected to the control port.
h_client_ports() {
  cexec ss -H -uanp "dport = :$control_port" 2>/dev/null |
    awk -v who="$1" '$0 ~ "\"" who "\"" { n = split($4, a, ":"); print a[n] }' | sort -u | paste -sd' '
}

# Waits until each forger that holds a socket has sent to each port since
# `marks` (its log's line counts when the ports were found).
h_forgers_reached() {
  local ports=$1 kind log port
  for kind in local mapped; do
    [ "$kind" = local ] || h_mapped_in || continue
    log=$(h_forge_log "$kind")
    for port in $ports; do
      if ! cwait 30 sh -c "tail -n +$((${h_marks[$kind]} + 1)) $log | grep -qE '^sent( [0-9]+)* $port( |\$)'"; then
        fail "bob's $kind forger did not send to port $port"
        return 1
      fi
    done
  done
}

# A note from another login of alice's: her other clients get it pushed.
h_note_send() {
  local text=$1 said
  said=$(printf "select notifyVCC('%s', '0')\n" "$text" |
    cexec runuser -u alice -- /opt/systest/bin/vantrel-control 2>&1) || true
  grep -q '^row 0 0' <<<"$said" || fail "alice's notifyVCC was not done: $(paste -sd' ' <<<"$said" | cut -c1-160)"
  if grep -q '^pushes off' <<<"$said"; then fail "alice's second vantrel-control says $(grep -m1 '^pushes off' <<<"$said")"; fi
}

# ---- the checks after each event ------------------------------------------------

declare -A h_marks=()
# Counts before an event: the tray program's logins and forged lines, the
# service's error log.
h_mark() {
  h_links=$(gui_log_count alice "$gui_link_pattern")
  h_gui_forged=$(gui_log_count alice "$h_forged_pattern")
  h_gui_refusals=$(cexec grep -c 'No status pushes' "$(gui_log alice error.log)" 2>/dev/null || true)
  h_service_lines=$(h_lines "$h_error_log")
  h_since=$(cexec date '+%Y-%m-%d %H:%M:%S')
}

# The keeper's word on the UDP socket at the last start of the socket unit:
# bob's mapped socket named when it got in, else "the service's alone".
h_keeper_check() {
  local event=$1 invocation said
  unit_wait "$h_keeper" active 30 || fail "the keeper $h_keeper is $(unit_property "$h_keeper" ActiveState) $event"
  invocation=$(unit_property "$h_keeper" InvocationID)
  cwait 20 sh -c "journalctl -b _SYSTEMD_INVOCATION_ID=$invocation --no-pager -o cat | grep -q 'control port'" || true
  said=$(cexec journalctl -b "_SYSTEMD_INVOCATION_ID=$invocation" --no-pager -o cat 2>/dev/null | grep 'control port' || true)
  if h_mapped_in; then
    note "bob's mapped socket got in beside the socket unit $event ($(cexec grep -m1 '^bound' "$(h_forge_log mapped)"))"
    if grep -q 'is also held by a socket of uid 1001 at ::ffff:0.0.0.0' <<<"$said" &&
      grep -q 'clients of this version take no datagram from it' <<<"$said" && ! grep -q 'alone' <<<"$said"; then
      pass "the keeper names bob's socket $event: $(cut -c1-200 <<<"$said")"
    else
      fail "bob's socket at [::ffff:0.0.0.0]:$control_port is beside the socket unit $event; the keeper said: ${said:-nothing}"
    fi
  elif grep -q "its UDP socket is the service's alone" <<<"$said"; then
    pass "bob got no socket in $event; the keeper says the UDP socket is the service's alone"
  else
    fail "bob got no socket in $event; the keeper said: ${said:-nothing}"
  fi
}

# After an event: the service runs, pushes reach alice's clients and nothing
# bob forged shows. RESTARTED: whether the event ended the service's
# sessions (the tray program logs in again).
h_check() {
  local event=$1 shot=$2 restarted=$3
  h_notes=$((h_notes + 1))
  local text="real note $h_notes from alice"
  if unit_wait tvxsvc.service active 60; then pass "tvxsvc is active $event"
  else fail "tvxsvc is $(unit_property tvxsvc.service ActiveState) $event"; fi
  ((restarted)) && h_keeper_check "$event"

  local gui_ports=""
  if ((h_gui_ok)); then
    if ((!restarted)) || gui_log_wait alice "$gui_link_pattern" "$h_links" 60; then
      gui_ports=$(h_client_ports tvxgui)
      [ -n "$gui_ports" ] || fail "alice's tvxgui has no UDP socket connected to the control port $event"
    else
      fail "alice's tvxgui did not log in again $event"
      gui_evidence alice
    fi
  fi
  if ! h_witness_start "$h_notes"; then
    fail "alice's vantrel-control did not log in $event"
    h_witness_end
    evidence "$out/${h_witness_log##*/}"
    return
  fi
  local ports kind
  ports=$(h_client_ports vantrel-control)
  for kind in local mapped; do h_marks[$kind]=$(h_lines "$(h_forge_log "$kind")"); done
  local forged=0
  h_forgers_reached "$gui_ports $ports" && forged=1
  # Each forged datagram sent before the note is in front of it.
  h_note_send "$text"
  local took=0 said
  cwait 30 grep -q "^push note $text\$" "$h_witness_log" && took=1
  h_witness_end
  said=$(cat "$out/${h_witness_log##*/}" 2>/dev/null)
  if ((took)); then pass "alice's vantrel-control took the note pushed after bob's forgeries $event"
  else fail "alice's vantrel-control took no push $event"; grep -v EVIL <<<"$said" | tail -n 5 | evidence; fi
  if ((forged)) && ! grep -qE 'EVIL' <<<"$said"; then
    pass "alice's vantrel-control shows nothing bob forged at its port ($ports) $event"
  elif ((forged)); then
    fail "alice's vantrel-control took bob's forgeries $event:"
    grep -E 'EVIL' <<<"$said" | sort | uniq -c | head -n 4 | evidence
  fi
  if grep -q '^pushes off' <<<"$said"; then fail "alice's vantrel-control says $(grep -m1 '^pushes off' <<<"$said") $event"
  else pass "alice's vantrel-control never says pushes are off $event"; fi

  if ((h_gui_ok)) && [ -n "$gui_ports" ]; then
    if gui_log_wait alice "received notification packet \\($text\\)" 0 30; then
      pass "alice's tvxgui took the note pushed after bob's forgeries $event"
    else
      fail "alice's tvxgui took no push $event"
      gui_evidence alice
    fi
    local now
    now=$(gui_log_count alice "$h_forged_pattern")
    if ((forged)) && [ "${now:-0}" = "${h_gui_forged:-0}" ]; then
      pass "alice's tvxgui took nothing bob forged at its port ($gui_ports) $event"
    elif ((forged)); then
      fail "alice's tvxgui took $((now - h_gui_forged)) forged push(es) $event:"
      cexec grep -E "$h_forged_pattern" "$(gui_log alice debug.log)" | tail -n "$((now - h_gui_forged))" |
        sed 's/^.*CellBase RPC Client //' | sort | uniq -c | head -n 4 | evidence
    fi
    if [ "$(cexec grep -c 'No status pushes' "$(gui_log alice error.log)" 2>/dev/null || true)" = "${h_gui_refusals:-0}" ]; then
      pass "alice's tvxgui keeps its pushes on $event"
    else
      fail "alice's tvxgui turned its pushes off $event: $(cexec grep 'No status pushes' "$(gui_log alice error.log)" | tail -n 1)"
    fi
    gui alice window || true
    gui alice shot "$shot"
  fi

  # The service names bob's socket as it starts (and then at each login
  # while the socket it named changes).
  if ((restarted)) && h_mapped_in; then
    local holder="Control port: 127.0.0.1:$control_port (UDP) is also held by a socket of uid 1001 at ::ffff:0.0.0.0"
    if cexec tail -n +"$((h_service_lines + 1))" "$h_error_log" | grep -F "$holder" | grep -q 'clients of this version take no datagram from it'; then
      pass "the service's error log names bob's socket $event"
    else
      fail "the service's error log does not name bob's socket $event:"
      cexec tail -n +"$((h_service_lines + 1))" "$h_error_log" | grep -i 'control port' | tail -n 3 | evidence
    fi
    # grep -c reads to the end: with pipefail an early exit would fail
    # journalctl.
    if [ "$(cexec journalctl -u tvxsvc.service --since "$h_since" --no-pager -o cat | grep -cF "$holder")" -gt 0 ]; then
      pass "the journal names bob's socket $event"
    else
      fail "the journal does not name bob's socket $event"
    fi
  fi
}

step_h() {
  step_begin h "a local user's forged status pushes and notes reach no client; pushes stay on"
  h_gui_ok=0
  if session_start alice && gui alice tray && gui_linked alice; then h_gui_ok=1; fi
  cexec systemctl reset-failed tvxsvc.service tvxsvc.socket "$h_keeper" 2>/dev/null || true
  cexec systemctl start tvxsvc.socket tvxsvc.service 2>/dev/null || true
  note "the service's connection: $(service_status)"
  h_forger_start local
  h_forger_start mapped
  note "bob's local forger: $(cexec grep '^bound' "$(h_forge_log local)" | paste -sd,)"

  # An installation: apt remove frees the port, bob's mapped socket takes
  # it, and the socket unit of the new installation binds beside it.
  local debs
  mapfile -t debs < <(debs_in_machine v1)
  h_mark
  # shellcheck disable=SC2086
  if apt_in_machine remove ${package_names[v1]}; then pass "apt remove succeeded"
  else fail "apt remove failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  cwait 30 grep -q '^bound' "$(h_forge_log mapped)" || note "bob's mapped socket did not get in after apt remove"
  if apt_in_machine install "${debs[@]}"; then pass "apt install with bob's forgers running succeeded"
  else fail "apt install with bob's forgers running failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  h_check "after an installation" h-01-installation 1

  # A fresh start of the socket unit (its refusal of a manual stop lifted
  # for this boot): whatever bob's loop got in meanwhile.
  h_mapped_restart
  h_mark
  local lift=/run/systemd/system/tvxsvc.socket.d/zz-systest.conf
  cexec mkdir -p "${lift%/*}"
  cexec sh -c "printf '[Unit]\nRefuseManualStop=no\n' >$lift"
  cexec systemctl daemon-reload
  cexec systemctl stop tvxsvc.service tvxsvc.socket 2>/dev/null || true
  cexec systemctl start tvxsvc.socket 2>/dev/null || true
  cexec rm -f "$lift"
  cexec systemctl daemon-reload
  cexec systemctl start tvxsvc.service 2>/dev/null || true
  h_check "after a fresh start of tvxsvc.socket" h-02-socket-start 1

  # Rescue mode stops the socket unit; bob's processes run on.
  h_mapped_restart
  h_mark
  cexec systemctl isolate rescue.target 2>/dev/null || true
  if cwait 60 grep -q '^bound' "$(h_forge_log mapped)"; then
    pass "in rescue mode bob's mapped socket took the port ($(cexec grep -m1 '^bound' "$(h_forge_log mapped)"))"
  else
    fail "in rescue mode bob's mapped socket did not get in: $(cexec ss -H -uane "sport = :$control_port" | paste -sd' ')"
  fi
  cexec systemctl isolate default.target 2>/dev/null || true
  unit_wait multi-user.target active 90 || fail "the machine did not come back from rescue mode"
  if ((h_gui_ok)) && [ -z "$(gui_pid alice)" ]; then
    # Rescue mode ended her session: she logs in again.
    session_stop alice
    if ! { session_start alice && gui alice tray; }; then
      fail "alice's session did not come back after rescue mode"
      h_gui_ok=0
    fi
  fi
  h_check "after rescue mode" h-03-rescue-mode 1

  # bob's IPv6-only socket at [::]:PORT takes nothing sent to 127.0.0.1.
  h_mark
  if h_v6only_start; then
    h_check "beside bob's IPv6-only socket at [::]:$control_port" h-04-v6only 0
  else
    fail "bob's IPv6-only socket did not start"
  fi
  h_v6only_stop

  local kind
  for kind in local mapped; do
    note "bob's $kind forger: $(cexec grep -c '^sent' "$(h_forge_log "$kind")") rounds sent, $(cexec grep -c '^taken' "$(h_forge_log "$kind")") datagram(s) taken"
    h_forger_stop "$kind"
  done
  cexec systemctl start tvxsvc.socket tvxsvc.service 2>/dev/null || true
  unit_wait tvxsvc.service active 30 || fail "tvxsvc is not active at the end of the step"
  shots_collect
  step_end
}
