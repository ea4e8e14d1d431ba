#!/usr/bin/env bash
# Builds the packages with scripts/package from a build folder and checks:
#  1. what they hold: files, control data, units, desktop entries, the
#     binaries' hardening, and that two builds are byte for byte the same;
#  2. the maintainer scripts installing into an image without chroot (a
#     DPKG_ROOT test root): no device made, the units enabled, an
#     administrator's disabled and masked units kept across an upgrade,
#     nothing left after removal and purge;
#  3. the real dpkg over a copy-on-write copy of this machine (an overlay of
#     / in mount, network and PID namespaces of its own), chrooted:
#     a. as an image being built in a chroot that sees the builder's /dev
#        and a /run with systemd in it: no device made, the units enabled;
#     b. as a running system whose systemd cannot be reached (its /run
#        without the bus; a systemctl that keeps the units' states):
#        install, a refused and a good upgrade, a masked service, removal
#        with and without the adapter, purge, a failed and a refused
#        installation; after each purge the machine is as it was.
#
#   package_test.sh BUILD-DIR
set -euo pipefail
self=$(realpath "$0")
src=$(cd "$(dirname "$self")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; }
ADAPTER_ALIAS="Vantrel Virtual Network Adapter"
is_tap() { ip -d link show dev vvnet0 2>/dev/null | grep -qE '^ +tun type tap'; }
has_device() { ip link show dev vvnet0 >/dev/null 2>&1; }
adapter_alias() { ip -d link show dev vvnet0 2>/dev/null | sed -n 's/^ *alias //p'; }
is_adapter() { is_tap && [[ $(adapter_alias) == "$ADAPTER_ALIAS" ]]; }

# ---------------------------------------------------------------- the packages
if [[ ${1:-} != --* ]]; then
  build=$(realpath "$1")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  shipping=true
  flags=()
  if [[ $(cached VANTREL_HARDENING) != ON ]]; then
    shipping=false
    flags=(--test-build)
  fi
  export SOURCE_DATE_EPOCH=1767225600 # 2026-01-01
  mapfile -t debs < <("$src/scripts/package" --build-dir "$build" --out "$work/out" "${flags[@]}")
  [[ ${#debs[@]} == 2 && ${debs[0]} == */vantrel_6.6.0.5729_*.deb && ${debs[1]} == */vantrel-gui_6.6.0.5729_*.deb ]] ||
    fail "scripts/package printed: ${debs[*]}"

  # Reproducible: another build under another umask, with the build
  # folder's files newer, gives the same bytes. (The shipped form only, as
  # lintian below: a test build's package is not shipped.)
  if $shipping; then
    touch "$build/vpn/tvxsvc/tvxsvc" "$build/installations/units/tvxsvc.service"
    mapfile -t again < <(umask 0002 && "$src/scripts/package" --build-dir "$build" --out "$work/again")
    for i in 0 1; do cmp "${debs[$i]}" "${again[$i]}" || fail "two builds of $(basename "${debs[$i]}") differ"; done
  fi
  # The higher version for the upgrades.
  mapfile -t higher < <(VANTREL_PACKAGE_VERSION=6.6.0.5729.1 "$src/scripts/package" --build-dir "$build" \
    --out "$work/higher" "${flags[@]}")

  listing() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sort; }
  [[ $(listing "${debs[0]}") == "$(sort <<'LIST'
./etc/vantrel/registry/SOFTWARE/Vantrel/tvxgui/persistentConfigDir
./lib/systemd/system/tvxsvc.service
./lib/systemd/system/tvxsvc.socket
./lib/systemd/system/tvxsvc-port.service
./lib/systemd/system/vantrel-adapter@.service
./usr/libexec/vantrel/vxsetup
./usr/sbin/tvxsvc
./usr/share/doc/vantrel/changelog.gz
./usr/share/doc/vantrel/copyright
./usr/share/man/man5/persistent.cfg.5.gz
./usr/share/man/man8/tvxsvc.8.gz
LIST
)" ]] || fail "vantrel's files:
$(listing "${debs[0]}")"
  [[ $(listing "${debs[1]}") == "$(sort <<'LIST'
./etc/xdg/autostart/vantrel-tvxgui.desktop
./usr/bin/tvxgui
./usr/libexec/vantrel/tvxadm
./usr/share/applications/vantrel-tvxgui.desktop
./usr/share/doc/vantrel-gui/changelog.gz
./usr/share/doc/vantrel-gui/copyright
./usr/share/icons/hicolor/128x128/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/16x16/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/22x22/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/24x24/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/256x256/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/32x32/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/48x48/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/64x64/apps/vantrel-tvxgui.png
./usr/share/man/man1/tvxgui.1.gz
./usr/share/polkit-1/actions/com.vantrel.tvxadm.policy
./usr/share/vantrel/translations/tvxgui.de.qm
./usr/share/vantrel/translations/tvxgui.en.qm
LIST
)" ]] || fail "vantrel-gui's files:
$(listing "${debs[1]}")"
  for deb in "${debs[@]}"; do
    contents=$(dpkg-deb -c "$deb")
    [[ $(awk '{print $2}' <<<"$contents" | sort -u) == root/root ]] || fail "$deb: a file not owned by root"
    [[ $(awk '{print $4 " " $5}' <<<"$contents" | sort -u) == '2026-01-01 00:00' ]] ||
      fail "$deb: a time other than SOURCE_DATE_EPOCH"
    writable=$(awk 'substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"' <<<"$contents")
    [[ -z $writable ]] || fail "$deb: writable by group or others: $writable"
  done
  control() { dpkg-deb -f "$1" "$2"; }
  [[ $(control "${debs[0]}" Package) == vantrel && $(control "${debs[1]}" Package) == vantrel-gui ]] || fail "package names"
  depends=$(control "${debs[0]}" Depends)
  [[ $depends == *libc6*systemd* && $depends != *[Qq]t6* ]] || fail "vantrel's dependencies: $depends"
  depends=$(control "${debs[1]}" Depends)
  for want in 'vantrel (= 6.6.0.5729)' 'pkexec' 'libqt6widgets6'; do
    [[ $depends == *"$want"* ]] || fail "vantrel-gui does not depend on $want: $depends"
  done
  [[ -z $(control "${debs[0]}" Recommends) ]] || fail "vantrel recommends: $(control "${debs[0]}" Recommends)"
  # Qt's own buttons in German.
  [[ $(control "${debs[1]}" Recommends) == qt6-translations-l10n ]] ||
    fail "vantrel-gui recommends: $(control "${debs[1]}" Recommends)"
  mkdir "$work/control"
  dpkg-deb -e "${debs[0]}" "$work/control"
  [[ $(cat "$work/control/conffiles") == /etc/vantrel/registry/SOFTWARE/Vantrel/tvxgui/persistentConfigDir ]] ||
    fail "vantrel's conffiles"
  [[ $(dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./conffiles) == /etc/xdg/autostart/vantrel-tvxgui.desktop ]] ||
    fail "vantrel-gui's conffiles"
  for script in preinst postinst prerm postrm; do
    [[ -x $work/control/$script ]] || fail "$script not executable"
    sh -n "$work/control/$script" || fail "$script does not parse"
    # Whoever sources common.sh from bash meets the same text.
    bash -n "$work/control/$script" || fail "$script does not parse in bash"
    head -1 "$work/control/$script" | grep -qx '#!/bin/sh' || fail "$script interpreter"
  done

  files=$work/files
  mkdir "$files"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$files"; done
  # md5sums, as dpkg --verify and debsums read them: every file but the
  # conffiles, each with its sum.
  for deb in "${debs[@]}"; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums >"$work/md5sums" 2>/dev/null || fail "$deb has no md5sums"
    listed=$(sed 's/^[0-9a-f]\{32\}  //' "$work/md5sums" | LC_ALL=C sort)
    shipped=$(listing "$deb" | sed 's#^\./##' |
      grep -vxF -f <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sed 's#^/##') | LC_ALL=C sort)
    [[ $listed == "$shipped" ]] || fail "$deb: md5sums lists other files than it ships:
$(diff <(echo "$listed") <(echo "$shipped"))"
    (cd "$files" && md5sum --quiet -c "$work/md5sums") || fail "$deb: a wrong sum in md5sums"
  done
  unit=$files/lib/systemd/system
  grep -qx 'ExecStart="/usr/sbin/tvxsvc"' "$unit/tvxsvc.service" || fail "the service's program"
  grep -qx 'Requires=tvxsvc.socket' "$unit/tvxsvc.service" || fail "the service without its socket"
  grep -qx 'Also=tvxsvc.socket' "$unit/tvxsvc.service" || fail "the socket not enabled with the service"
  grep -q '^# Written by' "$unit/tvxsvc.service" && fail "the package's unit carries the mark of tvxsvc --install"
  grep -qx 'ListenStream=127.0.0.1:43434' "$unit/tvxsvc.socket" || fail "the socket's TCP port"
  grep -qx 'ListenDatagram=127.0.0.1:43434' "$unit/tvxsvc.socket" || fail "the socket's UDP port"
  grep -qx 'RefuseManualStop=yes' "$unit/tvxsvc.socket" || fail "the socket stops by hand, freeing the port"
  grep -qx 'Service=tvxsvc-port.service' "$unit/tvxsvc.socket" || fail "the socket starts the service itself"
  grep -qx 'Sockets=tvxsvc.socket' "$unit/tvxsvc.service" || fail "the service without its socket's ports"
  grep -qx 'StartLimitIntervalSec=0' "$unit/tvxsvc.service" || fail "the service's restarts are limited"
  grep -qx 'ExecStart="/usr/libexec/vantrel/vxsetup" adapter-boot %i' "$unit/vantrel-adapter@.service" ||
    fail "the adapter unit's command"
  grep -qx 'Before=tvxsvc.service' "$unit/vantrel-adapter@.service" || fail "the adapter unit's order"
  cp "$unit/vantrel-adapter@.service" "$work/vantrel-adapter@vvnet0.service"
  sed -i 's#/usr/libexec/vantrel/vxsetup#/bin/true#' "$work/vantrel-adapter@vvnet0.service"
  security=$(systemd-analyze security --offline=yes --threshold=20 "$work/vantrel-adapter@vvnet0.service") ||
    fail "the adapter unit's exposure:
$security"
  echo "package_test: $(grep -o 'Overall exposure level.*' <<<"$security")"
  for entry in usr/share/applications/vantrel-tvxgui.desktop etc/xdg/autostart/vantrel-tvxgui.desktop; do
    grep -qx 'TryExec=tvxgui' "$files/$entry" || fail "$entry starts tvxgui without TryExec"
  done
  grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/vantrel/tvxadm</annotate>' \
    "$files/usr/share/polkit-1/actions/com.vantrel.tvxadm.policy" || fail "the polkit action's program"
  # The binaries as dpkg-buildflags builds them: PIE, full RELRO with
  # BIND_NOW, the stack protector and fortified calls.
  if $shipping; then
    for program in usr/sbin/tvxsvc usr/libexec/vantrel/vxsetup usr/bin/tvxgui usr/libexec/vantrel/tvxadm; do
      elf=$(readelf -W -h -l -d --dyn-syms "$files/$program")
      grep -qE 'Type: +DYN' <<<"$elf" && grep -qE 'FLAGS_1.*PIE' <<<"$elf" || fail "$program is no PIE"
      grep -q 'GNU_RELRO' <<<"$elf" && grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$elf" || fail "$program: no full RELRO"
      grep -q '__stack_chk_fail' <<<"$elf" || fail "$program: no stack protector"
      grep -qE '__[a-z_]+_chk(@| )' <<<"$elf" || fail "$program: no fortified calls"
    done
  fi
  if $shipping && command -v lintian >/dev/null; then
    for deb in "${debs[@]}"; do lintian --fail-on error "$deb" || fail "lintian $deb"; done
  fi

  # The maintainer scripts, then dpkg; each in namespaces of its own (the
  # scripts may make a real adapter: never in this namespace).
  unshare --net --mount "$self" --dpkg-root "$work" "${debs[0]}" "${higher[0]}"
  unshare --net --mount --pid --fork "$self" --world image "$work" "${debs[@]}"
  unshare --net --mount --pid --fork "$self" --world running "$work" "${debs[@]}" "${higher[@]}"
  echo "package_test: all checks passed"
  exit 0
fi

# ---------------------------------------------- 2. into an image, DPKG_ROOT
if [[ $1 == --dpkg-root ]]; then
  work=$2
  deb=$3
  higher=$4
  ip link set lo up
  mount -t sysfs sysfs /sys
  root=$work/root
  mkdir -p "$root"/{etc/systemd/system/multi-user.target.wants,lib/systemd/system,run,var/lib/systemd,var/log,usr}
  # Another package's unit, enabled, as on any machine.
  printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' >"$root/lib/systemd/system/other.service"
  ln -s /lib/systemd/system/other.service "$root/etc/systemd/system/multi-user.target.wants/other.service"
  snapshot() { (cd "$root" && find . -printf '%M %u %g %p %l\n' | sort); }
  before=$(snapshot)
  export DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=vantrel
  control=$work/root-control
  # The new version's maintainer scripts, as dpkg takes them before unpacking.
  scripts_of() { rm -rf "$control"; dpkg-deb -e "$1" "$control"; }
  unpack() { dpkg-deb -x "$1" "$root"; }
  shared_folders=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep '/$' | while read -r path; do
    [[ ! -d $root/$path ]] || echo "$path"; done)
  remove_files() {
    local path
    while read -r path; do rm -f "$root/$path"; done < <(dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$')
    while read -r path; do
      grep -qxF "$path" <<<"$shared_folders" || rmdir "$root/$path" 2>/dev/null || true
    done < <(dpkg-deb -c "$1" | awk '{print $6}' | grep '/$' | sort -r)
  }
  wants=$root/etc/systemd/system/multi-user.target.wants
  service_link=$wants/tvxsvc.service
  socket_link=$root/etc/systemd/system/sockets.target.wants/tvxsvc.socket
  boot_link=$wants/vantrel-adapter@vvnet0.service

  scripts_of "$deb"
  "$control/preinst" install || fail "preinst install"
  unpack "$deb"
  # A set-up that goes well says nothing; the actions' lines are in the
  # installer's log.
  "$control/postinst" configure "" 2>"$work/said" || fail "postinst configure (into an image): $(cat "$work/said")"
  [[ ! -s $work/said ]] || fail "postinst configure (into an image) said:
$(cat "$work/said")"
  grep -q '^VXService::' "$root/var/lib/vantrel/setup/log" || fail "no installer's log"
  has_device && fail "installing into an image made a device"
  [[ $(readlink "$boot_link") == /lib/systemd/system/vantrel-adapter@.service ]] || fail "boot unit not enabled"
  [[ $(readlink "$service_link") == /lib/systemd/system/tvxsvc.service ]] || fail "tvxsvc.service not enabled"
  [[ $(readlink "$socket_link") == /lib/systemd/system/tvxsvc.socket ]] || fail "tvxsvc.socket not enabled"
  grep -qx 'RestartSec=15' "$root/etc/systemd/system/tvxsvc.service.d/recovery.conf" || fail "recovery drop-in"

  # An upgrade that fails while unpacking puts the older vxsetup back, which
  # takes no --log: the new postrm's armed rollback still runs through it.
  program=$root/usr/libexec/vantrel/vxsetup
  mv "$program" "$work/vxsetup.new"
  # shellcheck disable=SC2016 # the stand-in expands them
  printf '#!/bin/sh\nfor a in "$@"; do [ "$a" != --log ] || exit 2; done\necho "$*" >>"%s"\n' \
    "$work/older-ran" >"$program"
  chmod 755 "$program"
  printf 'VXServiceConflictActionRollback \n' >"$root/var/lib/vantrel/setup/rollback"
  "$control/postrm" abort-upgrade 6.6.0.5728 || fail "postrm abort-upgrade"
  grep -q '^VXServiceConflictActionRollback ' "$work/older-ran" 2>/dev/null ||
    fail "the armed rollback did not run through an older vxsetup"
  mv "$work/vxsetup.new" "$program"

  # What the service and the users made, kept by upgrades and removal,
  # removed by purge.
  mkdir -p "$root"/{etc/vantrel/vpnclient,var/lib/vantrel/dbSSL,var/log/vantrel,run/vantrel}
  echo '<config/>' >"$root/etc/vantrel/vpnclient/persistent.cfg"
  echo key >"$root/var/lib/vantrel/dbSSL/key.pem"
  echo cert >"$root/var/lib/vantrel/service-cert.pem"
  echo line >"$root/var/log/vantrel/debug.log"
  touch "$root/run/vantrel/VPNChkEvent.lock"
  mkdir -p "$root/etc/vantrel/registry/SOFTWARE/Vantrel/ConflictingServices"
  kept=$(cd "$root" && find etc/vantrel/vpnclient var/lib/vantrel/dbSSL var/lib/vantrel/service-cert.pem var/log/vantrel \
    -type f -exec md5sum {} + | sort)

  # The administrator disables the service and masks the adapter's boot
  # unit; an upgrade keeps both, also from a version that enabled the units
  # without deb-systemd-helper (no record of them), then a masked service.
  systemctl --root="$root" disable tvxsvc.service >/dev/null 2>&1
  rm -f "$boot_link"
  ln -s /dev/null "$root/etc/systemd/system/vantrel-adapter@vvnet0.service"
  for step in unrecorded disabled masked; do
    [[ $step != unrecorded ]] || mv "$root/var/lib/systemd/deb-systemd-helper-enabled" "$work/recorded"
    "$control/prerm" upgrade 6.6.0.5729.1 || fail "prerm upgrade ($step)"
    scripts_of "$higher"
    "$control/preinst" upgrade 6.6.0.5729 || fail "preinst upgrade ($step)"
    unpack "$higher"
    "$control/postinst" configure 6.6.0.5729 || fail "postinst configure (upgrade, service $step)"
    [[ -L $boot_link ]] && fail "the upgrade enabled the boot unit again ($step)"
    [[ $(readlink "$root/etc/systemd/system/vantrel-adapter@vvnet0.service") == /dev/null ]] ||
      fail "the upgrade unmasked the boot unit ($step)"
    [[ $(cd "$root" && find etc/vantrel/vpnclient var/lib/vantrel/dbSSL var/lib/vantrel/service-cert.pem \
      var/log/vantrel -type f -exec md5sum {} + | sort) == "$kept" ]] || fail "the upgrade changed the service's files"
    [[ $step == masked ]] || [[ ! -L $service_link && ! -L $socket_link ]] ||
      fail "the upgrade enabled tvxsvc.service again ($step)"
    [[ $step != disabled ]] || ln -s /dev/null "$root/etc/systemd/system/tvxsvc.service"
  done
  [[ $(readlink "$root/etc/systemd/system/tvxsvc.service") == /dev/null ]] || fail "the upgrade unmasked the service"
  rm -f "$root/etc/systemd/system/tvxsvc.service" "$root/etc/systemd/system/vantrel-adapter@vvnet0.service"

  # Remove: no unit link left (the adapter never existed here); purge: the
  # root is as it was.
  "$control/prerm" remove 2>"$work/said" || fail "prerm remove: $(cat "$work/said")"
  [[ ! -s $work/said ]] || fail "prerm remove said:
$(cat "$work/said")"
  remove_files "$higher"
  "$control/postrm" remove || fail "postrm remove"
  links=$(find "$root/etc/systemd/system" -type l ! -name other.service)
  [[ -z $links ]] || fail "links left after removal: $links"
  [[ -f $root/etc/vantrel/vpnclient/persistent.cfg ]] || fail "removal took persistent.cfg"
  "$control/postrm" purge || fail "postrm purge"
  [[ $(snapshot) == "$before" ]] || fail "the test root changed by install, upgrade and purge:
$(diff <(echo "$before") <(snapshot))"
  exit 0
fi

# ---------------------------------------- 3. dpkg over a copy of this machine
if [[ $1 == --world ]]; then
  kind=$2
  work=$3
  shift 3
  ov=$work/overlay-$kind
  mkdir -p "$ov"
  mount -t tmpfs tmpfs "$ov"
  mkdir "$ov"/{upper,work,root}
  root=$ov/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/upper,workdir=$ov/work" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  # systemd's run folder, as the builder's would look bound in or as the
  # running system's without its bus.
  mount -t tmpfs tmpfs "$root/run"
  mkdir -p "$root/run/systemd/system" "$root/run/lock"
  mount --bind "$ov/upper" "$root/mnt"
  # No man-db run at every step, no policy-rc.d (a container's image may
  # have one that refuses every start).
  rm -f "$root/var/lib/man-db/auto-update" "$root/usr/sbin/policy-rc.d"
  cat >"$root/usr/local/sbin/systemctl" <<'FAKE'
#!/bin/sh
# systemctl of a running systemd that cannot be reached (no bus), for the
# package's test: unit-file commands go to the real systemctl offline;
# daemon-reload fails as it does without the bus; start, stop and restart
# keep each unit's state; every call is logged.
dir=/run/fake-systemd
mkdir -p "$dir/active"
echo "$*" >>"$dir/calls"
for a in "$@"; do case $a in --root=*) exec /bin/systemctl "$@" ;; esac; done
quiet=false
cmd=
units=
for a in "$@"; do
  case $a in
    --quiet | -q) quiet=true ;;
    -*) ;;
    *) if [ -z "$cmd" ]; then cmd=$a; else units="$units $a"; fi ;;
  esac
