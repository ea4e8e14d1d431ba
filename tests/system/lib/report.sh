# shellcheck shell=bash
# Steps and checks: each step is one test with a name; its checks print
# PASS or FAIL with what they saw, and the step fails when any check fails.
# The summary (and $out/report.txt) lists every step with its time.
#
# Globals: out (the results folder).

declare -a report_lines=()
step_name="" step_failures=0 step_started=0 failed_steps=0

say() { printf '== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }

step_begin() {
  step_name=$1
  step_failures=0
  step_started=$(now)
  printf '\n== step %s: %s\n' "$1" "$2"
}

pass() { printf 'PASS %s: %s\n' "$step_name" "$*"; }
fail() {
  printf 'FAIL %s: %s\n' "$step_name" "$*"
  step_failures=$((step_failures + 1))
}
# Prints a file (or standard input), indented, as what a check saw.
evidence() {
  if [ $# -gt 0 ]; then sed 's/^/     | /' "$@" 2>/dev/null; else sed 's/^/     | /'; fi
}

# expect DESCRIPTION COMMAND...: PASS when the command succeeds, else FAIL
# with its output.
expect() {
  local description=$1 output
  shift
  if output=$("$@" 2>&1); then
    pass "$description"
  else
    fail "$description"
    [ -z "$output" ] || printf '%s\n' "$output" | tail -n 20 | evidence
  fi
}

step_end() {
  local took result
  took=$(seconds_since "$step_started")
  if ((step_failures)); then
    result="FAIL ($step_failures failed)"
    failed_steps=$((failed_steps + 1))
  else
    result=PASS
  fi
  printf -- '-- step %s: %s in %ss\n' "$step_name" "$result" "$took"
  report_lines+=("$(printf '%-10s %-18s %6ss' "$step_name" "$result" "$took")")
  step_name=""
}

# A step that cannot run since what it needs failed before it.
step_skip() {
  printf '\n== step %s: %s\nFAIL %s: not run: %s\n' "$1" "$2" "$1" "$3"
  report_lines+=("$(printf '%-10s %-18s %6s' "$1" "FAIL (not run)" "-")")
  failed_steps=$((failed_steps + 1))
}

# A timing outside the steps (image, boot) for the summary.
timing() { report_lines+=("$(printf '%-29s %6ss' "$1" "$2")"); }

report_summary() {
  {
    echo "system test summary"
    printf '%s\n' "${report_lines[@]}"
    if ((failed_steps)); then echo "$failed_steps step(s) failed"; else echo "all steps passed"; fi
  } | tee "$out/report.txt"
}
