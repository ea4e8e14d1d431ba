# Shared by scripts/run (source it after tunnel-netns.sh; needs root): the
# service tvxsvc in application mode in the client namespace, driven over
# its control channel by the test control client, against the bundled test
# VPN server in the server namespace.
#
# Globals read: client_ns work tunnel_server_address tunnel_port
# tunnel_gateway tunnel_pushed_host; service_program control_program.
# Sets service_pid and control_pid (added to extra_pids for tunnel_down).

# Starts tvxsvc with every folder under $work/root; true once it runs.
service_up() {
  mkdir -p "$work/root"
  VANTREL_ROOT="$work/root" ip netns exec "$client_ns" "$service_program" >"$work/service.log" 2>&1 &
  service_pid=$!
  extra_pids+=("$service_pid")
  wait_for_line "$work/service.log" '^Engine is running' "$service_pid" 20
}

# The control client reads its script from a pipe that stays open, so that
# this shell can act between its steps. The password travels in the pipe.
# It trusts the service by the certificate published under the test root.
control_up() {
  mkfifo -m 600 "$work/control"
  VANTREL_ROOT="$work/root" ip netns exec "$client_ns" "$control_program" <"$work/control" >"$work/control.log" 2>&1 &
  control_pid=$!
  extra_pids+=("$control_pid")
  exec 3>"$work/control"
}
control() { printf '%s\n' "$@" >&3; }
control_end() {
  exec 3>&-
  wait "$control_pid" || true
}

service_demo() {
  say "tvxsvc in application mode in $client_ns (test root $work/root)"
  if ! service_up; then
    cat "$work/service.log" >&2
    echo "run: the service did not start" >&2
    exit 1
  fi
  show_new "$work/service.log"

  say "control client: log in as uid $(id -u), connect, accept the certificate"
  control_up
  control "select getVersion()" \
    "select connect('$tunnel_server_address', '$tunnel_port', 'demo', '$(head -n 1 "$work/password")', '0')" \
    "wait 2 60" "select acceptCertificate('\$vpnId', '1')" "wait 3 60" "select getStatus()"
  if ! wait_for_line "$work/control.log" 'state=3 ' "$control_pid" 90; then
    show_new "$work/control.log"
    echo "run: the tunnel did not come up" >&2
    exit 1
  fi
  # The status reply's last row: connectedSince.
  wait_for_line "$work/control.log" '^row connectedSince=' "$control_pid" 5 || true
  show_new "$work/control.log"

  say "adapter and routes in $client_ns"
  ip -n "$client_ns" -br addr show dev vvnet0 | sed 's/^/   /'
  ip -n "$client_ns" -4 route | sed 's/^/   /'
  say "ping through the tunnel: $tunnel_gateway and $tunnel_pushed_host"
  ip netns exec "$client_ns" ping -c 3 -i 0.2 -W 2 "$tunnel_gateway" | sed 's/^/   /' || true
  ip netns exec "$client_ns" ping -c 3 -i 0.2 -W 2 "$tunnel_pushed_host" | sed 's/^/   /' || true

  say "disconnect"
  control "select disconnect('\$vpnId', '0')" "wait 0 30"
  control_end
  show_new "$work/control.log"

  say "stop the service (SIGTERM)"
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  show_new "$work/service.log"
  say "service debug log (last lines)"
  tail -n 15 "$work/root/var/log/vantrel/debug.log" | sed 's/^/   /'
}
