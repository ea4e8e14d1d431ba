#!/bin/bash
# The service's connection as the control channel reports it (getStatus),
# on one line: "state=S error=E persistent=P server=X"; "unreachable" when
# the control client cannot log in. Runs as the calling user.
reply=$(/opt/systest/bin/vantrel-control <<<'select getStatus()' 2>&1) || { echo unreachable; exit 1; }
awk '/^row/ { n++; v[n] = $2; if (n == 1) server = $3 }
     END { if (n < 7) { print "unreachable"; exit 1 }
           printf "state=%s error=%s persistent=%s server=%s\n", v[3], v[4], v[7], server }' <<<"$reply"
