# shellcheck shell=bash
# f: upgrades to higher versions keep what an administrator and the users
# chose: the adapter unit disabled (v1 -> v2, the running service is
# restarted) and tvxsvc.service masked (v2 -> v3, the upgrade succeeds and
# the unit stays masked), persistent.cfg, the users' settings and accepted
# certificates. Remove leaves no unit link behind, also when the adapter is
# already gone; purge leaves nothing of the packages.

# Files the packages must never touch, with their hashes.
kept_files() {
  cexec sh -c 'for f in /etc/vantrel/vpnclient/persistent.cfg /home/*/.config/Vantrel/* /home/*/.config/Vantrel/*/*; do
    [ -f "$f" ] && sha256sum "$f"; done' 2>/dev/null | sort
}

# The package set's versions installed, "name=version ...".
installed_versions() {
  local p
  for p in ${package_names[v1]}; do
    printf '%s=%s ' "$p" "$(cexec dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo none)"
  done
}

# Unit links and files the packages' units left in /etc: none may stay.
unit_leftovers() {
  cexec sh -c 'find /etc/systemd/system \( -iname "*vantrel*" -o -iname "tvxsvc*" -o -lname "*vantrel*" \
    -o -lname "*tvxsvc*" \) -print 2>/dev/null' | sort
}

# Everything of the packages left on the machine (users' homes, the test's
# own files, the journal and systemd's runtime records aside).
package_leftovers() {
  cexec sh -c 'find / \( -path /proc -o -path /sys -o -path /home -o -path /var/tmp/systest -o -path /opt/systest \
    -o -path /dev -o -path /var/log/journal -o -path /run/systemd \) -prune -o \( -iname "*vantrel*" -o -name "tvx*" -o -name "vxsetup*" \
    -o -name "vvnet0*" \) -print 2>/dev/null' | sort
}

