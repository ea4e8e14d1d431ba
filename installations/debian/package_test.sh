#!/usr/bin/env bash
# Builds the package with scripts/package from a build folder and checks it:
# its files and control data, then its maintainer scripts run against a
# test root (DPKG_ROOT) inside a network namespace of their own: install,
# upgrade, removal, and two failed installations that are rolled back.
# After each removal the test root is as it was before.
#
#   package_test.sh BUILD-DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)

if [[ ${1:-} != --in-namespace ]]; then
  build=$(realpath "$1")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  deb=$("$src/scripts/package" --build-dir "$build" --out "$work/out" | tail -1)
  # The maintainer scripts make a real adapter: never in this namespace.
  exec unshare --net --mount "$0" --in-namespace "$deb" "$work"
fi
deb=$2
work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; }
ip link set lo up
# The namespace's own devices under /sys, as the preinst reads them.
mount -t sysfs sysfs /sys

# --- the package's contents
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$(sort <<'LIST'
./etc/vantrel/registry/SOFTWARE/Vantrel/tvxgui/persistentConfigDir
./etc/xdg/autostart/vantrel-tvxgui.desktop
./lib/systemd/system/tvxsvc.service
./lib/systemd/system/vantrel-adapter@.service
./usr/bin/tvxgui
./usr/libexec/vantrel/tvxadm
./usr/libexec/vantrel/vxsetup
./usr/sbin/tvxsvc
./usr/share/applications/vantrel-tvxgui.desktop
./usr/share/doc/vantrel/changelog.gz
./usr/share/doc/vantrel/copyright
./usr/share/icons/hicolor/128x128/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/16x16/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/22x22/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/24x24/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/256x256/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/32x32/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/48x48/apps/vantrel-tvxgui.png
./usr/share/icons/hicolor/64x64/apps/vantrel-tvxgui.png
./usr/share/man/man1/tvxgui.1.gz
./usr/share/man/man5/persistent.cfg.5.gz
./usr/share/man/man8/tvxsvc.8.gz
./usr/share/polkit-1/actions/com.vantrel.tvxadm.policy
./usr/share/vantrel/translations/tvxgui.de.qm
./usr/share/vantrel/translations/tvxgui.en.qm
LIST
)
[[ $files == "$expected" ]] || fail "file list:
$files"
dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$' && fail "a file not owned by root"
control=$work/control
dpkg-deb -e "$deb" "$control"
for field in 'Package: vantrel' 'Architecture: ' 'Version: 6.6.0.5729' 'Depends: .*libc6.*systemd'; do
  grep -q "^$field" "$control/control" || fail "control field $field"
