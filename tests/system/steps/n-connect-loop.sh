# shellcheck shell=bash
# n: an ordinary user (bob) loops connect to a port where nothing listens
# (guest/connect-loop.sh: each attempt is refused at once and changes the
# status twice) while no tunnel is up, and meanwhile root sends 40 notes to
# every login through his control client. alice's tvxgui, alice's
# vantrel-control and another vantrel-control of root's (the service sends
# no note back to the login that sent it) each get every note exactly once, and alice's tvxgui ends on the service's state once the
# loop stops. A note of root's before the loop shows that each of them
# takes notes at all. Screenshot: $out/shots/alice/n-after-the-loop.png.

n_notes=40
n_loop_unit=systest-connect-loop
n_loop_log=/var/tmp/systest/connect-loop.log
n_witness_unit=systest-n-witness
n_witness_log=/var/tmp/systest/n-witness.log
n_root_unit=systest-n-root-witness
n_root_log=/var/tmp/systest/n-root-witness.log

# The lines of root's note N (0 for all) among the lines of standard input.
n_notes_in() { grep -cE "n note ${1:-[0-9]+} from root(\)|$)" || true; }

# What each receiver has of root's notes: alice's vantrel-control, root's
# other one, alice's tvxgui (its debug log from line FROM on).
n_witness_lines() { cexec cat "$n_witness_log" 2>/dev/null | grep '^push note '; }
n_root_lines() { cexec cat "$n_root_log" 2>/dev/null | grep '^push note '; }
n_gui_lines() { gui_log_since alice "$1" 'received notification packet'; }

