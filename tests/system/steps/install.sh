# shellcheck shell=bash
# install: the packages go in with apt, offline (every dependency is in the
# image), as an administrator installs them: `apt install ./…deb`.

# Copies what the test runs inside into the machine's tree (the machine
# never reads the clone): the GUI driver, the guest scripts, the control
# client, the package sets.
guest_files_copy() {
  local root=$1 set
  install -d -m 0755 "$root/opt/systest/bin" "$root/var/tmp/systest" "$root/var/tmp/systest/debs"
  install -m 0644 "$repo/scripts/gui-drive.sh" "$root/opt/systest/"
  install -m 0755 "$system_dir"/guest/*.sh "$system_dir"/guest/*.py "$root/opt/systest/"
  install -m 0755 "$control_program" "$root/opt/systest/bin/"
  for set in "${!package_sets[@]}"; do
    install -d -m 0755 "$root/var/tmp/systest/debs/$set"
    # shellcheck disable=SC2086
    install -m 0644 ${package_sets[$set]} "$root/var/tmp/systest/debs/$set/"
  done
}

# The paths of a package set's .debs in the machine.
debs_in_machine() {
  local deb
  for deb in ${package_sets[$1]}; do echo "/var/tmp/systest/debs/$1/$(basename "$deb")"; done
}

# Runs apt-get in the machine as a unit of its systemd (what an
# administrator's shell would start); its output goes to $out/apt.log too.
apt_in_machine() {
  local status=0
  echo "# apt-get $*" >>"$out/apt.log"
  crun -E DEBIAN_FRONTEND=noninteractive -- apt-get -y -q -o Dpkg::Use-Pty=0 "$@" \
    >>"$out/apt.log" 2>&1 </dev/null || status=$?
  return $status
}

step_install() {
  step_begin install "the packages install with apt from their files, offline"
  users_setup
  local debs
  mapfile -t debs < <(debs_in_machine v1)
  note "apt install ${debs[*]}"
  local from
  touch "$out/apt.log"
  from=$(wc -l <"$out/apt.log")
  if apt_in_machine install "${debs[@]}"; then
    pass "apt install of $(printf '%s ' "${debs[@]##*/}")succeeded without a download"
  else
    fail "apt install failed (log: $out/apt.log)"
    tail -n +"$((from + 1))" "$out/apt.log" | tail -n 25 | evidence
  fi
  # The installer actions' lines go to the installer's log, not to the
  # administrator's terminal, when all goes well.
  local trace
  trace=$(tail -n +"$((from + 1))" "$out/apt.log" | grep -E '(VXDriver|VXService)::|^Error [0-9]|^vxsetup:') || true
  if [ -z "$trace" ]; then
    pass "apt install showed none of the installer's log"
  else
    fail "apt install showed the installer's log:"
    echo "$trace" | evidence
  fi
  if cexec grep -q '^VXDriver::VXDriverVPNAdapterAction: Device installation setup completed' \
    /var/lib/vantrel/setup/log; then
    pass "the installer's log /var/lib/vantrel/setup/log holds the adapter's set-up"
  else
    fail "the installer's log lacks the adapter's set-up:"
    cexec cat /var/lib/vantrel/setup/log 2>&1 | evidence
  fi
  local package
  for package in ${package_names[v1]}; do
    if [ "$(cexec dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]; then
      pass "$package is installed ($(cexec dpkg-query -W -f='${Version}' "$package"))"
    else
      fail "$package is not installed: $(cexec dpkg-query -W -f='${Status}' "$package" 2>&1)"
    fi
  done
  local verified
  # shellcheck disable=SC2086
  if verified=$(cexec dpkg --verify ${package_names[v1]} 2>&1) && [ -z "$verified" ]; then
    pass "dpkg --verify ${package_names[v1]}: every installed file as the packages' md5sums say"
  else
    fail "dpkg --verify ${package_names[v1]} reports:"
    echo "$verified" | evidence
  fi
  installed=$((step_failures == 0))
  step_end
}
