#!/bin/sh
# The image's last touches (an mmdebstrap customize hook; $1 is its root):
# nothing that runs by the clock and could disturb a test, a fixed host
# name.
set -eu
root=$1
systemctl --root="$root" mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
  systemd-tmpfiles-clean.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1 || true
echo vantrel-test >"$root/etc/hostname"