# Waits until each receiver has at least `count` lines of root's note N
# (empty: of any note); false after `seconds`.
n_notes_wait() {
  local note=$1 count=$2 seconds=$3 from=$4
  local end=$((SECONDS + seconds))
  while :; do
    (($(n_witness_lines | n_notes_in "$note") >= count && $(n_root_lines | n_notes_in "$note") >= count)) &&
      { [ -z "$from" ] || (($(n_gui_lines "$from" | n_notes_in "$note") >= count)); } && return 0
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# Each receiver's notes: PASS when each of the 40 came exactly once.
n_check_once() {
  local who=$1 lines=$2 i n missing=0 twice=0
  for ((i = 1; i <= n_notes; i++)); do
    n=$(n_notes_in "$i" <<<"$lines")
    ((n == 0)) && missing=$((missing + 1))
    ((n > 1)) && twice=$((twice + 1))
  done
  if ((missing == 0 && twice == 0)); then pass "$who got each of root's $n_notes notes once"
  else fail "$who: $missing of root's $n_notes notes missing, $twice got more than once"; fi
}

step_n() {
  step_begin n "a user's connect loop: root's notes reach other users' logins and another of root's, each once"
  local gui_ok=0
  if session_start alice && gui alice tray && gui_linked alice; then gui_ok=1
  else fail "no tray program for alice"; fi
  # Another login sees no state but 0 unless a connection is under way or up.
  if ! status_wait '^state=0 ' 10; then
    fail "a connection is under way or up before the loop: $last_status"
    step_end
    return
  fi
  cexec rm -f "$n_loop_log" "$n_witness_log" "$n_root_log"
  local unit user log
  for unit in "$n_witness_unit alice $n_witness_log" "$n_root_unit root $n_root_log"; do
    read -r unit user log <<<"$unit"
    cexec systemd-run --quiet --unit="$unit" --uid="$user" --collect \
      -p StandardInputData="$(printf 'pushes 180000\n' | base64 -w0)" \
      -p StandardOutput="file:$log" /opt/systest/bin/vantrel-control
  done
  if ! machine_count_wait "$n_witness_log" '^login ok' 1 30 || ! machine_count_wait "$n_root_log" '^login ok' 1 30 ||
    ! control_open n-root root; then
    fail "a control client did not log in: alice's: $(cexec cat "$n_witness_log" 2>/dev/null | paste -sd' '); root's: $(cexec cat "$n_root_log" 2>/dev/null | paste -sd' '); root's sender: $(paste -sd' ' "$out/n-root.log")"
    n_end
    return
  fi
  local gui_from="" gui_lines
  ((gui_ok)) && gui_from=$(gui_log_lines alice)

  # Before the loop: a note of root's reaches every receiver.
  control_send n-root "select notifyVCC('n note 0 from root', '1')"
  if n_notes_wait 0 1 20 "$gui_from"; then
    pass "before the loop, root's note reaches alice's tvxgui and vantrel-control and root's other vantrel-control"
  else
    fail "before the loop, root's note did not reach every receiver: alice's vantrel-control $(n_witness_lines | n_notes_in 0), root's $(n_root_lines | n_notes_in 0), alice's tvxgui $( ((gui_ok)) && n_gui_lines "$gui_from" | n_notes_in 0)"
  fi

  cexec systemd-run --quiet --unit="$n_loop_unit" --uid=bob --collect -p StandardOutput="file:$n_loop_log" \
    /opt/systest/connect-loop.sh "$server_address" "$l_closed_port"
  if machine_count_wait "$n_loop_log" '^row 0 ' 200 30; then
    pass "bob's loop connects to $server_address:$l_closed_port again and again"
  else
    fail "bob's loop did not get going: $(machine_count "$n_loop_log" '^row 0 ') connects taken"
  fi

  # root: 40 notes to every login during the loop.
  local taken_before started i
  taken_before=$(machine_count "$n_loop_log" '^row 0 ')
  started=$(now)
  for ((i = 1; i <= n_notes; i++)); do control_send n-root "select notifyVCC('n note $i from root', '1')"; done
  local end=$((SECONDS + 60))
  while (($(grep -c '^reply ' "$out/n-root.log") < n_notes + 1)) && ((SECONDS < end)); do sleep 0.1; done
  if (($(grep -c '^reply ' "$out/n-root.log") >= n_notes + 1)); then
    local taken took
    taken=$(($(machine_count "$n_loop_log" '^row 0 ') - taken_before)) took=$(seconds_since "$started")
    pass "root sent $n_notes notes in ${took}s while bob's loop made $taken connects ($(awk -v n="$taken" -v t="$took" 'BEGIN { printf "%.0f", 2 * n / t }') status changes a second)"
  else
    fail "root's notes did not all go out: $(tail -n 3 "$out/n-root.log" | paste -sd' ')"
  fi

  # Every note is there once it is, whatever the loop does; 15 s at most.
  n_notes_wait "" $((n_notes + 1)) 15 "$gui_from" || true
  cexec systemctl stop "$n_loop_unit" 2>/dev/null || true
  note "bob's loop: $(machine_count "$n_loop_log" '^row 0 ') connects taken, $(machine_count "$n_loop_log" '^row 1 ') refused (one under way)"
  control_close n-root
  cexec systemctl stop "$n_witness_unit" "$n_root_unit" 2>/dev/null || true
  cexec cat "$n_witness_log" >"$out/n-witness.log" 2>/dev/null || true
  cexec cat "$n_root_log" >"$out/n-root-witness.log" 2>/dev/null || true
  ((gui_ok)) && gui_lines=$(n_gui_lines "$gui_from")

  n_check_once "alice's vantrel-control" "$(grep '^push note ' "$out/n-witness.log")"
  n_check_once "root's other vantrel-control" "$(grep '^push note ' "$out/n-root-witness.log")"
  if ((gui_ok)); then
    n_check_once "alice's tvxgui" "$gui_lines"
    # Once the loop has stopped: the last status it shows is the service's.
    local last=""
    status_wait '^state=0 ' 30 || fail "the service did not settle after the loop: $last_status"
    end=$((SECONDS + 10))
    while ((SECONDS < end)); do
      last=$(gui_log_since alice "$gui_from" 'received status packet|read status' | tail -n 1 | sed 's/^.*CellBase RPC Client //')
      [[ $last == *"(disconnected,"* ]] && break
      sleep 0.2
    done
    if [[ $last == *"(disconnected,"* ]]; then pass "alice's tvxgui's last status is the service's: $last"
    else fail "alice's tvxgui's last status is not the service's (disconnected): ${last:-none}"; fi
    local lost
    lost=$(gui_log_since alice "$gui_from" 'events lost' | wc -l)
    ((lost == 0)) || note "alice's tvxgui logged lost events $lost time(s), the last: $(gui_log_since alice "$gui_from" 'events lost' | tail -n 1 | sed 's/^.*CellBase RPC Client: //')"
    gui alice window || true
    gui alice shot n-after-the-loop
  fi
  local lost_lines
  lost_lines=$(grep -h '^pushes lost' "$out/n-witness.log" "$out/n-root-witness.log" | wc -l)
  ((lost_lines == 0)) || note "the control clients said \"pushes lost\" $lost_lines time(s)"
  n_end
}

n_end() {
  control_close n-root
  cexec systemctl stop "$n_loop_unit" "$n_witness_unit" "$n_root_unit" 2>/dev/null || true
  shots_collect
  step_end
}
