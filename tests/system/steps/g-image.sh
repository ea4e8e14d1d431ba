# shellcheck shell=bash
# g: the packages installed into an image being built: a plain chroot of a
# fresh copy of the image, no systemd running, in a network namespace that
# stands for the builder's machine. Without /dev/net/tun (the image's own
# /dev) and with the builder's /dev bound in, the installation succeeds and
# makes no network device on the builder's machine; the image's first boot
# makes the adapter and starts the service.

# apt-get in the chroot ROOT, in the builder's namespace; its output goes to
# $out/g-apt.log.
chroot_apt() {
  local root=$1
  shift
  echo "# chroot $root apt-get $*" >>"$out/g-apt.log"
  ip netns exec "$builder_ns" chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$out/g-apt.log" 2>&1 </dev/null
}

# The builder's network devices other than lo.
builder_devices() { ip -n "$builder_ns" -o link show | awk -F': ' '$2 != "lo" { print $2 }'; }

# Installs the packages into a fresh copy of the image (NAME), with the
# builder's /dev bound in when `with_dev` is set, in a fresh namespace for
# the builder's machine; sets image_root.
image_install() {
  local name=$1 with_dev=${2:-} debs what
  builder_ns=vst$tag-g
  ip netns del "$builder_ns" 2>/dev/null || true
  ip netns add "$builder_ns"
  ip -n "$builder_ns" link set lo up
  machine_overlay "$name"
  image_root=$overlay_root
  guest_files_copy "$image_root"
  machine_mount -t proc proc "$image_root/proc"
  what="without /dev/net/tun"
  if [ -n "$with_dev" ]; then
    machine_mount --bind /dev "$image_root/dev"
    what="with the builder's /dev bound in"
  fi
  mapfile -t debs < <(debs_in_machine v1)
  local started
  started=$(now)
  if chroot_apt "$image_root" install "${debs[@]}"; then
    pass "apt install into a chroot $what succeeded ($(seconds_since "$started")s)"
  else
    fail "apt install into a chroot $what failed after $(seconds_since "$started")s (log: $out/g-apt.log):"
    tail -n 12 "$out/g-apt.log" | evidence
  fi
  local made
  made=$(builder_devices)
  if [ -z "$made" ]; then pass "no network device was made on the builder's machine ($what)"
  else fail "the installation $what made devices on the builder's machine: $(paste -sd' ' <<<"$made")"; fi
  [ -z "$with_dev" ] || umount "$image_root/dev"
  umount "$image_root/proc"
}

step_g() {
  step_begin g "installing into an image being built; the adapter is made at its first boot"
  image_install g-dev with-dev
  image_install g-image
  local state
  state=$(systemctl --root="$image_root" is-enabled "$adapter_unit" tvxsvc.service 2>&1 | paste -sd' ')
  if [ "$state" = "enabled enabled" ]; then pass "the image has $adapter_unit and tvxsvc.service enabled"
  else fail "in the image $adapter_unit and tvxsvc.service are: $state"; fi

  if machine_boot "$image_root" "vst$tag-image"; then
    note "first boot of the image: $machine_state in ${boot_seconds}s"
    local unit_state
    unit_state=$(unit_property "$adapter_unit" ActiveState)/$(unit_property "$adapter_unit" Result)
    local link
    link=$(cexec ip -d link show dev vvnet0 2>&1 || true)
    if [ "$unit_state" = active/success ] && grep -q 'alias Vantrel Virtual Network Adapter' <<<"$link"; then
      pass "at the first boot $adapter_unit made the adapter vvnet0"
    else
      fail "at the first boot $adapter_unit is $unit_state; vvnet0: $(head -n 1 <<<"$link")"
      cexec journalctl -b -u "$adapter_unit" --no-pager -n 8 -o cat | evidence
    fi
    if unit_wait tvxsvc.service active 30; then pass "at the first boot tvxsvc.service is active"
    else fail "at the first boot tvxsvc.service is $(unit_property tvxsvc.service ActiveState)"; fi
    machine_stop
  else
    fail "the image did not boot"
  fi
  step_end
}