done
case $cmd in
  daemon-reload) echo "Failed to connect to bus: No such file or directory" >&2; exit 1 ;;
  is-active)
    for u in $units; do
      if [ ! -e "$dir/active/$u" ]; then $quiet || echo inactive; exit 3; fi
    done
    $quiet || echo active ;;
  start | restart | try-restart)
    for u in $units; do
      if [ "$(/bin/systemctl --root=/ is-enabled "$u" 2>/dev/null)" = masked ]; then
        echo "Failed to $cmd $u: Unit $u is masked." >&2
        exit 1
      fi
    done
    for u in $units; do touch "$dir/active/$u"; done ;;
  stop) for u in $units; do rm -f "$dir/active/$u"; done ;;
  *) exec /bin/systemctl --root=/ "$@" ;;
esac
FAKE
  chmod 755 "$root/usr/local/sbin/systemctl"
  if [[ $kind == image ]]; then
    # A chroot: PID 1 stays outside.
    chroot "$root" "$self" --steps image "$work" "$@"
  else
    # The running system: PID 1 is in it.
    exec chroot "$root" "$self" --steps running "$work" "$@"
  fi
  exit 0
fi

[[ $1 == --steps ]] || fail "unknown mode $1"
kind=$2
work=$3
shift 3
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
ip link set lo up
log=/run/dpkg.log
dpkg_run() { dpkg --no-triggers --force-confold "$@" >"$log" 2>&1; }
dpkg_ok() {
  local what=$1
  shift
  dpkg_run "$@" || fail "$what:
$(cat "$log")"
}
# What changed on the machine since the overlay was made, directories that
# only hold what was there before aside, dpkg's own records aside.
changes() {
  (cd /mnt && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' \
    ! -path './var/cache/debconf/*' -printf '%y %p\n' | sort)
}
calls() { cat /run/fake-systemd/calls 2>/dev/null; }
active() { [[ -e /run/fake-systemd/active/$1 ]]; }
wants=/etc/systemd/system/multi-user.target.wants
service_link=$wants/tvxsvc.service
socket_link=/etc/systemd/system/sockets.target.wants/tvxsvc.socket
boot_link=$wants/vantrel-adapter@vvnet0.service
links_left() { find /etc/systemd/system -lname '/lib/systemd/system/tvxsvc.*' -o -lname '*/vantrel-adapter@*' | sort; }
baseline=$(changes)
unchanged() {
  [[ $(changes) == "$baseline" ]] || fail "$1: the machine keeps
$(comm -13 <(echo "$baseline") <(changes))"
}
# What the service and a user make while they run.
service_files() {
  mkdir -p /etc/vantrel/vpnclient /var/lib/vantrel/dbSSL /var/log/vantrel /run/vantrel /home/alice/.config/Vantrel
  echo '<config/>' >/etc/vantrel/vpnclient/persistent.cfg
  echo key >/var/lib/vantrel/dbSSL/key.pem
  echo cert >/var/lib/vantrel/service-cert.pem
  echo line >/var/log/vantrel/debug.log
  touch /run/vantrel/VPNChkEvent.lock
  echo settings >/home/alice/.config/Vantrel/user.cfg
  echo accepted >/home/alice/.config/Vantrel/tvxstore.txt
}
file_sums() {
  find /etc/vantrel/vpnclient /var/lib/vantrel/dbSSL /var/lib/vantrel/service-cert.pem /var/log/vantrel \
    /home/alice/.config/Vantrel -type f -exec md5sum {} + | sort
}

if [[ $kind == image ]]; then
  vantrel=$1
  gui=$2
  dpkg_ok "install into an image" -i "$vantrel" "$gui"
  has_device && fail "installing into an image made a device on the builder's machine"
  for link in "$service_link" "$socket_link" "$boot_link"; do [[ -L $link ]] || fail "$link not enabled in the image"; done
  calls | grep -qE '^(--system |--quiet )*(start|restart|stop|daemon-reload)' && fail "the image's installation told a systemd:
$(calls)"
  dpkg_ok "purge from the image" -P vantrel-gui vantrel
  unchanged "install and purge in an image"
  exit 0
fi

vantrel=$1
gui=$2
vantrel_higher=$3
gui_higher=$4
version() { dpkg-query -W -f '${Version} ${db:Status-Abbrev}' vantrel 2>/dev/null; }

# Install: the adapter is made, the units enabled and started; systemd's
# reload fails (no bus) and the installation goes on. Nothing of the
# installer's log is shown; it is kept for the administrator.
dpkg_ok "install" -i "$vantrel" "$gui"
grep -E '^(vantrel: )?(VXDriver|VXService)::|^Error [0-9]|^vxsetup:' "$log" && fail "the install showed the installer's log:
$(cat "$log")"
grep -q '^VXDriver::VXDriverVPNAdapterAction: Device installation setup completed' /var/lib/vantrel/setup/log ||
  fail "the installer's log lacks the adapter's set-up:
$(cat /var/lib/vantrel/setup/log)"
verified=$(dpkg --verify vantrel vantrel-gui 2>&1) && [[ -z $verified ]] || fail "dpkg --verify after the install:
$verified"
check "the adapter made" is_adapter
ip -d link show dev vvnet0 | grep -q multi_queue || fail "the adapter has one queue"
for link in "$service_link" "$socket_link" "$boot_link"; do [[ -L $link ]] || fail "$link not enabled"; done
calls | grep -q 'daemon-reload' || fail "systemd was not told of the new units"
for unit in tvxsvc.socket tvxsvc.service vantrel-adapter@vvnet0.service; do active "$unit" || fail "$unit not started"; done
index=$(cat /sys/class/net/vvnet0/ifindex)

# A refused upgrade (a device of the adapter's name that is not the
# adapter): the service still runs, the old version stays.
service_files
sums=$(file_sums)
ip link del vvnet0
ip tuntap add dev vvnet0 mode tap
dpkg_run -i "$vantrel_higher" "$gui_higher" && fail "an upgrade over another device went through"
grep -q 'is not the VPN adapter' "$log" || fail "the refusal does not say why:
$(cat "$log")"
active tvxsvc.service || fail "the refused upgrade left the service stopped"
[[ $(version) == '6.6.0.5729 ii ' ]] || fail "after the refused upgrade: $(version)"
ip tuntap del dev vvnet0 mode tap
/usr/libexec/vantrel/vxsetup adapter-boot vvnet0 >/dev/null || fail "the adapter could not be made again"
index=$(cat /sys/class/net/vvnet0/ifindex)

# An upgrade: the adapter is kept, the running service restarted, the
# administrator's disabled boot unit stays so, nothing of the service's or
# the users' files changes.
/bin/systemctl --root=/ disable vantrel-adapter@vvnet0.service >/dev/null 2>&1
: >/run/fake-systemd/calls
dpkg_ok "upgrade" -i "$vantrel_higher" "$gui_higher"
[[ $(version) == '6.6.0.5729.1 ii ' ]] || fail "after the upgrade: $(version)"
[[ $(cat /sys/class/net/vvnet0/ifindex) == "$index" ]] || fail "the upgrade made the adapter again"
check "the adapter kept" is_adapter
calls | grep -qE '(^| )restart tvxsvc.service' || fail "the upgrade did not restart the service:
$(calls)"
active tvxsvc.service || fail "the service does not run after the upgrade"
[[ -L $boot_link ]] && fail "the upgrade enabled the boot unit again"
[[ -L $service_link ]] || fail "the upgrade disabled the service"
[[ $(file_sums) == "$sums" ]] || fail "the upgrade changed the service's or the users' files"

# A masked service does not fail an upgrade, and says why it was not
# restarted.
ln -s /dev/null /etc/systemd/system/tvxsvc.service
dpkg_ok "an upgrade over a masked service" -i "$vantrel_higher" "$gui_higher"
grep -q 'tvxsvc.service is masked' "$log" || fail "the masked service's restart failed unseen:
$(cat "$log")"
[[ $(readlink /etc/systemd/system/tvxsvc.service) == /dev/null ]] || fail "the upgrade unmasked the service"
rm /etc/systemd/system/tvxsvc.service

# Remove: the service stopped, the adapter deleted, no unit link left; the
# configuration stays.
dpkg_ok "remove" -r vantrel-gui vantrel
has_device && fail "removal left the adapter"
active tvxsvc.service && fail "removal left the service running"
[[ -z $(links_left) ]] || fail "removal left links: $(links_left)"
[[ -f /etc/vantrel/vpnclient/persistent.cfg ]] || fail "removal took persistent.cfg"
# Again, with the adapter gone before: still no link left. The boot unit
# the administrator had disabled stays disabled when the package comes back.
dpkg_ok "install again" -i "$vantrel_higher" "$gui_higher"
[[ -L $boot_link ]] && fail "installing again enabled the disabled boot unit"
[[ -L $service_link ]] || fail "installing again left the service disabled"
/bin/systemctl --root=/ enable vantrel-adapter@vvnet0.service >/dev/null 2>&1
ip link del vvnet0
dpkg_ok "remove without the adapter" -r vantrel-gui vantrel
[[ -z $(links_left) ]] || fail "removal without the adapter left links: $(links_left)"

# Purge: nothing of the package or its programs is left outside the homes.
service_files
dpkg_ok "purge" -P vantrel-gui vantrel
rm -rf /home/alice
unchanged "install, upgrades, removal and purge"

# A failed installation after the adapter was made (the recovery settings
# cannot be written): the adapter's rollback removes it again.
mkdir -p /etc/systemd/system
touch /etc/systemd/system/tvxsvc.service.d
dpkg_run -i "$vantrel" && fail "an installation with a blocked drop-in folder went through"
has_device && fail "the failed installation left the adapter"
# The failure says why, and what the installer did before it.
for line in '^Error 28023: ' '^vantrel: the installer.s log:$' '^vantrel:   VXDriver::VXDriverVPNAdapterAction: ' \
  '^vantrel:   Error 28023: '; do
  grep -q "$line" "$log" || fail "the failed installation does not show $line:
$(cat "$log")"
done
rm /etc/systemd/system/tvxsvc.service.d
dpkg_ok "purge after the failed installation" -P vantrel
[[ -z $(links_left) ]] || fail "the failed installation left links: $(links_left)"

# A device of the adapter's name that is not the adapter stops the
# installation before anything is unpacked, and is left alone.
ip tuntap add dev vvnet0 mode tap
dpkg_run -i "$vantrel" && fail "an installation over another device went through"
check "the other device kept" is_tap
[[ -z $(adapter_alias) ]] || fail "the other device changed"
dpkg_ok "purge after the refused installation" -P vantrel
ip tuntap del dev vvnet0 mode tap
rm -rf /run/fake-systemd
unchanged "failed and refused installations"