step_f() {
  step_begin f "upgrades keep the administrator's and users' choices; remove and purge clean up"
  local v2=${package_versions[v2]} v3=${package_versions[v3]}
  # Settings and an accepted certificate of a user who never ran tvxgui
  # here, besides what alice's runs left.
  cexec install -d -o bob -g bob -m 0700 /home/bob/.config /home/bob/.config/Vantrel
  cexec runuser -u bob -- sh -c 'printf "[General]\npreferredLanguage=de\n" >~/.config/Vantrel/tvxgui.conf
    printf "%s\t000\t198.19.0.1:4090\n" 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF >~/.config/Vantrel/tvxstore.txt'
  cexec test -s /etc/vantrel/vpnclient/persistent.cfg || persistent_by_hand
  local kept
  kept=$(kept_files)
  note "kept across the upgrades: $(wc -l <<<"$kept") files (persistent.cfg, users' settings and certificates)"

  # v1 -> v2 with the adapter unit disabled and the service running.
  cexec systemctl disable --quiet "$adapter_unit" 2>/dev/null || true
  unit_wait tvxsvc.service active 30 || cexec systemctl start tvxsvc.service || true
  local pid debs
  pid=$(unit_property tvxsvc.service MainPID)
  mapfile -t debs < <(debs_in_machine v2)
  if apt_in_machine install "${debs[@]}"; then pass "the upgrade to $v2 succeeded"
  else fail "the upgrade to $v2 failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  note "installed: $(installed_versions)"
  local state
  state=$(cexec systemctl is-enabled "$adapter_unit" 2>/dev/null || true)
  if [ "$state" = disabled ]; then pass "the disabled $adapter_unit stayed disabled"
  else fail "the administrator disabled $adapter_unit; after the upgrade it is $state"; fi
  if unit_wait tvxsvc.service active 30 && [ "$(unit_property tvxsvc.service MainPID)" != "$pid" ]; then
    pass "the running service was restarted by the upgrade (pid $pid -> $(unit_property tvxsvc.service MainPID))"
  else
    fail "the service was not restarted by the upgrade: $(unit_property tvxsvc.service ActiveState), pid $pid -> $(unit_property tvxsvc.service MainPID)"
  fi
  if [ "$(kept_files)" = "$kept" ]; then pass "persistent.cfg and the users' settings and certificates are unchanged"
  else fail "files changed by the upgrade:"; diff <(echo "$kept") <(kept_files) | evidence; fi

  # v2 -> v3 with tvxsvc.service masked (and stopped, as mask --now does).
  cexec systemctl mask --now --quiet tvxsvc.service 2>/dev/null || true
  mapfile -t debs < <(debs_in_machine v3)
  if apt_in_machine install "${debs[@]}"; then pass "the upgrade to $v3 with tvxsvc.service masked succeeded"
  else fail "the upgrade to $v3 with tvxsvc.service masked failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  note "installed: $(installed_versions)"
  state=$(cexec systemctl is-enabled tvxsvc.service 2>/dev/null || true)
  if [ "$state" = masked ]; then pass "the masked tvxsvc.service stayed masked"
  else fail "the administrator masked tvxsvc.service; after the upgrade it is $state"; fi
  state=$(cexec systemctl is-enabled "$adapter_unit" 2>/dev/null || true)
  if [ "$state" = disabled ]; then pass "the disabled $adapter_unit stayed disabled"
  else fail "after the second upgrade $adapter_unit is $state"; fi
  if [ "$(kept_files)" = "$kept" ]; then pass "persistent.cfg and the users' files are unchanged"
  else fail "files changed by the upgrade:"; diff <(echo "$kept") <(kept_files) | evidence; fi

  # Remove with the adapter already gone.
  cexec systemctl unmask --quiet tvxsvc.service 2>/dev/null || true
  cexec ip link del vvnet0 2>/dev/null || true
  # shellcheck disable=SC2086
  if apt_in_machine remove ${package_names[v1]}; then pass "remove with the adapter already gone succeeded"
  else fail "remove with the adapter already gone failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  local left
  left=$(unit_leftovers)
  if [ -z "$left" ]; then pass "remove left no unit link or file in /etc/systemd/system"
  else fail "remove (adapter gone) left unit links behind:"; evidence <<<"$left"; fi
  # shellcheck disable=SC2086
  if apt_in_machine purge ${package_names[v1]}; then pass "purge succeeded"
  else fail "purge failed:"; tail -n 15 "$out/apt.log" | evidence; fi
  left=$(package_leftovers)
  if [ -z "$left" ]; then pass "purge left nothing of the packages"
  else fail "purge left:"; evidence <<<"$left"; fi
  if [ "$(kept_files | grep ' /home/')" = "$(grep ' /home/' <<<"$kept")" ]; then
    pass "the users' own files stayed"
  else
    fail "purge touched the users' files"
  fi

  # Install again, remove with the adapter there, purge.
  mapfile -t debs < <(debs_in_machine v3)
  # shellcheck disable=SC2086
  if apt_in_machine install "${debs[@]}" && apt_in_machine remove ${package_names[v1]}; then
    pass "a fresh install of $v3 and its remove succeeded"
  else
    fail "installing $v3 again and removing it failed:"; tail -n 15 "$out/apt.log" | evidence
  fi
  left=$(unit_leftovers)
  if [ -z "$left" ]; then pass "remove left no unit link or file in /etc/systemd/system"
  else fail "remove left unit links behind:"; evidence <<<"$left"; fi
  if ! cexec ip link show dev vvnet0 >/dev/null 2>&1; then pass "remove took the adapter away"
  else fail "vvnet0 is still there after remove"; fi
  # shellcheck disable=SC2086
  apt_in_machine purge ${package_names[v1]} || fail "the second purge failed"
  left=$(package_leftovers)
  if [ -z "$left" ]; then pass "purge left nothing of the packages"
  else fail "purge left:"; evidence <<<"$left"; fi
  step_end
}
