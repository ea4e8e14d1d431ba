# shellcheck shell=bash
# The machine's people and their sessions: alice and bob are ordinary users
# (uid 1000 and 1001, in no administrators' group), carol is an
# administrator (group sudo, polkit's administrators on Debian) with a
# password. A user's graphical session is a logind session on seat0 made by
# PAM (systemd-run --uid -p PAMName=login with XDG_SEAT=seat0 and
# XDG_SESSION_TYPE=x11, what a display manager's login gives), running
# guest/session.sh: Xvfb, trayer, `tvxgui /tray`, a polkit agent. polkit
# counts only sessions on a seat as local, so a session without one could
# never be asked for an administrator's password. Of the sessions on seat0
# the newest is the active one, as after a user switch; session_activate
# switches back.
#
# Globals: run_dir, out.

# Makes the users and the files the test hands them (the VPN password to
# type; for alice, carol's password for her polkit agent).
users_setup() {
  cexec useradd -m -u 1000 -s /bin/bash alice
  cexec useradd -m -u 1001 -s /bin/bash bob
  cexec useradd -m -u 1002 -s /bin/bash -G sudo carol
  (umask 077 && head -c 18 /dev/urandom | base64 >"$run_dir/admin-password")
  cexec chpasswd <<<"carol:$(cat "$run_dir/admin-password")"
  local user
  for user in alice bob; do
    cexec install -d -m 0700 -o "$user" -g "$user" "/var/tmp/systest/$user"
    cexec install -d -m 0755 -o "$user" -g "$user" "/var/tmp/systest/shots/$user"
    # Typed with xdotool --file: no line break after it.
    tr -d '\n' <"$work/password" | cexec install -m 0600 -o "$user" -g "$user" /dev/stdin \
      "/var/tmp/systest/$user/vpn-password"
  done
  cexec install -m 0600 -o alice -g alice /dev/stdin /var/tmp/systest/alice/agent-password \
    <"$run_dir/admin-password"
  echo "a wrong password" | cexec install -m 0600 -o bob -g bob /dev/stdin /var/tmp/systest/bob/wrong-password
}

# Starts USER's graphical session unless it runs; false when it did not
# come up (no display, or no logind session).
session_start() {
  local user=$1 uid i
  uid=$(cexec id -u "$user")
  if [ "$(unit_property "systest-session-$user.service" ActiveState)" != active ]; then
    cexec systemctl reset-failed "systest-session-$user.service" >/dev/null 2>&1 || true
    cexec rm -rf "/run/user/$uid/systest"
    cexec systemd-run --quiet --unit="systest-session-$user" --uid="$user" -p PAMName=login \
      -p Environment=XDG_SESSION_TYPE=x11 -p Environment=XDG_SESSION_CLASS=user -p Environment=XDG_SEAT=seat0 \
      -p WorkingDirectory="~" /opt/systest/session.sh
  fi
  local end=$((SECONDS + 90))
  while ((SECONDS < end)); do
    cexec test -s "/run/user/$uid/systest/display" && return 0
    [ "$(unit_property "systest-session-$user.service" ActiveState)" = active ] || break
    sleep 0.1
  done
  echo "system test: the session of $user did not come up:" >&2
  cexec journalctl -b -u "systest-session-$user.service" --no-pager -n 20 >&2
  return 1
}

# Ends USER's session as a logout does: every process of the user ends.
session_stop() {
  local user=$1 i
  cexec systemctl stop "systest-session-$user.service" 2>/dev/null || true
  cexec loginctl terminate-user "$user" 2>/dev/null || true
  local end=$((SECONDS + 10))
  while ((SECONDS < end)); do
    cexec pgrep -u "$user" >/dev/null || return 0
    sleep 0.2
  done
  cexec pkill -KILL -u "$user" || true
}

# Makes USER's session the active one of seat0.
session_activate() {
  local id
  id=$(session_of "$1" | sed -n 's/.*Id=\([0-9]*\).*/\1/p')
  [ -n "$id" ] && cexec loginctl activate "$id"
}

# The logind session of USER, as "Id=.. Type=.. Class=.. Active=.. Remote=..
# State=..".
session_of() {
  local id
  for id in $(cexec loginctl list-sessions --no-legend | awk -v u="$1" '$3 == u { print $1 }'); do
    [ "$(cexec loginctl show-session "$id" -p State --value)" = closing ] || break
  done
  [ -n "$id" ] || return 1
  cexec loginctl show-session "$id" -p Id -p Type -p Class -p Active -p Remote -p State -p Seat |
    sort -t= -k1,1 | paste -sd' '
}

