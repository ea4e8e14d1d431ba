#!/usr/bin/env bash
# start_service of the maintainer scripts (common.sh), run by dash as
# postinst runs it, with the real vxsetup and deb-systemd-invoke, against
# another user's real sockets in network, mount and PID namespaces of the
# test's own. systemd is a stand-in whose socket unit binds the control port
# as systemd does (SO_REUSEADDR, TCP listening), so that it fails exactly
# when another socket keeps it out. Checked:
#  - every holder that keeps the socket unit out is named with its uid,
#    user and pid: a connected UDP socket, a TCP socket bound without
#    listening, a process whose name holds a line break, backslashes and a
#    byte outside ASCII; 2000 sockets held by three processes are three
#    lines and a count, quickly;
#  - deb-systemd-invoke's bare failure lines are left out where the message
#    says what happened, and stay for a failure of another kind.
#
#   start_service_test.sh COMMON.SH VXSETUP HOLDER.PY
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
[ $# -eq 3 ] || { echo "usage: $0 COMMON.SH VXSETUP HOLDER.PY" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "start_service_test: needs root (namespaces, another user's sockets)"
  exit 77
fi
if [ "${START_SERVICE_TEST_INSIDE:-}" != 1 ]; then
  START_SERVICE_TEST_INSIDE=1 exec unshare --net --mount --pid --fork --mount-proc "$0" "$@"
fi
common=$(realpath "$1")
vxsetup=$(realpath "$2")
ip link set lo up
# A container's policy may refuse every start; the machine's is not ours.
if [ -e /usr/sbin/policy-rc.d ]; then mount --bind /dev/null /usr/sbin/policy-rc.d; fi
# Under /tmp, not TMPDIR, and open to all: the holder runs as another user,
# who may reach neither the clone (a 0700 folder) nor TMPDIR.
work=$(mktemp -d /tmp/start-service-test-XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$work"
trap 'umount -l "$work" && rmdir "$work"' EXIT
holder=$work/hold-port-oddly.py
install -m 0644 "$3" "$holder"
nobody=65534
port=43434

mkdir "$work/bin" "$work/state"
cat >"$work/bin/systemctl" <<'STANDIN'
#!/bin/sh
# systemd for start_service_test: every unit enabled; tvxsvc.socket starts
# when it can bind the control port as systemd binds it, tvxsvc.service only
# while its socket unit is active (Requires=); a unit with a file in
# refuse/ fails to start, saying what the file holds.
dir=$STANDIN_STATE
cmd=
units=
for a in "$@"; do
  case $a in
    -*) ;;
    *) if [ -z "$cmd" ]; then cmd=$a; else units="$units $a"; fi ;;
  esac
done
case $cmd in
  is-enabled) echo enabled ;;
  is-active) for u in $units; do [ -e "$dir/active/$u" ] || exit 3; done ;;
  stop) for u in $units; do rm -f "$dir/active/$u"; done ;;
  start | restart)
    for u in $units; do
      if [ -e "$dir/refuse/$u" ]; then
        cat "$dir/refuse/$u" >&2
        exit 1
      fi
      case $u in
        tvxsvc.socket)
          /usr/bin/python3 -c '
import socket
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 43434))
    if kind == socket.SOCK_STREAM:
        s.listen()
' 2>/dev/null || exit 1 ;;
        tvxsvc.service) [ -e "$dir/active/tvxsvc.socket" ] || exit 1 ;;
      esac
      touch "$dir/active/$u"
    done ;;
esac
exit 0
STANDIN
chmod 755 "$work/bin/systemctl"
export PATH=$work/bin:$PATH STANDIN_STATE=$work/state

# hold KIND [ARG...]: another user's holder (hold-port-oddly.py) in a
# process group of its own, once it holds its sockets; its pids join `pids`.
pids=()
groups=()
hold() {
  local fifo=$work/holder line=
  mkfifo "$fifo"
  (cd / && exec setsid setpriv --reuid=$nobody --regid=$nobody --clear-groups /usr/bin/python3 "$holder" "$port" "$@") >"$fifo" &
  groups+=($!)
  exec {out}<"$fifo"
  rm "$fifo"
  while read -r -t 60 line <&"$out"; do
    case $line in
      "pid "*) pids+=("${line#pid }") ;;
      ready) break ;;
    esac
  done
  exec {out}<&-
  [ "$line" = ready ] || fail "the holder $* did not get its sockets"
}
let_go() {
  local group
  for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  for group in "${groups[@]}"; do wait "$group" 2>/dev/null || true; done
  pids=()
  groups=()
}

