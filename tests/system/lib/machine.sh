# shellcheck shell=bash
# The machine under test: a copy-on-write overlay of the image, booted with
# systemd-nspawn in a network namespace of the test's own, one veth hop from
# the test VPN server's namespace; commands run in it through nsenter.
# nspawn itself is started inside that namespace (nsenter --net): given it
# with --network-namespace-path, the machine's /sys/class/net showed the
# host's devices, which the package's scripts read.
#
# What works on hosts whose PID 1 is not systemd (no bus, no machined; v1
# controllers with a named systemd hierarchy and cgroup2 beside them):
#   --register=no --keep-unit   nspawn asks no systemd for a scope;
#   SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 and --system-call-filter=bpf
#                               the container's systemd runs on cgroup2 and
#                               may load its BPF device programs, so that a
#                               unit's DevicePolicy=/DeviceAllow= is enforced
#                               (on the hybrid hierarchy the v1 devices
#                               controller is read-only in the container and
#                               nothing would be enforced);
#   --bind=/dev/net/tun         the only device the product needs; the host
#                               restricts no device of the container;
#   --capability=CAP_NET_ADMIN  root of a real machine has it; nspawn keeps it
#                               only with a private network of its own (the
#                               namespace is the test's, so the host's
#                               network is safe).
# A reboot (systemctl reboot inside) ends nspawn with status 133; the test
# then boots the same overlay again in a fresh network namespace, as a real
# reboot loses every network device.
#
# Globals: run_dir (private, outside the clone), tag (short, unique), out.

server_address=198.19.0.1
server_port=4090
server_gateway=10.99.0.1
pushed_host=10.200.0.1

declare -a machine_mounts=()
machine_leader="" nspawn_pid="" boot_count=0

# ---- network -----------------------------------------------------------------

# The server's namespace: its public address and a host of the network it
# pushes on lo; the veth to the machine is added at each boot.
server_net_up() {
  server_ns=vst$tag-s
  ip netns add "$server_ns"
  ip -n "$server_ns" link set lo up
  ip netns exec "$server_ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$server_ns" addr add "$server_address/32" dev lo
  ip -n "$server_ns" addr add "$pushed_host/32" dev lo
}

# A fresh namespace for the machine (NAME): eth0 198.18.0.2/30 towards the
# server's namespace and a route to the server's network, nothing else; the
# pushed network is reachable only through the tunnel.
machine_net_up() {
  local ns=$1
  ip netns del "$ns" 2>/dev/null || true
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add eth0 netns "$ns" type veth peer name "vs$tag" netns "$server_ns"
  ip -n "$server_ns" addr add 198.18.0.1/30 dev "vs$tag"
  ip -n "$server_ns" link set "vs$tag" up
  ip -n "$ns" addr add 198.18.0.2/30 dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 198.19.0.0/16 via 198.18.0.1
}

# ---- the overlay --------------------------------------------------------------

# Mounts a fresh copy-on-write copy of the image at $run_dir/NAME/root and
# sets overlay_root to that path.
machine_overlay() {
  local base=$run_dir/$1
  mkdir -p "$base/upper" "$base/work" "$base/root"
  mount -t overlay overlay -o "lowerdir=$image_dir,upperdir=$base/upper,workdir=$base/work" "$base/root"
  machine_mounts+=("$base/root")
  overlay_root=$base/root
}

# Mounts (a bind with "--bind SOURCE", else a file system of TYPE) at
# TARGET, to be unmounted at the end.
machine_mount() {
  mount "$@"
  machine_mounts+=("${*: -1}")
}

# ---- boot, commands, shutdown --------------------------------------------------

