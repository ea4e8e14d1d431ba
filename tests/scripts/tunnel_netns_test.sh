#!/usr/bin/env bash
# wait_for_line of scripts/tunnel-netns.sh: a log that its program has not
# made yet (the program redirects its output after the fork, so the script
# may look first) reads as one without the line, quietly.
#
#   tunnel_netns_test.sh SCRIPTS/TUNNEL-NETNS.SH
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SCRIPTS/TUNNEL-NETNS.SH" >&2; exit 2; }
# shellcheck source=../../scripts/tunnel-netns.sh
source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A writer that has ended, so that each call gives up after its first look.
true &
gone=$!
wait "$gone"
printf 'starting\nEngine is running\n' >"$work/running.log"
printf 'starting\n' >"$work/starting.log"

# file|expected answer
cases=(
  "$work/not-made.log|false"
  "$work/starting.log|false"
  "$work/running.log|true"
)
for row in "${cases[@]}"; do
  file=${row%|*} expected=${row##*|}
  answer=false
  wait_for_line "$file" '^Engine is running' "$gone" 30 2>"$work/err" && answer=true
  if [ $answer != "$expected" ]; then
    echo "FAIL $(basename "$file"): $answer, not $expected" >&2
    failures=$((failures + 1))
  fi
  if [ -s "$work/err" ]; then
    echo "FAIL $(basename "$file"): printed $(head -c 300 "$work/err")" >&2
    failures=$((failures + 1))
  fi
done

[ $failures -eq 0 ] && echo "ok wait_for_line"
exit $((failures > 0))
