# shellcheck shell=bash
# k: an ordinary user (bob) floods every client's event socket (each UDP
# socket connected to 127.0.0.1:43434, with junk from 127.0.0.2 sent with
# IP_PKTINFO so that it comes from the service's address and port;
# guest/event-flood.py) while root connects to the test VPN server, sends
# 40 notes to every login and disconnects. Alice's tvxgui and her
# vantrel-control get every note once and end on the state the service is
# in: vantrel-control's waits for "connected" and "disconnected" end and it
# never says pushes are off. Root's own vantrel-control, flooded too,
# connects and disconnects. Then alice connects through her tray, still
# flooded: its certificate question comes, she is connected, and its
# menu's Disconnect ends it; the tray program's last status is
# "disconnected", as the service's. Screenshots: $out/shots/alice/k-*.png.

k_notes=40
k_flood_seconds=150
k_flood_unit=systest-event-flood
k_flood_log=/var/tmp/systest/event-flood.log
k_witness_unit=systest-k-witness
k_witness_log=/var/tmp/systest/k-witness.log

# The local ports of the UDP sockets of alice's programs named `1`
# connected to the control port.
k_client_ports() {
  cexec ss -H -uanp "dport = :$control_port" 2>/dev/null |
    awk -v who="$1" '$0 ~ "\"" who "\"" { n = split($4, a, ":"); print a[n] }' | sort -u | paste -sd' '
}

# How many lines of the tray program's debug log since line `from` match.
k_gui_count_since() {
  local from=$1 pattern=$2
  cexec tail -n +"$((from + 1))" "$(gui_log alice debug.log)" 2>/dev/null | grep -cE "$pattern" || true
}

