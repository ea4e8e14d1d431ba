# shellcheck shell=bash
# e: a hostile local user (bob) who holds 127.0.0.1:43434 for TCP and UDP
# (guest/hold-port.py: binds, and keeps trying every 10 ms for what it does
# not hold) cannot keep the service from starting, nor from coming back
# after a restart or a kill -9; the control port answers from the service,
# never from bob. In application mode (no sockets passed) a refused bind
# names the holder.

control_port=43434

hostile_log=/var/tmp/systest/hostile.log

hostile_start() {
  cexec rm -f "$hostile_log"
  cexec systemd-run --quiet --unit=systest-hostile --uid=bob --collect \
    -p StandardOutput="file:$hostile_log" python3 /opt/systest/hold-port.py "$control_port"
  cwait 10 grep -q '^tried' "$hostile_log"
}
hostile_stop() { cexec systemctl stop systest-hostile.service 2>/dev/null || true; }
hostile_holds() { cexec grep '^held' "$hostile_log" 2>/dev/null | paste -sd, || true; }

# Who holds the control port, every socket bound to it: "tcp NAME/UID ...
# udp NAME/UID ...".
port_holders() {
  local proto flag pids pid
  for proto in tcp udp; do
    [ $proto = tcp ] && flag=-tlnp || flag=-ulnp
    pids=$(cexec ss -H "$flag" "src 127.0.0.1:$control_port" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
    if [ -z "$pids" ]; then
      printf '%s none ' "$proto"
      continue
    fi
    for pid in $pids; do
      printf '%s %s/uid %s ' "$proto" "$(cexec ps -o comm= -p "$pid")" "$(cexec ps -o uid= -p "$pid" | tr -d ' ')"
    done
  done
}

# Waits until tvxsvc is active; false once systemd gave up on it (failed,
# no restart pending) or after `seconds`.
unit_settled_active() {
  local i state
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    state=$(unit_property tvxsvc.service ActiveState)
    [ "$state" = active ] && return 0
    [ "$state" = failed ] && return 1
    sleep 0.2
  done
  return 1
}

# After an event: the service is active, answers on the control port, and
# bob holds neither port.
e_check() {
  local event=$1 holders
  if unit_settled_active 40; then
    pass "tvxsvc is active $event while bob tries to hold 127.0.0.1:$control_port"
  else
    fail "tvxsvc is $(unit_property tvxsvc.service ActiveState)/$(unit_property tvxsvc.service Result) $event while bob holds $(hostile_holds)"
    cexec journalctl -b -u tvxsvc.service -u tvxsvc.socket --no-pager -n 8 -o cat | evidence
    return
  fi
  holders=$(port_holders)
  if [[ $holders != *"uid 1001"* ]] && status_wait '^state=' 20; then
    pass "the control port is the service's ($holders) and answers ($last_status)"
  else
    fail "the control port is not the service's $event: $holders; status: ${last_status:-none}"
  fi
}

step_e() {
  step_begin e "a local user holding 127.0.0.1:$control_port cannot keep the service from starting"
  cexec systemctl reset-failed tvxsvc.service 2>/dev/null || true
  cexec systemctl stop tvxsvc.service
  hostile_start || fail "the port holder did not start"
  note "before the service starts bob holds: $(hostile_holds) (port: $(port_holders))"
  cexec systemctl start tvxsvc.service 2>/dev/null || true
  e_check "after systemctl start"
  local pid
  pid=$(unit_property tvxsvc.service MainPID)
  cexec systemctl restart tvxsvc.service 2>/dev/null || true
  e_check "after systemctl restart"
  pid=$(unit_property tvxsvc.service MainPID)
  if [ "${pid:-0}" != 0 ]; then
    cexec kill -KILL "$pid"
    # systemd restarts it after RestartSec; the holder keeps trying.
    local i
    local end=$((SECONDS + 40))
    while ((SECONDS < end)); do
      [ "$(unit_property tvxsvc.service MainPID)" != "$pid" ] && [ "$(unit_property tvxsvc.service MainPID)" != 0 ] && break
      sleep 0.2
    done
    e_check "after kill -9"
  fi

  # Application mode: the port is bob's once nothing else holds it. The
  # socket unit refuses a manual stop: lifted for this boot, as the
  # package's removal does.
  local lift=/run/systemd/system/tvxsvc.socket.d/zz-systest.conf
  cexec systemctl stop tvxsvc.service 2>/dev/null || true
  cexec mkdir -p "${lift%/*}"
  cexec sh -c "printf '[Unit]\nRefuseManualStop=no\n' >$lift"
  cexec systemctl daemon-reload
  cexec systemctl stop tvxsvc.socket 2>/dev/null || true
  if cwait 20 sh -c "grep -q '^held tcp' $hostile_log && grep -q '^held udp' $hostile_log"; then
    local said status=0
    said=$(cexec timeout 20 /usr/sbin/tvxsvc 2>&1) || status=$?
    if ((status != 0)) && grep -q 'python3' <<<"$said" && grep -qE 'uid:? *1001|1001' <<<"$said"; then
      pass "tvxsvc in application mode refuses the held port and names the holder (status $status)"
    else
      fail "tvxsvc in application mode (status $status) does not name the holder (python3, uid 1001):"
      tail -n 5 <<<"$said" | evidence
    fi
    # Its status lines (stdout) too, not only stderr and the error log.
    said=$(cexec timeout 20 /usr/sbin/tvxsvc 2>/dev/null) || true
    if grep -q 'python3' <<<"$said" && grep -q 'uid 1001' <<<"$said"; then
      pass "tvxsvc's status lines name the holder: $(grep -m1 'uid 1001' <<<"$said" | cut -c1-120)"
    else
      fail "tvxsvc's status lines (stdout) do not name the holder:"
      tail -n 3 <<<"$said" | evidence
    fi
  else
    fail "bob could not take the port after the service and its socket stopped: $(port_holders)"
  fi
  hostile_stop
  cexec rm -f "$lift"
  cexec systemctl daemon-reload
  cexec systemctl start tvxsvc.socket 2>/dev/null || true
  cexec systemctl reset-failed tvxsvc.service 2>/dev/null || true
  cexec systemctl start tvxsvc.service 2>/dev/null || true
  unit_wait tvxsvc.service active 30 || fail "tvxsvc did not start again after the holder ended"
  step_end
}
