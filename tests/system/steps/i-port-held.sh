# shellcheck shell=bash
# i: while the package is installed, 127.0.0.1:43434 (TCP and UDP) is root's
# whenever the service is not running, with bob's bind loop
# (guest/hold-port.py, plain and SO_REUSEADDR binds every 10 ms) running
# throughout: ten restarts by an administrator in a row all succeed; a crash
# loop is restarted again and again; a stopped or masked service leaves the
# socket unit holding the port when a client knocks; a stop or restart of
# the socket unit is refused with systemd's reason; a boot whose network
# comes up slowly holds the port from before any user runs until the
# service takes it; apt remove frees it.
# When bob holds the port before the socket unit starts (his processes ran
# on through `systemctl isolate rescue.target`; he bound it before an
# installation), the socket unit cannot listen: its keeper does not stay
# active, the installation names bob as the holder, and once he lets go
# `systemctl start tvxsvc.socket tvxsvc` (or a reinstall) brings the port
# and the service back. Holders that a listing of listening sockets misses
# or makes long (a connected UDP socket, a TCP socket only bound, a process
# whose name holds a line break and backslashes, 2000 sockets held by three
# processes) are each named with bob's uid and their pids, the rest counted,
# and apt stays quick and quiet about its expected failed starts.

i_socket=tvxsvc.socket
i_keeper=tvxsvc-port.service
i_boot_log=/var/tmp/systest/hostile-boot.log
i_linger_log=/var/tmp/systest/lingering.log

# bob's bind loop as a lingering user's process: it runs on through an
# isolate to rescue.target, as his user manager's processes do.
i_linger_start() {
  cexec rm -f "$i_linger_log"
  cexec systemd-run --quiet --unit=systest-lingering --uid=bob --collect -p IgnoreOnIsolate=yes \
    -p StandardOutput="file:$i_linger_log" python3 /opt/systest/hold-port.py "$control_port"
  cwait 30 grep -q '^tried' "$i_linger_log"
}
i_linger_stop() { cexec systemctl stop systest-lingering.service 2>/dev/null || true; }

# i_odd_hold NAME KIND [ARG...]: bob's guest/hold-port-oddly.py as unit
# systest-odd-NAME; once it holds its sockets, i_odd_pids[NAME] lists its
# pids ("P1 P2 ...").
declare -A i_odd_pids=()
i_odd_hold() {
  local name=$1 log=/var/tmp/systest/odd-$1.log
  shift
  cexec rm -f "$log"
  cexec systemd-run --quiet --unit="systest-odd-$name" --uid=bob --collect -p LimitNOFILE=4096 \
    -p StandardOutput="file:$log" python3 /opt/systest/hold-port-oddly.py "$control_port" "$@"
  if cwait 30 grep -q '^ready' "$log"; then
    i_odd_pids[$name]=$(cexec sed -n 's/^pid //p' "$log" | paste -sd ' ')
  else
    fail "bob's holder $name ($*) did not get its sockets: $(cexec cat "$log" 2>&1 | tail -n 3)"
  fi
}
i_odd_stop() { cexec systemctl stop systest-odd-tcp.service systest-odd-udp.service systest-odd-many.service 2>/dev/null || true; }

# The line the installation says for a socket of bob's held by processes
# named `name` with `pids`.
i_odd_line() {
  local kind=$1 name=$2 pids=$3 line pid
  line="vantrel:   $kind 127.0.0.1:$control_port: uid 1001 (bob)"
  for pid in $pids; do line+=", process $name (pid $pid)"; done
  echo "$line"
}

# The socket unit could not listen while bob holds the port: it is not
# active, and neither is its keeper (an active keeper makes systemd refuse
# every later start of the socket unit).
i_not_listening() {
  local event=$1 socket keeper
  socket=$(unit_property "$i_socket" ActiveState)
  keeper=$(unit_property "$i_keeper" ActiveState)
  if [ "$socket" != active ] && [ "$keeper" != active ]; then
    pass "with bob holding the port $event, $i_socket is $socket and its keeper $keeper"
  else
    fail "with bob holding the port $event, $i_socket is $socket and its keeper $keeper"
    cexec journalctl -b -u "$i_socket" -u "$i_keeper" --no-pager -n 6 -o cat | evidence
  fi
}

# apt's output since line `from` of apt.log names the port and bob as its
# holder, and what to do.
i_apt_says() {
  local event=$1 from=$2 said
  said=$(tail -n +"$((from + 1))" "$out/apt.log")
  if grep -q "could not take the control port 127.0.0.1:$control_port" <<<"$said" &&
    grep -q 'uid 1001 (bob), process python3' <<<"$said" &&
    grep -q 'systemctl start tvxsvc.socket tvxsvc' <<<"$said"; then
    pass "$event says who holds the port: $(grep -m1 'uid 1001' <<<"$said" | cut -c1-100)"
  else
    fail "$event does not name the port's holder and what to do:"
    grep -i 'vantrel' <<<"$said" | tail -n 8 | evidence
  fi
}

