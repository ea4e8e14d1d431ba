# shellcheck shell=bash
# c: two users' tray programs keep running through `systemctl restart
# tvxsvc` and through a kill -9 of the service (which systemd restarts):
# each sees the link to the service lost and logs in again by itself.
# Screenshots: $out/shots/<user>/c-*.png (the connect window while the
# service is away shows the lost-connection state).

c_users=(alice bob)

# Counts of each user's link and loss lines before an event.
declare -A c_links=() c_losses=()
c_mark() {
  local user
  for user in "${c_users[@]}"; do
    c_links[$user]=$(gui_log_count "$user" "$gui_link_pattern")
    c_losses[$user]=$(gui_log_count "$user" "$gui_lost_pattern")
  done
}

# After an event: each user's tvxgui saw the loss, came back, and lives.
c_check() {
  local event=$1 user
  for user in "${c_users[@]}"; do
    if [ -z "$(gui_pid "$user")" ]; then
      fail "$user's tvxgui $(gui_end "$user") when the service went away ($event)"
      gui_evidence "$user"
      continue
    fi
    if gui_log_wait "$user" "$gui_lost_pattern" "${c_losses[$user]:-0}" 30; then
      pass "$user's tvxgui saw the link lost ($event)"
    else
      fail "$user's tvxgui did not notice the service going away ($event)"
    fi
    if gui_log_wait "$user" "$gui_link_pattern" "${c_links[$user]:-0}" 40; then
      pass "$user's tvxgui logged in again by itself ($event)"
    else
      fail "$user's tvxgui did not log in again ($event)"
      gui_evidence "$user"
    fi
    if [ -n "$(gui_pid "$user")" ]; then pass "$user's tvxgui still runs after $event"
    else fail "$user's tvxgui $(gui_end "$user") after $event"; gui_evidence "$user"; fi
  done
}

step_c() {
  step_begin c "two users' tray programs live through a restart and a kill -9 of the service"
  local user ok=1
  for user in "${c_users[@]}"; do
    if session_start "$user" && gui "$user" tray; then
      gui_linked "$user" || ok=0
    else
      fail "no tray program for $user"
      ok=0
    fi
  done
  # Earlier steps' restarts do not count against the unit's start limit.
  cexec systemctl reset-failed tvxsvc.service 2>/dev/null || true
  if ((ok)); then
    c_mark
    local pid
    pid=$(unit_property tvxsvc.service MainPID)
    cexec systemctl restart tvxsvc.service
    if unit_wait tvxsvc.service active 30 && [ "$(unit_property tvxsvc.service MainPID)" != "$pid" ]; then
      pass "systemctl restart tvxsvc: a new service process runs"
    else
      fail "tvxsvc did not come back after systemctl restart"
    fi
    c_check "systemctl restart"
    for user in "${c_users[@]}"; do gui "$user" shot c-01-after-restart; done

    c_mark
    pid=$(unit_property tvxsvc.service MainPID)
    local restarts
    restarts=$(unit_property tvxsvc.service NRestarts)
    cexec kill -KILL "$pid"
    # While systemd waits to restart it (RestartSec), the windows show the
    # lost link.
    for user in "${c_users[@]}"; do
      gui_log_wait "$user" "$gui_lost_pattern" "${c_losses[$user]:-0}" 20 || true
      gui "$user" window || true
      gui "$user" shot c-02-service-killed
    done
    local i
    local end=$((SECONDS + 60))
    while ((SECONDS < end)); do
      [ "$(unit_property tvxsvc.service NRestarts)" != "$restarts" ] &&
        [ "$(unit_property tvxsvc.service ActiveState)" = active ] && break
      sleep 0.2
    done
    if [ "$(unit_property tvxsvc.service ActiveState)" = active ] &&
      [ "$(unit_property tvxsvc.service NRestarts)" != "$restarts" ]; then
      pass "systemd restarted tvxsvc after kill -9 (NRestarts $(unit_property tvxsvc.service NRestarts))"
    else
      fail "systemd did not restart tvxsvc after kill -9: $(unit_property tvxsvc.service ActiveState), NRestarts $(unit_property tvxsvc.service NRestarts)"
    fi
    c_check "kill -9"
    for user in "${c_users[@]}"; do gui "$user" shot c-03-after-kill; done
  fi
  shots_collect
  step_end
}