step_k() {
  step_begin k "a user's flood of other users' event sockets: every note and the final state still reach them"
  local gui_ok=0
  if session_start alice && gui alice tray && gui_linked alice; then gui_ok=1; fi
  cexec systemctl start tvxsvc.socket tvxsvc.service 2>/dev/null || true
  unit_wait tvxsvc.service active 60 || fail "tvxsvc is $(unit_property tvxsvc.service ActiveState)"
  note "the service's connection: $(service_status)"

  # alice's vantrel-control waits for root's tunnel to come up and go down.
  cexec rm -f "$k_witness_log" "$k_flood_log"
  cexec systemd-run --quiet --unit="$k_witness_unit" --uid=alice --collect \
    -p StandardInputData="$(printf 'wait 3 240\nwait 0 120\npushes 3000\n' | base64 -w0)" \
    -p StandardOutput="file:$k_witness_log" /opt/systest/bin/vantrel-control
  if ! { cwait 30 grep -qE '^login ok|refused|failed' "$k_witness_log" && cexec grep -q '^login ok' "$k_witness_log"; }; then
    fail "alice's vantrel-control did not log in: $(cexec cat "$k_witness_log" 2>/dev/null | paste -sd' ')"
    step_end
    return
  fi
  local ports gui_ports
  ports=$(k_client_ports vantrel-control) gui_ports=$(k_client_ports tvxgui)
  ((gui_ok)) && [ -z "$gui_ports" ] && fail "alice's tvxgui has no UDP socket connected to the control port"

  cexec systemd-run --quiet --unit="$k_flood_unit" --uid=bob --collect -p StandardOutput="file:$k_flood_log" \
    python3 /opt/systest/event-flood.py "$control_port" "$k_flood_seconds"
  local port reached=1
  for port in $ports $gui_ports; do
    cwait 30 sh -c "grep '^flooding' $k_flood_log | grep -qE ' $port( |\$)'" || reached=0
  done
  if ((reached)); then pass "bob floods alice's event sockets ($ports $gui_ports): $(cexec grep '^flooding' "$k_flood_log" | tail -n 1)"
  else fail "bob's flood did not reach alice's sockets ($ports $gui_ports): $(cexec cat "$k_flood_log" | paste -sd' ')"; fi
  local gui_from
  gui_from=$(cexec sh -c "wc -l < $(gui_log alice debug.log)" 2>/dev/null || echo 0)

  # root: connect, 40 notes to every login, disconnect; his own control
  # client is flooded too.
  if root_connect k-control; then pass "root connected during the flood"
  else fail "root did not connect during the flood: $(tail -n 3 "$out/k-control.log" | paste -sd' ')"; fi
  local i
  for ((i = 1; i <= k_notes; i++)); do printf "select notifyVCC('k note %d from root', '1')\n" "$i" >&4; done
  root_disconnect
  if grep -q 'state=0 ' "$out/k-control.log" && ! grep -qE 'timed out|connection lost' "$out/k-control.log"; then
    pass "root's flooded vantrel-control saw his tunnel go down"
  else
    fail "root's vantrel-control: $(grep -E 'timed out|connection lost|state=' "$out/k-control.log" | tail -n 3 | paste -sd' ')"
  fi
  status_wait '^state=0 ' 30 || fail "the service did not disconnect: $last_status"

  cwait 150 sh -c "[ \"\$(systemctl show -P ActiveState $k_witness_unit)\" != active ]" ||
    fail "alice's vantrel-control was still running after root's disconnect"
  cexec systemctl stop "$k_witness_unit" 2>/dev/null || true
  cexec cat "$k_witness_log" >"$out/k-witness.log" 2>/dev/null || true

  # alice connects through her tray during the flood: its certificate
  # question comes with the "checking certificate" status. Where she
  # accepted the certificate before (step b), the tray answers that status
  # itself, without a question: then her being connected shows it came.
  local known=0
  cexec sh -c "grep -qsF '$server_address:$server_port' /home/alice/.config/Vantrel/VpnClient/tvxstore.txt" && known=1
  if ((gui_ok)) && gui alice open k-02-connect-window; then
    gui alice connect k-03-typed "$server_address:$server_port" demo /var/tmp/systest/alice/vpn-password
    if ((known)); then
      note "alice accepted the server's certificate before: no question is asked"
    elif gui alice certificate k-04-certificate-question 30; then
      pass "alice's tray asked its certificate question during the flood"
    else
      fail "alice's tray asked no certificate question during the flood"
      gui alice shot k-04-no-question
    fi
    if status_wait '^state=3 ' 60; then
      pass "alice connected through her tray during the flood"
      gui alice hidden || fail "alice's connect window stayed open once connected"
      gui alice shot k-05-connected
      if gui alice disconnect k-06-tray-menu && status_wait '^state=0 ' 30; then
        pass "alice's tray menu's Disconnect ended her connection during the flood"
      else
        fail "alice's tray menu's Disconnect did not end her connection: $last_status"
      fi
    else
      fail "alice did not connect through her tray during the flood: $last_status"
      gui_evidence alice
    fi
  elif ((gui_ok)); then
    fail "alice's tray menu's Open showed no connect window"
  fi
  cexec systemctl stop "$k_flood_unit" 2>/dev/null || true
  cexec cat "$k_flood_log" >"$out/k-flood.log" 2>/dev/null || true
  note "bob's flood: $(grep '^sent' "$out/k-flood.log" | paste -sd' ')"

  local said missing=0 twice=0 n
  said=$(cat "$out/k-witness.log")
  for ((i = 1; i <= k_notes; i++)); do
    n=$(grep -cx "push note k note $i from root" <<<"$said" || true)
    ((n == 0)) && missing=$((missing + 1))
    ((n > 1)) && twice=$((twice + 1))
  done
  if ((missing == 0 && twice == 0)); then pass "alice's vantrel-control printed each of root's $k_notes notes once"
  else fail "alice's vantrel-control: $missing of root's $k_notes notes missing, $twice printed more than once"; fi
  if grep -qE 'timed out|connection lost' <<<"$said"; then
    fail "alice's vantrel-control: $(grep -E 'timed out|connection lost' <<<"$said" | head -n 1)"
  elif grep -q 'state=0 (disconnected)' <<<"$said"; then
    pass "alice's vantrel-control's waits ended on connected and disconnected"
  else
    fail "alice's vantrel-control never saw the tunnel go down"
    tail -n 5 <<<"$said" | evidence
  fi
  if grep -q '^pushes off' <<<"$said"; then fail "alice's vantrel-control says $(grep -m1 '^pushes off' <<<"$said")"
  else pass "alice's vantrel-control never says pushes are off"; fi
  if grep -q '^pushes lost' <<<"$said"; then note "alice's vantrel-control: $(grep '^pushes lost' <<<"$said" | paste -sd' ')"; fi

  if ((gui_ok)); then
    missing=0 twice=0
    for ((i = 1; i <= k_notes; i++)); do
      n=$(k_gui_count_since "$gui_from" "received notification packet \\(k note $i from root\\)")
      ((n == 0)) && missing=$((missing + 1))
      ((n > 1)) && twice=$((twice + 1))
    done
    if ((missing == 0 && twice == 0)); then pass "alice's tvxgui took each of root's $k_notes notes once"
    else fail "alice's tvxgui: $missing of root's $k_notes notes missing, $twice taken more than once"; fi
    local last
    # The service's connection is down now (root's, then alice's).
    last=$(cexec tail -n +"$((gui_from + 1))" "$(gui_log alice debug.log)" 2>/dev/null |
      grep -E 'received status packet|read status' | tail -n 1 | sed 's/^.*CellBase RPC Client //')
    if [[ $last == *"(disconnected,"* ]]; then pass "alice's tvxgui's last status is the service's: $last"
    else fail "alice's tvxgui's last status is not the service's (disconnected): ${last:-none}"; fi
    gui alice window || true
    gui alice shot k-07-after-the-flood
  fi
  step_end
}
