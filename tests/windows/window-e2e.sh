#!/usr/bin/env bash
# TezoraK2Demo.exe under Wine as a user meets it: on an X display of its own
# (Xvfb) with a window manager (openbox), driven by xdotool's mouse and keys,
# reading the Linux tezora-sim. A reading sends the eight requests and hides
# the progress window; closing the window rewrites the INI beside the program
# and ends it. The screenshot of the filled window lands in SHOT_DIR, and with
# TEZORA_UPDATE_SCREENSHOTS=1 in DOCS_DIR too.
# window-e2e.sh DEMO_EXE LINUX_SIM SHOT_DIR DOCS_DIR, with WINEPREFIX set to a
# prefix that `wineboot` has made. Prints "ok" when it passes.

DEMO_EXE=$1
TEZORA_SIM=$2
SHOT_DIR=$3
DOCS_DIR=$4
source "$(dirname "$0")/../poll/poll-test-lib.sh"

[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
[ -x "$TEZORA_SIM" ] || fail "$TEZORA_SIM is missing: build the default preset first"
for tool in wine wineserver Xvfb openbox xdotool xwininfo xprop import convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done
[ -f /usr/share/wine/fonts/tahoma.ttf ] || fail "Debian's fonts-wine is not installed"
export WINEDEBUG=-all LC_ALL=C

# lines_at_least N PATTERN FILE: FILE has N lines that match.
lines_at_least() {
  local count
  count="$(grep -cs -- "$2" "$3")" || true
  [ "${count:-0}" -ge "$1" ]
}

# A prefix of its own: the wineserver of a prefix and its desktop process keep
# the display of the first program that needed one, and the other cases run
# theirs with none. Wine's own fonts in it stand for those of Windows (Tahoma,
# MS Sans Serif): Qt finds only what lies in the Fonts folder.
cp -a "$WINEPREFIX" "$work/prefix"
export WINEPREFIX="$work/prefix"
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# The wineserver goes before the display and the work dir.
trap 'timeout 30 wineserver -k 2>/dev/null; timeout 30 wineserver -w 2>/dev/null; cleanup' EXIT

# The display: the server picks a free number and writes it on descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_for 300 test -s "$work/display" || fail "Xvfb gave no display"
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
unset WAYLAND_DISPLAY XAUTHORITY
# A desktop's window manager answers Wine's requests to map and withdraw its
# windows at once; without one Wine waits 2 s for each (docs/windows.md).
openbox --sm-disable >"$work/openbox.log" 2>&1 &
started+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 300 wm_ready || fail "openbox did not start"

"$TEZORA_SIM" --port 0 --no-drift --log "$work/requests.txt" >"$work/sim.port" 2>"$work/sim.log" &
started+=($!)
wait_for 100 test -s "$work/sim.port" || fail "tezora-sim printed no port"
sim_port="$(head -n 1 "$work/sim.port")"

# A folder of its own, holding the settings of an earlier session as Windows
# writes them; the program keeps them beside itself.
mkdir "$work/program"
cp "$DEMO_EXE" "$work/program/TezoraK2Demo.exe"
printf '[Last]\r\nAddr=127.0.0.1\r\nPort=4001\r\n' >"$work/program/TezoraK2Demo.ini"
wine "$work/program/TezoraK2Demo.exe" >"$work/app.out" 2>"$work/app.log" &
app_pid=$!
started+=("$app_pid")
window="$(timeout 120 xdotool search --sync --onlyvisible --name '^TezoraK2 Demo$' | head -n 1)" ||
  true
[ -n "$window" ] || fail "no main window within 120 s"
xdotool windowactivate --sync "$window"

# The boxes at the window's coordinates of their centres; each click lands
# before the keys that follow, which reach the window in order.
type_into() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
  xdotool key --clearmodifiers ctrl+a
  xdotool type --clearmodifiers "$3"
}
type_into 92 42 127.0.0.1
type_into 204 42 "$sim_port"
xdotool mousemove --window "$window" 252 43 click 1
# Off the button again, so that the screenshot shows it at rest.
xdotool mousemove --window "$window" 140 440

printf '%s\n' '#R??U*07' '#R??I*1B' '#R??F*14' '#R??N,06*36' '#R??N,07*37' '#R??N,08*38' \
  '#R??N,09*39' '#R??N,0A*41' >"$work/expected.txt"
wait_for 600 lines_at_least 8 '#R' "$work/requests.txt" ||
  fail "the reading did not reach the meter: $(cat "$work/requests.txt" 2>/dev/null)"
sed 's/^[^ ]* //' "$work/requests.txt" | diff "$work/expected.txt" - >&2 ||
  fail "the requests of a reading differ"

# The progress window was shown (Qt makes its X window then) and is hidden
# once the reading has ended.
progress="$(xdotool search --name '^ TezoraK2 Demo$' | head -n 1)" || true
[ -n "$progress" ] || fail "the reading showed no progress window"
progress_hidden() { xwininfo -id "$progress" | grep -q 'Map State: IsUnMapped'; }
wait_for 300 progress_hidden || fail "the progress window still shows 30 s after the reading"
mkdir -p "$SHOT_DIR"
shot="$SHOT_DIR/window-wine.png"
import -window "$window" "$shot"
progress_hidden || fail "the progress window came back"
# Text drawn with anti-aliasing has many shades; a window left unpainted or
# drawn without fonts has a handful.
colours="$(convert "$shot" -format '%k' info:)"
[ "$colours" -ge 50 ] || fail "the screenshot has only $colours colours: $shot"

# Closed as a desktop closes it: the window manager's Alt+F4.
xdotool windowactivate --sync "$window"
closed_at="$(date +%s%N)"
xdotool key --clearmodifiers alt+F4
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_for 600 app_gone || fail "the program did not end within 60 s of the close"
echo "the close took $((($(date +%s%N) - closed_at) / 1000000)) ms"
status=0
wait "$app_pid" || status=$?
[ "$status" = 0 ] || fail "the program ended with status $status: $(cat "$work/app.log")"
printf '[Last]\nAddr=127.0.0.1\nPort=%s\n' "$sim_port" >"$work/expected.ini"
tr -d '\r' <"$work/program/TezoraK2Demo.ini" | diff "$work/expected.ini" - >&2 ||
  fail "TezoraK2Demo.ini does not hold the typed address and port"

if [ "${TEZORA_UPDATE_SCREENSHOTS:-}" = 1 ]; then
  mkdir -p "$DOCS_DIR"
  cp "$shot" "$DOCS_DIR/window-wine.png"
fi
echo ok