# Once bob let go: the command brings the port and the service back.
i_back() {
  local event=$1 said
  shift
  if said=$("$@" 2>&1) && unit_wait tvxsvc.service active 30; then
    pass "$event: tvxsvc is active again"
  else
    fail "$event: tvxsvc $(unit_property tvxsvc.service ActiveState), $i_socket $(unit_property "$i_socket" ActiveState): $said"
    cexec journalctl -b -u "$i_socket" -u "$i_keeper" --no-pager -n 6 -o cat | evidence
  fi
  i_held "$event"
}

# The port is root's: every socket bound to it is a uid 0 process's (systemd
# or tvxsvc) and bob holds nothing.
i_held() {
  local event=$1 holders bob
  holders=$(port_holders)
  bob=$(hostile_holds)
  if [[ $holders != *none* && $holders != *"uid 1001"* ]] && [ -z "$bob" ] &&
    [ "$(unit_property "$i_socket" ActiveState)" = active ]; then
    pass "the port is root's $event ($holders)"
  else
    fail "the port is not root's $event: $holders; bob holds: ${bob:-nothing}; $i_socket $(unit_property "$i_socket" ActiveState)/$(unit_property "$i_socket" Result)"
    cexec journalctl -b -u tvxsvc.service -u "$i_socket" -u "$i_keeper" --no-pager -n 8 -o cat | evidence
  fi
}

# alice knocks: a TCP connection and a UDP datagram to the port.
i_knock() {
  cexec runuser -u alice -- python3 -c '
import socket
t = socket.socket()
t.settimeout(2)
try:
    t.connect(("127.0.0.1", 43434))
except OSError:
    pass
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(b"knock", ("127.0.0.1", 43434))
' 2>/dev/null || true
}

# After a knock while the service does not run: the socket unit has taken
# it (the keeper started, or the socket failed); the service stays as it was.
i_knock_check() {
  local event=$1
  i_knock
  local end=$((SECONDS + 20))
  while ((SECONDS < end)); do
    [ "$(unit_property "$i_keeper" ActiveState)" = active ] && break
    [ "$(unit_property "$i_socket" ActiveState)" != active ] && break
    sleep 0.2
  done
  i_held "after alice knocks $event"
  local state
  state=$(unit_property tvxsvc.service ActiveState)
  if [ "$state" != active ] && [ "$state" != activating ]; then
    pass "the knock did not start the service $event ($state)"
  else
    fail "a knock started the service $event ($state)"
  fi
}

# Each case from the same start, whatever the one before left: bob's loop
# stopped, the units started afresh, then bob's loop again.
i_fresh() {
  hostile_stop
  cexec systemctl reset-failed tvxsvc.service "$i_socket" "$i_keeper" 2>/dev/null || true
  cexec systemctl start "$i_socket" tvxsvc.service 2>/dev/null || true
  unit_wait tvxsvc.service active 30 || fail "tvxsvc did not start before the next case"
  # A loaded machine may take python longer than hostile_start waits.
  hostile_start || cwait 30 grep -q '^tried' "$hostile_log" || fail "bob's bind loop did not start"
}