# The pid of USER's tvxgui (the session's), empty when it has ended.
gui_pid() {
  local uid pid
  uid=$(cexec id -u "$1")
  pid=$(cexec cat "/run/user/$uid/systest/tvxgui.pid" 2>/dev/null) || return 0
  cexec test -e "/run/user/$uid/systest/tvxgui.exit" && return 0
  cexec kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# How tvxgui of USER ended ("exit status N"), or "running".
gui_end() {
  local uid
  uid=$(cexec id -u "$1")
  if cexec test -e "/run/user/$uid/systest/tvxgui.exit"; then
    local status
    status=$(cexec cat "/run/user/$uid/systest/tvxgui.exit")
    echo "ended with status $status$( ((status > 128)) && echo " (signal $((status - 128)): $(kill -l "$((status - 128))"))")"
  else
    echo running
  fi
}

gui_log() { echo "/home/$1/.local/state/Vantrel/logs/$2"; }

# The number of lines of USER's tvxgui debug log that match the pattern.
gui_log_count() { cexec grep -cE "$2" "$(gui_log "$1" debug.log)" 2>/dev/null || true; }

# Waits until USER's tvxgui debug log has more than `count` lines matching
# the pattern; false after `seconds`.
gui_log_wait() {
  local user=$1 pattern=$2 count=$3 seconds=$4 i n
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    n=$(gui_log_count "$user" "$pattern")
    [ "${n:-0}" -gt "$count" ] && return 0
    sleep 0.2
  done
  return 1
}

# What USER's tvxgui said last (its error log and output), for a failure.
gui_evidence() {
  local uid
  uid=$(cexec id -u "$1")
  {
    echo "tvxgui of $1: $(gui_end "$1")"
    cexec tail -n 5 "$(gui_log "$1" error.log)" 2>/dev/null
    cexec tail -n 5 "/run/user/$uid/systest/tvxgui.out" 2>/dev/null
  } | evidence
}

# The link of USER's tvxgui to the service: a login seen in its debug log.
gui_link_pattern='RPC Client v[0-9]+\.[0-9]+ connected'
gui_lost_pattern='RPC Client connection lost'

# Runs gui.sh as USER on the user's display.
gui() { cuser "$1" /opt/systest/gui.sh "${@:2}"; }

# The service's connection as root sees it (guest/status.sh).
service_status() { cexec /opt/systest/status.sh 2>/dev/null || true; }

# Waits until the service's status line matches the pattern; false after
# `seconds`. The last status is in $last_status.
status_wait() {
  local pattern=$1 seconds=$2 i
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    last_status=$(service_status)
    [[ $last_status =~ $pattern ]] && return 0
    sleep 0.5
  done
  return 1
}

# Copies the screenshots out of the machine into $out/shots.
shots_collect() {
  [ -n "${machine_root:-}" ] && [ -d "$machine_root/var/tmp/systest/shots" ] || return 0
  mkdir -p "$out/shots"
  cp -r "$machine_root/var/tmp/systest/shots/." "$out/shots/" 2>/dev/null || true
}

# The number of lines of a file in the machine that match the pattern.
machine_count() { cexec grep -cE "$2" "$1" 2>/dev/null || true; }

# Waits until a file in the machine has at least `count` lines matching the
# pattern; false after `seconds`.
machine_count_wait() {
  local file=$1 pattern=$2 count=$3 seconds=$4 n
  local end=$((SECONDS + seconds))
  while :; do
    n=$(machine_count "$file" "$pattern")
    [ "${n:-0}" -ge "$count" ] && return 0
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# The number of lines of USER's tvxgui debug log (an anchor for
# gui_log_since).
gui_log_lines() { cexec sh -c "wc -l < $(gui_log "$1" debug.log)" 2>/dev/null || echo 0; }

# The lines of USER's tvxgui debug log after line `from` that match.
gui_log_since() { cexec tail -n +"$(($2 + 1))" "$(gui_log "$1" debug.log)" 2>/dev/null | grep -E "$3" || true; }

# Waits until USER's tvxgui debug log has a line after line `from` that
# matches; false after `seconds`.
gui_log_since_wait() {
  local user=$1 from=$2 pattern=$3 seconds=$4
  local end=$((SECONDS + seconds))
  while :; do
    [ -n "$(gui_log_since "$user" "$from" "$pattern")" ] && return 0
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# The pattern of the tray program's debug line for a status it took in
# (pushed or read) with the state NAME ("connected", "disconnected").
gui_status_pattern() { echo "(received status packet|read status) \\($1,"; }

# A control client (vantrel-control) of USER that stays logged in and takes
# its script through a pipe, line by line (control_send NAME LINE...), until
# control_close NAME ends it; its output goes to $out/NAME.log. False when
# it did not log in.
declare -A control_fds=() control_pids=()
control_open() {
  local name=$1 user=$2 fd
  rm -f "$run_dir/$name"
  mkfifo -m 600 "$run_dir/$name"
  cexec runuser -u "$user" -- /opt/systest/bin/vantrel-control <"$run_dir/$name" >"$out/$name.log" 2>&1 &
  control_pids[$name]=$!
  exec {fd}>"$run_dir/$name"
  control_fds[$name]=$fd
  wait_for_line "$out/$name.log" '^(login ok|login refused|connect failed|connect refused)' "${control_pids[$name]}" 30 &&
    grep -q '^login ok' "$out/$name.log"
}
control_send() {
  local name=$1
  shift
  printf '%s\n' "$@" >&"${control_fds[$name]}"
}
control_close() {
  local name=$1 fd=${control_fds[$1]:-}
  [ -n "$fd" ] || return 0
  exec {fd}>&-
  wait "${control_pids[$name]}" 2>/dev/null || true
  unset "control_fds[$name]" "control_pids[$name]"
  rm -f "$run_dir/$name"
}

# Keeps USER's ~/.config/Vantrel (the tray program's settings, user.cfg, the
# certificates accepted) aside, so that a step that changes them can put
# them back (config_restore, with the user's session stopped).
config_keep() {
  cexec rm -f "/var/tmp/systest/$1-config.tar"
  cexec sh -c "[ ! -d /home/$1/.config/Vantrel ] || tar -C /home/$1/.config -cpf /var/tmp/systest/$1-config.tar Vantrel"
}
config_restore() {
  cexec rm -rf "/home/$1/.config/Vantrel"
  cexec sh -c "[ ! -f /var/tmp/systest/$1-config.tar ] || tar -C /home/$1/.config -xpf /var/tmp/systest/$1-config.tar"
}
