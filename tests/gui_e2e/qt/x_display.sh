# shellcheck shell=bash
# Sourced by the on_x_with_*.sh wrappers: start_x NAME starts a private Xvfb
# and exports its DISPLAY. On exit the Xvfb goes, and the wrapper's helper
# too once its pid is in x_helper.
x_helper=""
x_stop() {
  [[ -z $x_helper ]] || kill "$x_helper" 2>/dev/null || true
  kill "$x_server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$x_displayfd"
}
start_x() {
  local name=$1 i
  x_displayfd=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$x_displayfd" 2>/dev/null &
  x_server=$!
  trap x_stop EXIT
  # Xvfb writes its display number once it accepts clients.
  for ((i = 0; i < 300; i++)); do
    [[ -s $x_displayfd ]] && break
    kill -0 "$x_server" 2>/dev/null || { echo "$name: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
  done
  [[ -s $x_displayfd ]] || { echo "$name: no display from Xvfb" >&2; exit 1; }
  DISPLAY=":$(head -n 1 "$x_displayfd")"
  export DISPLAY
}
