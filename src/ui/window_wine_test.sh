#!/usr/bin/env bash
# The window of velloquin.exe under Wine, on an X display of the test's own
# (Xvfb with the openbox window manager): "velloquin.exe gui" opens a window
# titled "Velloquin" that shows the palette and takes typing and clicks;
# closing it leaves the program in its tray, whose "Beenden" saves the
# settings and ends the program with status 0; so does velloquin.exe without
# a command word. A second start opens the running one's window and ends;
# the end of the session saves and ends it with status 0.
#   window_wine_test.sh <velloquin.exe> <wine prefix>
# Every wait polls for the state it needs, with generous bounds (Wine, Xvfb
# and the program share a loaded machine), and no step can hang the test.
set -uo pipefail
exe=$1
prefix=$2
patience=120 # seconds for any one state to come about

for tool in Xvfb openbox xdotool import convert xprop wine wineserver winepath python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is missing (scripts/setup installs it)"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-wine-window.XXXXXX")
pids=()
# Ends a process this test started: TERM, a short wait, then KILL.
stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
vq=
cleanup() {
  # The program first, then Wine's own processes of this display, which end
  # with the server (ended if they do not), then the display.
  [ -z "$vq" ] || stop "$vq"
  timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  # The last screenshot stays for a look, in the folder the test ran in.
  [ -f "$work/shot.png" ] && cp "$work/shot.png" window_wine_failed.png
  echo "--- velloquin.exe's output:"
  cat "$work/vq.log" 2>/dev/null
  exit 1
}
# Polls the command until it succeeds, for at most $patience seconds.
eventually() {
  local end=$((SECONDS + patience))
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
# A Wine server started by another test without a display would serve this
# one too, and its desktop would have none: start from no server.
timeout 60 wineserver -w

# The display: Xvfb picks a free number and writes it to descriptor 3
# once it takes connections; then openbox manages it. On a loaded machine
# openbox has now and then found no display there: such an attempt ends at
# once (openbox has ended), and a new display is tried, three at most.
managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# The whole line: the number and its line feed.
displayWritten() { [ "$(wc -l <"$work/display")" -ge 1 ]; }
# The display is managed, or openbox has ended.
settled() {
  managed && return 0
  kill -0 "$wm" 2>/dev/null || return 0
  return 1
}
for attempt in 1 2 3; do
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1200x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  pids+=($xvfb)
  eventually displayWritten ||
    fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(head -n1 "$work/display")
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm=$!
  pids+=($wm)
  eventually settled || fail "openbox did not start: $(cat "$work/openbox.log")"
  managed && break
  echo "openbox found no display $DISPLAY (attempt $attempt): $(cat "$work/openbox.log")"
  stop "$xvfb"
  [ "$attempt" -lt 3 ] || fail "openbox did not start: $(cat "$work/openbox.log")"
done

# Wine sets APPDATA itself, to the prefix's user folder: the settings go
# there, and the test's prefix holds no settings file before the run.
appdata=$(timeout 120 wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
settings=$(timeout 60 winepath -u "$appdata" 2>/dev/null)/velloquin/settings.json
[ "${settings:0:1}" = / ] || fail "no application data folder in the Wine prefix ($appdata)"
rm -f "$settings"

running() { kill -0 "$vq" 2>/dev/null; }
window() { xdotool search --onlyvisible --name '^Velloquin$' 2>/dev/null | head -n1; }
found() {
  running || fail "velloquin.exe ended before its window showed"
  [ -n "$(window)" ]
}
# Starts velloquin.exe with the arguments and waits for its window ($id).
startWindow() {
  wine "$exe" "$@" >"$work/vq.log" 2>&1 &
  vq=$!
  eventually found || fail "no window titled Velloquin (velloquin.exe $*)"
  id=$(window)
}

# The fraction of the screenshot's pixels in the colour (within 1%).
share() {
  convert "$work/shot.png" -alpha off -fuzz 1% -fill white -opaque "$1" -fill black +opaque white \
    -format '%[fx:mean]' info: 2>/dev/null
}
# The background shows around and between the cards, and the accent colour
# (card titles, the primary button, the check box), once a frame is drawn.
drawn() {
  timeout 30 import -window "$id" "$work/shot.png" 2>/dev/null || return 1
  local bg accent
  bg=$(share '#14161B') && accent=$(share '#E0A94A') || return 1
  awk -v bg="$bg" -v accent="$accent" 'BEGIN { exit !(bg > 0.05 && accent > 0.001) }'
}
palette() {
  eventually drawn ||
    fail "the window does not show the palette (background $(share '#14161B'), accent $(share '#E0A94A') of the pixels)"
}

# Closing the window (the window manager's Alt+F4, asked again should a
# request get lost) leaves the program running in its tray: Wine shows the
# notification area as a window of its own, "Wine System Tray". "Beenden" in
# the icon's menu saves the settings and ends the program with status 0.
hidden() {
  running || fail "velloquin.exe ended when its window was closed, though it has a tray"
  [ -z "$(window)" ] && return 0
  timeout 30 xdotool windowactivate --sync "$id" key --clearmodifiers alt+F4 2>/dev/null
  sleep 1
  [ -z "$(window)" ]
}
trayWindow() { xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n1; }
# The icon is the tray window's first; its menu opens at the pointer, with
# "Beenden" its last item, 79 pixels further down.
quitFromTray() {
  running || return 0
  local tray
  tray=$(trayWindow)
  [ -n "$tray" ] || return 1
  timeout 30 xdotool mousemove --window "$tray" 10 10 click 3 2>/dev/null
  sleep 1
  timeout 30 xdotool mousemove_relative 40 79 click 1 2>/dev/null
  sleep 1
  ! running
}
closeWindow() {
  eventually hidden || fail "the window of velloquin.exe does not close"
  eventually quitFromTray || fail "velloquin.exe still runs after Beenden in its tray menu"
  wait "$vq"
  local status=$?
  vq=
  ((status == 0)) || fail "velloquin.exe ended with status $status"
  [ -s "$settings" ] || fail "no settings written to $settings"
}

relayIs() {
  [ -s "$settings" ] &&
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])).get("relay") != sys.argv[2])' \
      "$settings" "$1" 2>/dev/null
}