# Boots the tree ROOT as machine NAME in the fresh namespace vst<tag>-c;
# waits until systemd says the boot is over (running or degraded) and sets
# machine_state to what it said. False when it did not boot.
machine_boot() {
  machine_root=$1 machine_name=$2
  machine_ns=vst$tag-c
  machine_net_up "$machine_ns"
  boot_count=$((boot_count + 1))
  machine_console=$out/console-$boot_count.log
  local started
  started=$(now)
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 nsenter --net="/run/netns/$machine_ns" systemd-nspawn --boot --directory="$machine_root" \
    --machine="$machine_name" --register=no --keep-unit --system-call-filter=bpf --capability=CAP_NET_ADMIN \
    --bind=/dev/net/tun \
    --resolv-conf=off --timezone=off --link-journal=no --console=read-only \
    >"$machine_console" 2>&1 </dev/null &
  nspawn_pid=$!
  machine_leader=""
  local i p
  local end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    for p in $(pgrep -P "$nspawn_pid"); do
      grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null && machine_leader=$p
    done
    [ -z "$machine_leader" ] || break
    sleep 0.1
  done
  if [ -z "$machine_leader" ]; then
    tail -n 20 "$machine_console" >&2
    echo "system test: the machine did not start (console: $machine_console)" >&2
    return 1
  fi
  # systemctl answers once PID 1 listens; --wait returns when the boot is
  # over.
  machine_state=""
  end=$((SECONDS + 120))
  while ((SECONDS < end)); do
    machine_state=$(cexec timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
    case $machine_state in running | degraded | maintenance | stopping) break ;; esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  boot_seconds=$(seconds_since "$started")
  note "boot $boot_count: $machine_state in ${boot_seconds}s (console: $machine_console)"
  case $machine_state in running | degraded) return 0 ;; esac
  tail -n 20 "$machine_console" >&2
  return 1
}

# Runs a command in the machine as root, outside its units (for checks).
cexec() {
  nsenter --target "$machine_leader" --mount --uts --ipc --net --pid --cgroup -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    "$@"
}

# Runs a command in the machine as a transient unit of its systemd, with
# what the machine's own processes get (capabilities, cgroup, no host
# environment); options for systemd-run before "--". Its exit status.
crun() {
  local options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  cexec systemd-run --quiet --wait --pipe --collect --service-type=exec "${options[@]}" -- "$@"
}

# Runs a command in the machine as USER with the X display of the user's
# session (session_start), for xdotool and screenshots.
cuser() {
  local user=$1
  shift
  local uid
  uid=$(cexec id -u "$user")
  cexec runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$user" USER="$user" \
    LOGNAME="$user" LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid" \
    DISPLAY="$(cexec cat "/run/user/$uid/systest/display" 2>/dev/null)" \
    gui_shots="/var/tmp/systest/shots/$user" "$@"
}

# Waits until the command succeeds in the machine; false after `seconds`.
cwait() {
  local seconds=$1 i
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    cexec "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# A unit's property as systemd shows it.
unit_property() { cexec systemctl show -P "$2" "$1" 2>/dev/null; }

# Waits until the unit's ActiveState is `state`; false after `seconds`.
unit_wait() {
  local unit=$1 state=$2 seconds=$3 i
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    [ "$(unit_property "$unit" ActiveState)" = "$state" ] && return 0
    sleep 0.2
  done
  return 1
}

# Waits until the nspawn process has ended; its exit status, or 255 when it
# still runs after `seconds`.
nspawn_wait() {
  local seconds=$1 i status
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    if ! kill -0 "$nspawn_pid" 2>/dev/null; then
      wait "$nspawn_pid" && status=0 || status=$?
      nspawn_pid="" machine_leader=""
      return "$status"
    fi
    sleep 0.1
  done
  return 255
}

# Powers the machine off (systemctl poweroff); after 60 s its PID 1 is
# killed, which ends every process in it.
machine_stop() {
  [ -n "$nspawn_pid" ] || return 0
  cexec systemctl --no-block poweroff >/dev/null 2>&1 || true
  nspawn_wait 60 && return 0
  [ -z "$machine_leader" ] || kill -KILL "$machine_leader" 2>/dev/null || true
  nspawn_wait 20 || { kill -KILL "$nspawn_pid" 2>/dev/null; nspawn_wait 10; } || true
}

# Reboots the machine: systemctl reboot inside, nspawn ends with 133, and
# the same tree boots again in a fresh namespace. False when it does not.
machine_reboot() {
  cexec systemctl --no-block reboot >/dev/null 2>&1 || true
  local status=0
  nspawn_wait 90 || status=$?
  if [ "$status" -ne 133 ]; then
    echo "system test: the machine did not reboot (nspawn status $status)" >&2
    machine_stop
    return 1
  fi
  machine_boot "$machine_root" "$machine_name"
}

# Stops everything the test started on the host; safe to call twice.
machine_teardown() {
  set +e
  machine_stop
  [ -z "${server_pid:-}" ] || { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  server_pid=""
  local m i
  for ((i = ${#machine_mounts[@]} - 1; i >= 0; i--)); do
    m=${machine_mounts[i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  machine_mounts=()
  for m in "vst$tag-c" "vst$tag-g" "vst$tag-s"; do ip netns del "$m" 2>/dev/null; done
  set -e
}