done
[[ $(cat "$control/conffiles") == "/etc/vantrel/registry/SOFTWARE/Vantrel/tvxgui/persistentConfigDir
/etc/xdg/autostart/vantrel-tvxgui.desktop" ]] ||
  fail "conffiles"
for script in preinst postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "$script not executable"
  sh -n "$control/$script" || fail "$script does not parse"
  head -1 "$control/$script" | grep -qx '#!/bin/sh' || fail "$script interpreter"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/tvxsvc.service >"$work/unit"
grep -qx 'ExecStart="/usr/sbin/tvxsvc"' "$work/unit" || fail "unit's program"
grep -qx 'After=network-online.target' "$work/unit" || fail "unit's ordering"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/vantrel-adapter@.service >"$work/adapter-unit"
grep -qx 'ExecStart=/usr/libexec/vantrel/vxsetup adapter-boot %i' "$work/adapter-unit" || fail "adapter unit's command"
grep -qx 'Before=tvxsvc.service' "$work/adapter-unit" || fail "adapter unit's ordering"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" || fail "lintian"
fi

# --- the maintainer scripts against a test root
root=$work/root
mkdir -p "$root"/{etc/systemd/system/multi-user.target.wants,lib/systemd/system,run,var/lib,usr}
# Another package's unit, enabled, as on any machine.
printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' >"$root/lib/systemd/system/other.service"
ln -s /lib/systemd/system/other.service "$root/etc/systemd/system/multi-user.target.wants/other.service"
snapshot() {
  (cd "$root" && find . -printf '%M %u %g %p %l\n' | sort)
}
before=$(snapshot)
export DPKG_ROOT=$root

unpack() { dpkg-deb -x "$deb" "$root"; }
# The package's folders that the test root has already: dpkg keeps them.
shared_folders=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep '/$' | while read -r path; do
  [[ ! -d $root/$path ]] || echo "$path"; done)
# Removes the package's files and the folders it brought when empty, as
# dpkg does.
remove_files() {
  local path
  while read -r path; do rm -f "$root/$path"; done < <(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$')
  while read -r path; do
    grep -qxF "$path" <<<"$shared_folders" || rmdir "$root/$path" 2>/dev/null || true
  done < <(dpkg-deb -c "$deb" | awk '{print $6}' | grep '/$' | sort -r)
}
remove() {
  "$control/prerm" remove || fail "prerm remove"
  remove_files
  "$control/postrm" remove || fail "postrm remove"
  "$control/postrm" purge || fail "postrm purge"
}
adapter_alias() { ip -d link show dev vvnet0 2>/dev/null | sed -n 's/^ *alias //p'; }
is_tap() { ip -d link show dev vvnet0 2>/dev/null | grep -qE '^ +tun type tap'; }
boot_link=$root/etc/systemd/system/multi-user.target.wants/vantrel-adapter@vvnet0.service
drop_in=$root/etc/systemd/system/tvxsvc.service.d/recovery.conf
service_link=$root/etc/systemd/system/multi-user.target.wants/tvxsvc.service

# Install.
"$control/preinst" install || fail "preinst install"
unpack
"$control/postinst" configure "" || fail "postinst configure (install)"
check "adapter made" is_tap
[[ $(adapter_alias) == "Vantrel Virtual Network Adapter" ]] || fail "adapter alias"
ip -d link show dev vvnet0 | grep -q multi_queue || fail "adapter has several queues"
[[ $(readlink "$boot_link") == /lib/systemd/system/vantrel-adapter@.service ]] || fail "boot unit enabled"
[[ -L $service_link ]] || fail "tvxsvc.service enabled"
grep -qx 'RestartSec=15' "$drop_in" || fail "recovery drop-in"
[[ ! -e $root/var/lib/vantrel/setup/script && ! -e $root/var/lib/vantrel/setup/rollback ]] || fail "script left"

# Upgrade: the adapter is updated, not made again.
"$control/prerm" upgrade 6.6.0.5729 || fail "prerm upgrade"
"$control/preinst" upgrade 6.6.0.5729 || fail "preinst upgrade"
unpack
"$control/postinst" configure 6.6.0.5729 || fail "postinst configure (upgrade)"
check "adapter kept" is_tap
[[ -L $boot_link ]] || fail "boot unit still enabled"

# Remove: the test root is as it was.
remove
ip link show dev vvnet0 >/dev/null 2>&1 && fail "adapter left after removal"
[[ $(snapshot) == "$before" ]] || fail "test root changed by install and removal:
$(diff <(echo "$before") <(snapshot))"

# A failed installation after the adapter was made: the recovery settings
# cannot be written, so the adapter's rollback removes it again.
unpack
mkdir -p "$root/etc/systemd/system"
touch "$root/etc/systemd/system/tvxsvc.service.d"
if "$control/postinst" configure ""; then fail "postinst succeeded with a blocked drop-in folder"; fi
ip link show dev vvnet0 >/dev/null 2>&1 && fail "adapter left after the rollback"
[[ ! -e $boot_link ]] || fail "boot unit left after the rollback"
rm "$root/etc/systemd/system/tvxsvc.service.d"
"$control/postrm" abort-install || fail "postrm abort-install"
remove
[[ $(snapshot) == "$before" ]] || fail "test root changed by the failed installation:
$(diff <(echo "$before") <(snapshot))"

# A device of the adapter's name that is not the adapter stops the
# installation before unpacking; dpkg then runs postrm abort-install.
ip tuntap add dev vvnet0 mode tap
if "$control/preinst" install; then fail "preinst accepted another device"; fi
"$control/postrm" abort-install || fail "postrm abort-install"
check "the other device kept" is_tap
[[ $(snapshot) == "$before" ]] || fail "test root changed by the refused installation:
$(diff <(echo "$before") <(snapshot))"

# The same device appearing after that decision: the deferred action
# refuses it and leaves it alone, before and after.
unpack
if "$control/postinst" configure ""; then fail "postinst succeeded over another device"; fi
check "the other device kept" is_tap
[[ -z $(adapter_alias) ]] || fail "the other device changed"
"$control/postrm" abort-install || fail "postrm abort-install"
remove
check "the other device kept after removal" is_tap
ip tuntap del dev vvnet0 mode tap
[[ $(snapshot) == "$before" ]] || fail "test root changed by the refused installation:
$(diff <(echo "$before") <(snapshot))"
echo "package_test: all checks passed"