step_i() {
  step_begin i "127.0.0.1:$control_port stays root's whenever the service is not running"
  i_fresh

  # An administrator's restarts, e.g. after editing persistent.cfg.
  local n refused=0 said started=$SECONDS
  for n in 1 2 3 4 5 6 7 8 9 10; do
    said=$(cexec systemctl restart tvxsvc.service 2>&1) || { refused=$((refused + 1)); note "restart $n: $said"; }
  done
  if ((refused == 0)) && unit_wait tvxsvc.service active 30; then
    pass "ten restarts of tvxsvc in a row succeeded ($((SECONDS - started)) s)"
  else
    fail "$refused of ten restarts of tvxsvc in $((SECONDS - started)) s were refused; tvxsvc is $(unit_property tvxsvc.service ActiveState)/$(unit_property tvxsvc.service Result)"
  fi
  i_held "after ten restarts"

  # A crash loop, faster than the installed RestartSec (a drop-in of this
  # boot's only): systemd restarts each crash; the socket keeps the port.
  i_fresh
  cexec mkdir -p /run/systemd/system/tvxsvc.service.d
  cexec sh -c 'printf "[Service]\nRestartSec=1\n" >/run/systemd/system/tvxsvc.service.d/zz-systest.conf'
  cexec systemctl daemon-reload
  unit_wait tvxsvc.service active 30 || true
  local pid restarted=0 end
  for n in 1 2 3 4 5; do
    pid=$(unit_property tvxsvc.service MainPID)
    [ "${pid:-0}" != 0 ] || break
    cexec kill -KILL "$pid"
    end=$((SECONDS + 30))
    while ((SECONDS < end)); do
      [ "$(unit_property tvxsvc.service ActiveState)" = active ] &&
        [ "$(unit_property tvxsvc.service MainPID)" != "$pid" ] && break
      [ "$(unit_property tvxsvc.service ActiveState)" = failed ] && break
      sleep 0.2
    done
    [ "$(unit_property tvxsvc.service ActiveState)" = active ] || break
    restarted=$((restarted + 1))
  done
  if ((restarted == 5)); then
    pass "systemd restarted tvxsvc after each of five kill -9 (NRestarts $(unit_property tvxsvc.service NRestarts))"
  else
    fail "after $((restarted + 1)) kill -9 tvxsvc is $(unit_property tvxsvc.service ActiveState)/$(unit_property tvxsvc.service Result)"
  fi
  i_held "after a crash loop"
  cexec rm -f /run/systemd/system/tvxsvc.service.d/zz-systest.conf
  cexec systemctl daemon-reload

  # Stopped, then masked: a client's knock leaves the port held.
  i_fresh
  cexec systemctl stop tvxsvc.service 2>/dev/null
  i_knock_check "with tvxsvc stopped"
  i_fresh
  cexec systemctl mask --now --quiet tvxsvc.service 2>/dev/null
  i_knock_check "with tvxsvc masked"
  cexec systemctl unmask --quiet tvxsvc.service

  # The socket unit is not stopped by hand: that would free the port.
  local command
  for command in restart stop; do
    i_fresh
    if said=$(cexec systemctl "$command" "$i_socket" 2>&1); then
      fail "systemctl $command $i_socket was done"
    elif grep -q 'refuse manual start/stop' <<<"$said"; then
      pass "systemctl $command $i_socket is refused: $said"
    else
      fail "systemctl $command $i_socket failed without saying why: $said"
    fi
    i_held "after systemctl $command $i_socket"
  done
  unit_wait tvxsvc.service active 30 || cexec systemctl start tvxsvc.service 2>/dev/null || true
  hostile_stop

  # Rescue mode stops the socket unit; bob's lingering loop takes the port
  # and keeps it after the return, and through a reinstall. Once he lets
  # go, a reinstall and a start bring everything back.
  local debs from
  mapfile -t debs < <(debs_in_machine v1)
  i_linger_start || fail "bob's lingering bind loop did not start"
  cexec systemctl isolate rescue.target 2>/dev/null || true
  if cwait 60 sh -c "grep -q '^held tcp' $i_linger_log && grep -q '^held udp' $i_linger_log"; then
    pass "in rescue mode bob took the port ($(cexec grep '^held' "$i_linger_log" | paste -sd,))"
  else
    fail "in rescue mode bob did not get the port: $(port_holders); $i_socket $(unit_property "$i_socket" ActiveState)"
  fi
  cexec systemctl isolate default.target 2>/dev/null || true
  unit_wait multi-user.target active 90 || fail "the machine did not come back from rescue mode"
  i_not_listening "after the return from rescue mode"
  from=$(wc -l <"$out/apt.log")
  if apt_in_machine install --reinstall "${debs[@]}"; then pass "apt install --reinstall with bob holding the port succeeded"
  else fail "apt install --reinstall with bob holding the port failed"; fi
  i_apt_says "apt install --reinstall" "$from"
  i_not_listening "after a reinstall"
  i_linger_stop
  i_back "after bob let go, apt install --reinstall" apt_in_machine install --reinstall "${debs[@]}"

  # A boot whose network comes up slowly, with bob's loop from the moment
  # users' processes run.
  cexec sh -c "cat >/etc/systemd/system/systest-slow-network.service" <<'UNIT'
[Unit]
Description=A network that comes up slowly
Before=network-online.target
[Service]
Type=oneshot
ExecStart=/bin/sleep 15
[Install]
WantedBy=network-online.target
UNIT
  cexec sh -c "cat >/etc/systemd/system/systest-boot-holder.service" <<UNIT
[Unit]
Description=bob's bind loop from boot
[Service]
User=bob
ExecStart=/usr/bin/python3 /opt/systest/hold-port.py $control_port
StandardOutput=file:$i_boot_log
[Install]
WantedBy=multi-user.target
UNIT
  cexec rm -f "$i_boot_log"
  cexec systemctl enable --quiet systest-slow-network.service systest-boot-holder.service
  if machine_reboot; then
    local loop service
    loop=$(unit_property systest-boot-holder.service ExecMainStartTimestampMonotonic)
    service=$(unit_property tvxsvc.service ExecMainStartTimestampMonotonic)
    if unit_wait tvxsvc.service active 30 && cexec grep -q '^tried' "$i_boot_log" && ((${loop:-0} > 0)) &&
      ((${service:-0} > loop)); then
      pass "bob's loop ran $(((service - loop) / 1000)) ms before tvxsvc started after the slow network"
    else
      fail "no slow boot seen: tvxsvc $(unit_property tvxsvc.service ActiveState), loop from ${loop:-?}, service from ${service:-?} (us)"
    fi
    local boot_held
    boot_held=$(cexec grep '^held' "$i_boot_log" 2>/dev/null | paste -sd, || true)
    if [ -z "$boot_held" ]; then pass "bob held nothing of the port during the boot"
    else fail "bob held the port during the boot: $boot_held"; fi
    cexec systemctl disable --now --quiet systest-slow-network.service systest-boot-holder.service 2>/dev/null || true
    cexec rm -f /etc/systemd/system/systest-slow-network.service /etc/systemd/system/systest-boot-holder.service
    cexec systemctl daemon-reload
  else
    fail "the machine did not come back from the reboot"
    step_end
    return
  fi

  # apt remove stops the socket unit too: the port is free (bob takes it).
  hostile_start || fail "bob's bind loop did not start"
  # shellcheck disable=SC2086
  if apt_in_machine remove ${package_names[v1]}; then pass "apt remove succeeded"
  else fail "apt remove failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  if cwait 20 sh -c "grep -q '^held tcp' $hostile_log && grep -q '^held udp' $hostile_log"; then
    pass "apt remove freed the port ($(hostile_holds))"
  else
    fail "the port is still held after apt remove: $(port_holders)"
  fi
  # Installing while bob holds the port: apt succeeds and says who holds
  # it; once he lets go, a start brings the port and the service back.
  from=$(wc -l <"$out/apt.log")
  if apt_in_machine install "${debs[@]}"; then pass "apt install with bob holding the port succeeded"
  else fail "apt install with bob holding the port failed"; tail -n 15 "$out/apt.log" | evidence; fi
  i_apt_says "apt install" "$from"
  i_not_listening "at the installation"
  hostile_stop
  cexec rm -f "$hostile_log"
  i_back "after bob let go, systemctl start $i_socket tvxsvc" cexec systemctl start "$i_socket" tvxsvc.service

  # Holders that a listing of listening sockets misses or makes long, at an
  # installation: each is named with bob's uid and its pids (three
  # processes a socket at most), odd names shown safely, the rest counted.
  # apt stays quick, exits 0, and says nothing of the starts that failed
  # because of them.
  # shellcheck disable=SC2086
  apt_in_machine remove ${package_names[v1]} || fail "apt remove before bob's odd holders failed"
  i_odd_hold tcp tcp-bound
  i_odd_hold udp udp-connected --odd-name
  i_odd_hold many many 2000
  local started said status=0
  from=$(wc -l <"$out/apt.log")
  started=$SECONDS
  apt_in_machine install "${debs[@]}" || status=$?
  said=$(tail -n +"$((from + 1))" "$out/apt.log")
  if ((status == 0 && SECONDS - started < 90)); then
    pass "apt install beside bob's 2002 sockets exited 0 in $((SECONDS - started)) s"
  else
    fail "apt install beside bob's 2002 sockets exited $status after $((SECONDS - started)) s"
  fi
  local want missing=()
  for want in "$(i_odd_line TCP python3 "${i_odd_pids[tcp]}")" \
    "$(i_odd_line UDP 'hold?x\ny\c?z' "${i_odd_pids[udp]}")" \
    "$(i_odd_line UDP python3 "${i_odd_pids[many]}")" \
    "vantrel:   and 1999 more sockets"; do
    grep -qxF -- "$want" <<<"$said" || missing+=("$want")
  done
  local lines
  lines=$(grep -c '^vantrel:' <<<"$said" || true)
  if ((${#missing[@]} == 0)) && ((lines == 7)) && ! grep -qE 'uid 0 |Could not execute systemctl' <<<"$said"; then
    pass "apt install names each of bob's holders with his uid and their pids in $lines lines"
  else
    fail "apt install does not name bob's holders right ($lines vantrel lines; missing: ${missing[*]:-none}):"
    grep -E '^vantrel:|Could not execute' <<<"$said" | head -n 20 | evidence
  fi
  i_not_listening "through his odd holders at an installation"
  i_odd_stop
  i_back "after bob's odd holders let go, systemctl start $i_socket tvxsvc" cexec systemctl start "$i_socket" tvxsvc.service
  step_end
}
