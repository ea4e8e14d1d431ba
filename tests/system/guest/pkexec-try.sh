#!/bin/bash
# A user tries to become the elevated helper tvxadm through pkexec, with a
# polkit agent (agent.py) that types PASSWORD_FILE's password; run in the
# user's own logind session (the system test starts it with systemd-run
# --uid -p PAMName=login on seat0). Prints the agent's texts, pkexec's
# output and "pkexec status N".
#
#   pkexec-try.sh PASSWORD_FILE
set -u
log=$(mktemp)
python3 /opt/systest/agent.py "$1" $$ >"$log" 2>&1 &
agent=$!
for ((i = 0; i < 100; i++)); do
  grep -q '^agent registered' "$log" && break
  sleep 0.1
done
# tvxadm ends at once when its input does.
pkexec /usr/libexec/vantrel/tvxadm </dev/null 2>&1
status=$?
kill "$agent" 2>/dev/null
wait "$agent" 2>/dev/null
cat "$log"
rm -f "$log"
echo "pkexec status $status"
