#!/bin/bash
# An ordinary user who times reloadConfig by his status: whenever it shows a
# persistent connect under way (persistent=1 in state 1: another login sees
# the certificate question as connecting), he sends reloadConfig, again and
# again, until STOP_FILE exists or SECONDS have passed. Prints one line per
# reload sent: "reload RESULT at state=S error=E persistent=P server=X".
#
#   reload-loop.sh STOP_FILE SECONDS
set -u
stop=$1
end=$((SECONDS + $2))
while [ ! -e "$stop" ] && ((SECONDS < end)); do
  status=$(/opt/systest/status.sh) || status=unreachable
  case $status in
    "state=1 "*" persistent=1 "*)
      result=$(/opt/systest/bin/vantrel-control <<<'select reloadConfig()' 2>&1 | sed -n 's/^row \([0-9]*\).*/\1/p' | head -n 1)
      echo "reload ${result:-none} at $status"
      ;;
    *) sleep 0.05 ;;
  esac
done