failures=0
check() {
  if ! "$@"; then
    echo "FAIL $case_name: $check_what" >&2
    sed 's/^/    | /' "$work/said" >&2
    failures=$((failures + 1))
  fi
}
has_line() { check_what="no line \"$1\""; check grep -qxF -- "$1" "$work/said"; }
absent() { ! grep -qF -- "$1" "$work/said"; }
lacks() { check_what="says \"$1\""; check absent "$1"; }
count_of() { grep -cF -- "$1" "$work/said" || true; }
times() { check_what="\"$1\" $(count_of "$1") times, not $2"; check test "$(count_of "$1")" -eq "$2"; }
lines() { check_what="$(wc -l <"$work/said") lines, not $1"; check test "$(wc -l <"$work/said")" -eq "$1"; }

# refuse UNIT [TEXT]: the next run_case's start of UNIT fails, saying TEXT.
refuse() {
  mkdir -p "$work/state/refuse"
  if [ $# -gt 1 ]; then printf '%s\n' "$2"; fi >"$work/state/refuse/$1"
}

# run_case NAME OLD-VERSION: start_service as postinst runs it (OLD-VERSION
# empty: a first installation), from a stopped socket unit; what it said on
# stderr goes to $work/said.
run_case() {
  case_name=$1
  rm -rf "$work/state/active"
  mkdir -p "$work/state/active"
  local started=$SECONDS
  # shellcheck disable=SC2016 # dash expands them
  VXSETUP_UNDER_TEST=$vxsetup dash -c '. "$1"; VXSETUP=$VXSETUP_UNDER_TEST; start_service "$2"' \
    _ "$common" "$2" 2>"$work/said" >/dev/null || fail "$case_name: start_service failed: $(cat "$work/said")"
  elapsed=$((SECONDS - started))
  rm -rf "$work/state/refuse"
}
uid_line() { echo "vantrel:   $1 127.0.0.1:$port: uid $nobody (nobody), $2"; }
held_by() { echo "process ${2:-python3} (pid ${pids[$1]})"; }
header='vantrel: tvxsvc.socket could not take the control port 127.0.0.1:43434 (TCP and UDP): the'
bare='Could not execute systemctl:'

# The holders, one at a time, at an installation and an upgrade.
for version in "" 6.6.0.5729; do
  hold udp-connected
  run_case "a connected UDP socket (upgrade from '$version')" "$version"
  has_line "$header"
  has_line "$(uid_line UDP "$(held_by 0)")"
  lacks "$bare"
  lines 4
  let_go
  hold tcp-bound
  run_case "a TCP socket bound without listening (upgrade from '$version')" "$version"
  has_line "$(uid_line TCP "$(held_by 0)")"
  lacks "$bare"
  lines 4
  let_go
done

hold udp-connected --odd-name
run_case "a process's name with a line break, backslashes and a byte outside ASCII" ""
has_line "$(uid_line UDP "$(held_by 0 'hold?x\ny\c?z')")"
lacks "uid 0"
lines 4
let_go

hold many 2000
run_case "2000 sockets held by three processes" ""
has_line "$(uid_line UDP "$(held_by 0), $(held_by 1), $(held_by 2)")"
times "$(uid_line UDP "$(held_by 0), $(held_by 1), $(held_by 2)")" 3
has_line "vantrel:   and 1997 more sockets"
lines 7
check_what="took $elapsed s"
check test "$elapsed" -lt 20
let_go

# All together: a line for each holder first, the rest counted.
hold tcp-bound
hold udp-connected --odd-name
hold many 2000
run_case "three holders, 2002 sockets" ""
has_line "$(uid_line TCP "$(held_by 0)")"
has_line "$(uid_line UDP "$(held_by 1 'hold?x\ny\c?z')")"
has_line "$(uid_line UDP "$(held_by 2), $(held_by 3), $(held_by 4)")"
has_line "vantrel:   and 1999 more sockets"
lines 7
let_go

# What is not this message's stays: a socket unit that fails with nobody
# on the port; a service that fails beside a listening socket unit; the
# adapter's unit that fails, and a masked service, while the port is held.
refuse tvxsvc.socket
run_case "a socket unit that fails with no holder" ""
has_line "$header"
times "(no holder seen now" 1
refuse tvxsvc.service
run_case "a service that fails beside a listening socket unit" ""
lacks "$header"
times "$bare" 1
hold tcp-bound
refuse vantrel-adapter@vvnet0.service
run_case "the adapter's unit that fails while the port is held" ""
has_line "$header"
times "$bare" 1
let_go
hold tcp-bound
refuse tvxsvc.service 'Failed to restart tvxsvc.service: Unit tvxsvc.service is masked.'
run_case "a masked service while the port is held" 6.6.0.5729
has_line "$header"
has_line 'Failed to restart tvxsvc.service: Unit tvxsvc.service is masked.'
lacks "$bare"
let_go

((failures == 0)) || fail "$failures check(s) failed"
echo "start_service_test: all checks passed"
