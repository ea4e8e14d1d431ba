# Drives the tray program tvxgui on an X display the way a user would, with
# xdotool: windows found by their title, text typed, keys pressed, the tray
# icon's menu opened with the mouse. Shared by scripts/gui-demo.sh (scripts/run
# gui) and the deployed-system test (tests/system, which copies it into its
# container); plain bash and the X tools only (xdotool, ImageMagick's import).
#
# Globals read: DISPLAY; gui_shots (a folder for screenshots, or empty for
# none).

# The first visible window whose title matches; false after `seconds`.
gui_window() {
  local pattern=$1 end=$((SECONDS + $2)) id
  while :; do
    id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Waits until no visible window's title matches; false after `seconds`.
gui_window_gone() {
  local pattern=$1 end=$((SECONDS + $2))
  while :; do
    xdotool search --onlyvisible --name "$pattern" >/dev/null 2>&1 || return 0
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# A screenshot of the whole screen into $gui_shots/NAME.png (none without
# $gui_shots).
gui_shot() {
  [ -n "${gui_shots:-}" ] || return 0
  import -window root "$gui_shots/$1.png" 2>/dev/null && echo "   screenshot $gui_shots/$1.png"
}

gui_activate() {
  xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1" 2>/dev/null || true
}

# The windows of class `class` whose size (WIDTHxHEIGHT) matches the
# pattern; only the visible ones with a third argument.
gui_windows_sized() {
  local class=$1 size=$2 id WIDTH HEIGHT
  xdotool search ${3:+--onlyvisible} --classname "$class" 2>/dev/null | while read -r id; do
    WIDTH="" HEIGHT=""
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
    # shellcheck disable=SC2053
    [[ ${WIDTH:-}x${HEIGHT:-} == $size ]] && echo "$id"
  done || true
}

# The tray icon of tvxgui: its window of the tray host's icon size (20-29
# pixels square); false after `seconds`.
gui_tray_icon() {
  local end=$((SECONDS + $1)) icon
  while :; do
    icon=$(gui_windows_sized tvxgui '2[0-9]x2[0-9]' | head -n 1)
    [ -n "$icon" ] && { echo "$icon"; return 0; }
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Opens the tray icon's menu with the right mouse button, takes the
# screenshot `shot` (when not empty) and picks the entry `downs` steps down
# (Open 1, Disconnect 2 while connected; disabled entries are skipped).
# False when there is no tray icon.
gui_tray_menu() {
  local downs=$1 shot=${2:-} icon i before
  icon=$(gui_tray_icon 10) || return 1
  before=$(gui_windows_sized tvxgui '[0-9]*x[0-9]*' visible | wc -l)
  xdotool mousemove --window "$icon" 8 8 click 3
  # The menu is a popup window of the program's own: wait for it to map.
  local end=$((SECONDS + 5))
  while ((SECONDS < end)); do
    [ "$(gui_windows_sized tvxgui '[0-9]*x[0-9]*' visible | wc -l)" -gt "$before" ] && break
    sleep 0.1
  done
  [ -z "$shot" ] || gui_shot "$shot"
  for ((i = 0; i < downs; i++)); do xdotool key Down; done
  xdotool key Return
}

# Into the connect window `window`, as it first opened: the server, the
# user and the password (read from `password_file`, so that it never shows
# in a command line), replacing what the fields hold; with `persistent` set,
# "Save password" and "Persistent connection" are ticked too. Takes the
# screenshot `shot` (when not empty) and presses Connect (Return).
gui_type_login() {
  gui_type_fields "$@"
  xdotool key Return
}

# What gui_type_login types, without pressing Connect.
gui_type_fields() {
  local window=$1 server=$2 user=$3 password_file=$4 persistent=${5:-} shot=${6:-}
  gui_activate "$window"
  # The window puts the focus in the first field that needs input, so the
  # server field is clicked first (it sits at a fixed height above the
  # window's bottom edge; a long status grows the window above it); user,
  # password and the two boxes follow in tab order.
  local WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
  xdotool mousemove --window "$window" $((WIDTH - 100)) $((HEIGHT - 179)) click 1
  xdotool key ctrl+a
  xdotool type --delay 20 "$server"
  xdotool key Tab ctrl+a
  xdotool type --delay 20 "$user"
  xdotool key Tab ctrl+a
  xdotool type --delay 20 --file "$password_file"
  if [ -n "$persistent" ]; then
    xdotool key Tab space Tab space
  fi
  [ -z "$shot" ] || gui_shot "$shot"
}

# Waits up to `seconds` for the certificate question, takes the screenshot
# `shot` and answers Yes. False when no question came.
gui_answer_certificate() {
  local seconds=$1 shot=${2:-} question
  question=$(gui_window "^Certificate for '" "$seconds") || return 1
  sleep 0.5  # the dialog paints after it maps; for the screenshot only
  [ -z "$shot" ] || gui_shot "$shot"
  gui_activate "$question"
  # "No" has the focus; "Yes" is before it.
  xdotool key shift+Tab space
}