# Without a command word, as a double-click starts it.
startWindow
palette
closeWindow
rm -f "$settings"

# With "gui": typing a relay and applying it, where the mouse and the keys
# reach ImGui in order through the Win32 backend, Ctrl+A included. The
# places are those of the relay editor and the button "Übernehmen" in the
# window's layout at scale 1 (900 x 840 dp).
startWindow gui
palette
timeout 30 xdotool windowactivate --sync "$id" mousemove --window "$id" 180 127 click 1 2>/dev/null
timeout 30 xdotool key ctrl+a type --delay 20 '127.0.0.1:7000'
timeout 30 xdotool mousemove --window "$id" 814 126 click 1
eventually relayIs 127.0.0.1:7000 || fail "the relay typed and applied is not in the settings: $(cat "$settings" 2>/dev/null)"

# A second start while it runs (a second double-click) opens the running
# one's window from the tray and ends with status 0: one window, one engine.
eventually hidden || fail "the window of velloquin.exe does not close"
timeout "$patience" wine "$exe" gui >"$work/second.log" 2>&1
status=$?
((status == 0)) || fail "a second velloquin.exe ended with status $status: $(cat "$work/second.log")"
eventually found || fail "a second start did not open the running one's window"
id=$(window)
windows=$(xdotool search --onlyvisible --name '^Velloquin$' 2>/dev/null | wc -l)
((windows == 1)) || fail "$windows windows titled Velloquin after a second start"

rm -f "$settings"
closeWindow
relayIs 127.0.0.1:7000 || fail "the settings file is not what the window had: $(cat "$settings")"
# VQ_WINDOW_SHOT=file.png keeps the screenshot for a look.
[ -z "${VQ_WINDOW_SHOT:-}" ] || cp "$work/shot.png" "$VQ_WINDOW_SHOT"

# Logging off or shutting down reaches the program as WM_QUERYENDSESSION
# and WM_ENDSESSION (wineboot sends them as Windows does): it saves the
# settings and ends with status 0, as after SIGTERM on Linux. Last, since
# the session's other programs end too.
rm -f "$settings"
startWindow gui
palette
timeout "$patience" wineboot --end-session >"$work/wineboot.log" 2>&1
ended() { ! running; }
eventually ended || fail "velloquin.exe still runs after the end of the session"
wait "$vq"
status=$?
vq=
((status == 0)) || fail "velloquin.exe ended with status $status at the end of the session"
[ -s "$settings" ] || fail "no settings written at the end of the session"
echo "PASS"
