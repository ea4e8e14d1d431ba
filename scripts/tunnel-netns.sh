# Shared by scripts/run and bench/tunnel/run (source it; needs root): the
# bundled test VPN server and the tunnel client in two private network
# namespaces joined by a veth pair.
#
#   server namespace: veth 198.18.0.1/30; the server's public address
#                     198.19.0.1 and 10.200.0.1 (a host in the network the
#                     server pushes) on lo; its TAP vts0 10.99.0.1/24
#   client namespace: veth 198.18.0.2/30, a route to 198.19.0.0/16 via
#                     198.18.0.1, so that the client adds a host route to
#                     the server; no other route, so that 10.200.0.1 is
#                     reachable through the tunnel only; the VPN adapter
#                     vvnet0, which gets 10.99.0.2/24
#
# Globals: client_ns server_ns work (a private folder) fingerprint, and the
# pids server_pid client_pid and extra_pids (stopped by tunnel_down).

tunnel_server_address=198.19.0.1
tunnel_port=4090
tunnel_gateway=10.99.0.1
tunnel_pushed_host=10.200.0.1

# Configures `build` (with the cmake arguments after --) and builds the
# targets, showing the build's progress count; the compiler's output only on
# failure. Compiles go through ccache when it is there, sharing objects with
# scripts/test's release build (the same flags) and with other clones.
build_targets() {
  local build=$1 log targets=() status=0 launcher=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  log=$(mktemp)
  if [ ! -f "$build/build.ninja" ]; then
    say "building ${targets[*]} into $build (the first time, with no objects in ccache, takes long: 14 minutes on a machine at load 15-22)"
  else
    say "building ${targets[*]} into $build"
  fi
  cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" "$@" >"$log" 2>&1 || status=$?
  if [ $status -eq 0 ]; then
    # Ninja's "[done/total]" count, shown on one line as the build goes.
    local pid step shown=""
    cmake --build "$build" -j4 --target "${targets[@]}" >>"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      step=$(grep -oE '^\[[0-9]+/[0-9]+\]' "$log" | tail -n 1 || true)
      [ "$step" = "$shown" ] || printf '\r   %s' "$step"
      shown=$step
      sleep 0.5
    done
    wait "$pid" || status=$?
    printf '\r   %s\n' "$([ $status -eq 0 ] && echo "built        " || echo "failed       ")"
  fi
  if [ $status -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "the build failed" >&2
    exit 1
  fi
  rm -f "$log"
}

say() { printf '== %s\n' "$*"; }

# Waits until the file has a line matching the pattern, the process is gone
# or the seconds have passed; true when the line is there. A process started
# with `>file &` makes its file after the fork, perhaps after the first look:
# a file not there yet has no line (grep -s).
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 seconds=$4 i
  for ((i = 0; i < seconds * 20; i++)); do
    grep -sqE "$pattern" "$file" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -sqE "$pattern" "$file"
}

# Prints, indented, the lines of a log not shown yet.
declare -A shown_lines=()
show_new() {
  local file=$1 n
  n=$(wc -l <"$file")
  if ((n > ${shown_lines[$file]:-0})); then
    sed -n "$((${shown_lines[$file]:-0} + 1)),${n}p" "$file" | sed 's/^/   /'
  fi
  shown_lines[$file]=$n
}

# Stops what tunnel_up started and removes the namespaces; safe to call twice.
tunnel_down() {
  set +e
  local pid
  for pid in ${client_pid:-} ${extra_pids[@]:-} ${server_pid:-}; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  client_pid="" server_pid="" extra_pids=()
  [ -n "${client_ns:-}" ] && ip netns del "$client_ns" 2>/dev/null
  [ -n "${server_ns:-}" ] && ip netns del "$server_ns" 2>/dev/null
  [ -n "${work:-}" ] && rm -rf "$work"
  client_ns="" server_ns="" work=""
  set -e
}

# The namespaces, the veth pair, the addresses and the VPN adapter.
namespaces_up() {
  local tag=$$
  client_ns=vtr-c$tag
  server_ns=vtr-s$tag
  work=$(mktemp -d)
  extra_pids=()
  ip netns add "$client_ns"
  ip netns add "$server_ns"
  for ns in "$client_ns" "$server_ns"; do
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  ip link add "vc$tag" netns "$client_ns" type veth peer name "vs$tag" netns "$server_ns"
  ip -n "$server_ns" addr add 198.18.0.1/30 dev "vs$tag"
  ip -n "$server_ns" link set "vs$tag" up
  ip -n "$server_ns" addr add "$tunnel_server_address/32" dev lo
  ip -n "$server_ns" addr add "$tunnel_pushed_host/32" dev lo
  ip -n "$client_ns" addr add 198.18.0.2/30 dev "vc$tag"
  ip -n "$client_ns" link set "vc$tag" up
  ip -n "$client_ns" route add 198.19.0.0/16 via 198.18.0.1
  ip netns exec "$client_ns" "$root/scripts/adapter" create vvnet0 >/dev/null
  (umask 077 && head -c 18 /dev/urandom | base64 >"$work/password")
}

# Starts the test server (`program`, extra arguments after it) in the server
# namespace and waits for its certificate fingerprint.
server_up() {
  local program=$1
  shift
  ip netns exec "$server_ns" "$program" --listen "$tunnel_server_address:$tunnel_port" --user demo \
    --password-file "$work/password" --tap vts0 --route 10.200.0.0/16 "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  if ! wait_for_line "$work/server.log" '^fingerprint ' "$server_pid" 10; then
    cat "$work/server.log" >&2
    echo "the test server did not start" >&2
    return 1
  fi
  fingerprint=$(sed -n 's/^fingerprint //p' "$work/server.log")
}

# Starts the tunnel client (`program`) in the client namespace; true once
# the tunnel is up (status 10) and the pushed route is in place.
client_up() {
  local program=$1
  ip netns exec "$client_ns" "$program" --server "$tunnel_server_address:$tunnel_port" --user demo \
    --password-file "$work/password" --fingerprint "$fingerprint" >"$work/client.log" 2>&1 &
  client_pid=$!
  wait_for_line "$work/client.log" '^status (10|[12][0-9][0-9]):' "$client_pid" 90 &&
    grep -q '^status 10:' "$work/client.log" &&
    wait_for_line "$work/client.log" '^route \+ 10\.200\.0\.0/16' "$client_pid" 5
}
