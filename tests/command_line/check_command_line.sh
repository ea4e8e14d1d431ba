#!/usr/bin/env bash
# The command-line convention of one program or script (docs/STYLE.md):
#   PROGRAM --help                  the usage on stdout, nothing on stderr, 0
#   PROGRAM --no-such-option        a message on stderr, nothing on stdout, 2
#   PROGRAM --help > /dev/full      non-zero (the usage could not be written)
#
#   check_command_line.sh PROGRAM [ARGUMENT...]
# ARGUMENTs come before the option (none for the programs here). Runs
# without a display, so that the tray program answers on the terminal.
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENT...]" >&2; exit 2; }
program=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 "${program[@]}" "$@" </dev/null
}
fail() {
  echo "FAIL ${program[*]} $1" >&2
  failures=$((failures + 1))
}

run --help >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 0 ] || fail "--help: status $status, not 0 ($(head -c 300 "$work/err"))"
[ -s "$work/out" ] || fail "--help: nothing on stdout"
[ ! -s "$work/err" ] || fail "--help: stderr not empty: $(head -c 300 "$work/err")"

run --no-such-option >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 2 ] || fail "--no-such-option: status $status, not 2"
[ -s "$work/err" ] || fail "--no-such-option: nothing on stderr"
[ ! -s "$work/out" ] || fail "--no-such-option: stdout not empty: $(head -c 300 "$work/out")"

run --help >/dev/full 2>"$work/err"
status=$?
[ $status -ne 0 ] || fail "--help >/dev/full: status 0"
[ $status -lt 124 ] || fail "--help >/dev/full: status $status (killed or timed out)"

[ $failures -eq 0 ] && echo "ok ${program[*]}"
exit $((failures > 0))
