# shellcheck shell=bash
# a: after a boot of the installed machine, systemd starts the adapter unit
# and tvxsvc (Type=notify, ready) with every sandbox option of their units
# in force, and the service works under
# them: the TAP device, netlink (addresses, routes), the DHCP client's
# packet socket (the adapter's address comes from the lease), the name
# servers applied (systemd-resolved).

adapter_unit=vantrel-adapter@vvnet0.service

# Checks the sandbox of a unit with guest/sandbox.py; one check per option.
sandbox_checks() {
  local unit=$1 verdict key detail
  while read -r verdict key detail; do
    case $verdict in
      ok) pass "$unit $key in force: $detail" ;;
      bad) fail "$unit $key $detail" ;;
    esac
  done < <(cexec python3 /opt/systest/sandbox.py "$unit" 2>&1)
  note "$unit: systemd-analyze security: $(cexec systemd-analyze security --no-pager "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: //p')"
}

# Connects the service as root through the control channel and accepts the
# server's certificate; true once the tunnel is up. The control client stays
# logged in (its script comes through a pipe) until root_disconnect: the
# connection ends when its owner leaves. NAME (a-control unless given) names
# its pipe and its log in $out.
root_connect() {
  local name=${1:-a-control}
  mkfifo -m 600 "$run_dir/$name"
  cexec /opt/systest/bin/vantrel-control <"$run_dir/$name" >"$out/$name.log" 2>&1 &
  a_control_pid=$!
  exec 4>"$run_dir/$name"
  printf '%s\n' "select connect('$server_address', '$server_port', 'demo', '$(cat "$work/password")', '0')" \
    "wait 2 60" "select acceptCertificate('\$vpnId', '1')" "wait 3 60" >&4
  wait_for_line "$out/$name.log" 'state=3 |timed out|connection lost' "$a_control_pid" 90 &&
    grep -q 'state=3 ' "$out/$name.log"
}

root_disconnect() {
  printf '%s\n' "select disconnect('\$vpnId', '0')" "wait 0 30" >&4
  exec 4>&-
  wait "$a_control_pid" || true
}

step_a() {
  step_begin a "systemd starts the adapter and tvxsvc sandboxed; the service works under the sandbox"
  # The installation made the adapter itself; at a boot the unit makes it.
  if ! machine_reboot; then
    fail "the machine did not come back from a reboot after the installation"
    step_end
    return
  fi
  # The adapter unit: a oneshot that stays active.
  local state
  state=$(unit_property "$adapter_unit" ActiveState)/$(unit_property "$adapter_unit" Result)
  if [ "$state" = active/success ]; then pass "$adapter_unit is active ($state)"
  else fail "$adapter_unit is $state"; cexec journalctl -b -u "$adapter_unit" --no-pager -n 10 | evidence; fi
  local link
  link=$(cexec ip -d link show dev vvnet0 2>&1 || true)
  if grep -q 'tun type tap' <<<"$link" && grep -q 'alias Vantrel Virtual Network Adapter' <<<"$link"; then
    pass "vvnet0 is a TAP device with the adapter's alias"
  else
    fail "vvnet0 is not the adapter:"
    evidence <<<"$link"
  fi
  # tvxsvc: a notify service is active only once it said READY=1.
  if ! unit_wait tvxsvc.service active 30; then
    fail "tvxsvc.service is not active: $(unit_property tvxsvc.service ActiveState)/$(unit_property tvxsvc.service SubState)"
    cexec journalctl -b -u tvxsvc.service --no-pager -n 15 | evidence
  fi
  local type sub status
  type=$(unit_property tvxsvc.service Type) sub=$(unit_property tvxsvc.service SubState)
  status=$(unit_property tvxsvc.service StatusText)
  if [ "$type" = notify ] && [ "$sub" = running ]; then
    pass "tvxsvc.service is Type=notify and running: it reported ready${status:+ (\"$status\")}"
  else
    fail "tvxsvc.service: Type=$type SubState=$sub"
  fi
  # What systemd itself could not apply shows in its log.
  local warnings
  warnings=$(cexec journalctl -b --no-pager -o cat _PID=1 2>/dev/null |
    grep -E '^(tvxsvc\.service|vantrel-adapter@)' | grep -iE 'ignoring|not supported|failed to|unknown' || true)
  if [ -z "$warnings" ]; then pass "systemd applied both units without a warning"
  else fail "systemd warned about the units:"; evidence <<<"$warnings"; fi

  sandbox_checks tvxsvc.service
  sandbox_checks "$adapter_unit"

  # The service at work under its sandbox.
  if root_connect; then
    pass "the service connected to the test VPN server (root's control client, certificate accepted)"
  else
    fail "the service did not connect; control client: $(tail -n 3 "$out/a-control.log" | paste -sd' ')"
    cexec tail -n 15 /var/log/vantrel/debug.log | evidence
  fi
  local address
  address=$(cexec ip -4 -br addr show dev vvnet0 2>/dev/null | awk '{print $3}')
  if [[ $address == 10.99.0.* ]]; then
    pass "the adapter got its address from the DHCP lease over the packet socket: $address"
  else
    fail "the adapter has no lease address (${address:-none})"
  fi
  local routes
  routes=$(cexec ip -4 route show 2>/dev/null)
  if grep -q '^10\.200\.0\.0/16 .*dev vvnet0' <<<"$routes" && grep -q "^$server_address via" <<<"$routes"; then
    pass "netlink: the pushed route 10.200.0.0/16 on vvnet0 and the host route to the server are in place"
  else
    fail "the routes are not in place:"
    evidence <<<"$routes"
  fi
  if cexec ping -c 2 -W 3 "$pushed_host" >/dev/null 2>&1; then
    pass "$pushed_host (reachable only through the tunnel) answers ping"
  else
    fail "no ping answer from $pushed_host through the tunnel"
  fi
  # The lease comes from the DHCP exchange after the tunnel is up.
  local dns i
  local end=$((SECONDS + 10))
  while ((SECONDS < end)); do
    dns=$(cexec resolvectl dns vvnet0 2>&1; cexec resolvectl domain vvnet0 2>&1)
    grep -q "$server_dns" <<<"$dns" && grep -q "$server_domain" <<<"$dns" && break
    sleep 0.2
  done
  if grep -q "$server_dns" <<<"$dns" && grep -q "$server_domain" <<<"$dns"; then
    pass "name servers applied: systemd-resolved has $server_dns and $server_domain on vvnet0"
  else
    fail "the lease's name server $server_dns / domain $server_domain are not applied:"
    evidence <<<"$dns"
  fi
  local denied
  denied=$(cexec sh -c 'cat /var/log/vantrel/error.log /var/log/vantrel/debug.log 2>/dev/null' |
    grep -iE 'operation not permitted|permission denied|read-only file system' || true)
  if [ -z "$denied" ]; then pass "the service's logs show nothing the sandbox refused"
  else fail "the service's logs show refusals:"; head -n 10 <<<"$denied" | evidence; fi

  root_disconnect
  if status_wait '^state=0 ' 30; then pass "disconnected ($last_status)"
  else fail "not disconnected: $last_status"; fi
  dns=$(cexec resolvectl dns vvnet0 2>&1 || true)
  if ! grep -q "$server_dns" <<<"$dns"; then pass "the name servers went with the connection"
  else fail "the name servers stayed after the disconnect: $dns"; fi
  step_end
}
