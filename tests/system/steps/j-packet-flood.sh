# shellcheck shell=bash
# j: an ordinary user (bob) floods the UDP port of a running tunnel (the
# persistent connection when d made it, else root's own) with registrations
# whose secret no connection has, from 16 sockets in turn
# (guest/udp-flood.py): the service's logs grow by a bounded amount and do
# not rotate (each such line used to be written, 1.6 MB/s), the tunnel
# carries pings all the while, and once the flood has stopped the log says
# how many lines were held back.

flood_seconds=20

# Size and inode of a log: "SIZE INODE".
log_stat() { cexec stat -c '%s %i' "/var/log/vantrel/$1" 2>/dev/null || echo "0 0"; }

# Whether a log grew by at most `limit` bytes since `before` ("SIZE INODE")
# without rotating; prints how much it grew.
log_grew_within() {
  local name=$1 before=$2 limit=$3 after
  after=$(log_stat "$name")
  if [ "${after#* }" != "${before#* }" ] || ((${after% *} < ${before% *})); then
    echo "rotated"
    return 1
  fi
  echo "$((${after% *} - ${before% *})) bytes"
  ((${after% *} - ${before% *} <= limit))
}

step_j() {
  step_begin j "a user's registration flood at a running tunnel's port: bounded logs, a working tunnel"
  local ours=0 wait=5
  # The persistent connection comes back by itself after e's restarts.
  ! cexec test -s /etc/vantrel/vpnclient/persistent.cfg || wait=60
  if status_wait '^state=3 ' "$wait"; then
    note "the tunnel that runs: $last_status"
  elif root_connect j-control; then
    ours=1
    note "no tunnel ran: root's own connected"
  else
    fail "no tunnel runs and root's connect failed; control client: $(tail -n 3 "$out/j-control.log" | paste -sd' ')"
    step_end
    return
  fi
  # The tunnel's data socket: the service's UDP socket on the machine's own
  # address (its others are on 127.0.0.1).
  local endpoint address port
  endpoint=$(cexec ss -H -uanp 2>/dev/null | awk '/"tvxsvc"/ && $4 !~ /^127\./ { print $4; exit }')
  address=${endpoint%:*} port=${endpoint##*:}
  if [ -z "$endpoint" ]; then
    fail "the tunnel's UDP socket is not to be found:"
    cexec ss -H -uanp 2>&1 | evidence
    [ "$ours" = 0 ] || root_disconnect
    step_end
    return
  fi

  local debug_before error_before flood_pid pings sent seen
  debug_before=$(log_stat debug.log) error_before=$(log_stat error.log)
  seen=$(cexec grep -c 'Received unexpected secret from' /var/log/vantrel/debug.log || true)
  crun --uid=bob -- python3 /opt/systest/udp-flood.py "$address" "$port" "$flood_seconds" 100000 16 \
    >"$out/j-flood.log" 2>&1 &
  flood_pid=$!
  # Pings through the tunnel (10 s) once the flood reaches it.
  cwait 10 sh -c "[ \$(grep -c 'Received unexpected secret from' /var/log/vantrel/debug.log) -gt ${seen:-0} ]" ||
    note "no line about bob's registrations before the pings"
  pings=$(cexec ping -q -n -c 200 -i 0.05 -W 2 "$pushed_host" 2>&1 | grep -o '[0-9]* received' | cut -d' ' -f1)
  wait "$flood_pid" || true
  sent=$(sed -n 's/^sent //p' "$out/j-flood.log")
  if [ "${sent:-0}" -gt 0 ]; then
    pass "bob sent $sent registrations with a secret of his own to the tunnel's port $endpoint in ${flood_seconds}s"
  else
    fail "bob's flood sent nothing:"
    evidence "$out/j-flood.log"
  fi
  if [ "${pings:-0}" -ge 190 ]; then
    pass "the tunnel carried ${pings} of 200 pings to $pushed_host under the flood"
  else
    fail "the tunnel carried ${pings:-no} of 200 pings to $pushed_host under the flood"
  fi
  # Lines about a sender's registrations: 10 in 10 s and a count, and the
  # service's own besides; the flood spans two or three windows.
  local grown
  if grown=$(log_grew_within debug.log "$debug_before" 40000); then
    pass "debug.log grew by $grown under the flood"
  else
    fail "debug.log grew by $grown under the flood:"
    cexec tail -n 15 /var/log/vantrel/debug.log | evidence
  fi
  if grown=$(log_grew_within error.log "$error_before" 20000); then
    pass "error.log grew by $grown under the flood"
  else
    fail "error.log grew by $grown under the flood:"
    cexec tail -n 15 /var/log/vantrel/error.log | evidence
  fi
  if cwait 20 grep -q 'line(s) like "Received unexpected secret from' /var/log/vantrel/debug.log; then
    pass "debug.log counts the lines held back: $(cexec grep -o '[0-9]* line(s) like "Received unexpected secret from[^"]*" were held back' \
      /var/log/vantrel/debug.log | tail -n 1)"
  else
    fail "debug.log does not say how many lines were held back:"
    cexec tail -n 15 /var/log/vantrel/debug.log | evidence
  fi
  if status_wait '^state=3 ' 10 && cexec ping -c 2 -W 3 "$pushed_host" >/dev/null 2>&1; then
    pass "the tunnel is still up after the flood and answers ($last_status)"
  else
    fail "the tunnel is not up after the flood: $last_status"
  fi
  if [ "$ours" = 1 ]; then
    root_disconnect
    status_wait '^state=0 ' 30 || fail "root's tunnel did not end: $last_status"
  fi
  step_end
}
