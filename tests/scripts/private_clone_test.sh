#!/usr/bin/env bash
# scripts/private-clone with a first word starting with "-": its own usage
# on stderr and 2, before anything is set up (no temporary folder, no
# namespace); --help the usage on stdout and 0. A command is set up for, as
# root.
#
#   private_clone_test.sh SCRIPTS/PRIVATE-CLONE
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SCRIPTS/PRIVATE-CLONE" >&2; exit 2; }
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $1" >&2
  failures=$((failures + 1))
}

# Stand-ins for what sets up: each notes its call and fails.
mkdir "$work/bin"
for tool in mktemp unshare mount; do
  printf '#!/bin/sh\necho %s >>"%s"\nexit 99\n' "$tool" "$work/setup" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

# first word|status|where the usage goes (out, err)
cases=(
  "--version|2|err"
  "--no-such-option|2|err"
  "-x|2|err"
  "--|2|err"
  "--help|0|out"
)
for row in "${cases[@]}"; do
  IFS='|' read -r word expected usage <<<"$row"
  rm -f "$work/setup"
  env -u VANTREL_PRIVATE_CLONE -u VANTREL_PRIVATE_CLONE_HOLD PATH="$work/bin:$PATH" \
    "$script" "$word" true >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ $status -eq "$expected" ] || fail "$word: status $status, not $expected ($(head -c 300 "$work/err"))"
  grep -q 'scripts/private-clone COMMAND \[ARG\]' "$work/$usage" || fail "$word: no usage on std$usage"
  if [ "$usage" = err ]; then
    grep -q "^private-clone: unknown option '$word'$" "$work/err" || fail "$word: stderr: $(head -c 300 "$work/err")"
    [ ! -s "$work/out" ] || fail "$word: stdout not empty"
  else
    [ ! -s "$work/err" ] || fail "$word: stderr not empty: $(head -c 300 "$work/err")"
  fi
  [ ! -e "$work/setup" ] || fail "$word: set up before it was refused: $(tr '\n' ' ' <"$work/setup")"
done

# A command as root sets up (through the stand-ins here, which fail).
if [ "$(id -u)" = 0 ]; then
  rm -f "$work/setup"
  env -u VANTREL_PRIVATE_CLONE -u VANTREL_PRIVATE_CLONE_HOLD PATH="$work/bin:$PATH" \
    "$script" true >/dev/null 2>&1 </dev/null
  [ -e "$work/setup" ] || fail "a command: nothing set up, so the checks above prove nothing"
fi

[ $failures -eq 0 ] && echo "ok"
exit $((failures > 0))
