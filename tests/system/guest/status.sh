#!/bin/bash
# The service's connection as the control channel reports it (getStatus),
# on one line: "state=S error=E persistent=P server=X vpnId=I user=U";
# "unreachable" when the control client cannot log in. Runs as the calling
# user.
reply=$(/opt/systest/bin/vantrel-control <<<'select getStatus()' 2>&1) || { echo unreachable; exit 1; }
# The reply's rows are labelled: "row result=0 server=X", "row state=3
# (connected)", "row error=0", "row persistent=0", ...
awk '/^row / { for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) v[kv[1]] = kv[2] }
     END { if (!("state" in v) || !("persistent" in v)) { print "unreachable"; exit 1 }
           printf "state=%s error=%s persistent=%s server=%s vpnId=%s user=%s\n", v["state"], v["error"],
                  v["persistent"], v["server"], v["vpnId"], v["user"] }' <<<"$reply"
