#!/usr/bin/env bash
# Where the window keeps its settings, shown by test_forms copied under the
# program's name (TezoraK2Demo, TezoraK2Demo.exe), so that it picks its file
# as the program does: beside itself when its folder takes new files (a
# portable copy), else in the user's configuration folder (an installed copy).
# settings-location.sh SYSTEM TEST_FORMS, SYSTEM being linux (the user's
# folder under a temporary XDG_CONFIG_HOME) or wine (WINEPREFIX set to a
# prefix that wineboot has made, AppData\Local of its user). Prints "ok" when
# it passes; ends with status 77 when this machine cannot make a folder
# refuse new files to the program.

system=$1
TEST_FORMS=$2
source "$(dirname "$0")/../poll/poll-test-lib.sh"
trap 'chmod -R u+w "$work" 2>/dev/null; cleanup' EXIT

# Root passes a folder's permission bits, a user does not: as root the
# program runs without the capabilities that let it. Under Wine the files
# are created by the prefix's wineserver, which inherits that from the first
# Wine program of the prefix: every one of this prefix runs so.
as_user=()
[ "$(id -u)" != 0 ] || as_user=(setpriv "--bounding-set=-dac_override,-dac_read_search")

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

case "$system" in
linux)
  program_name=TezoraK2Demo
  export XDG_CONFIG_HOME="$work/config"
  user_ini="$XDG_CONFIG_HOME/TezoraK2Demo/TezoraK2Demo.ini"
  # run PROGRAM TEST_FUNCTION: its QtTest log in $work/test.log.
  run() { timeout 60 "${as_user[@]}" "$1" "$2" -o "$work/test.log,txt"; }
  # make_file PATH: creates PATH as the program would.
  make_file() { "${as_user[@]}" touch "$1" 2>/dev/null; }
  ;;
wine)
  [ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
  program_name=TezoraK2Demo.exe
  unset DISPLAY WAYLAND_DISPLAY
  export WINEDEBUG=-all
  user_ini="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/TezoraK2Demo/TezoraK2Demo.ini"
  # Wine hands its programs no QT_* variable: the platform is an argument.
  run() {
    timeout 120 "${as_user[@]}" wine "$1" -platform minimal:enable_fonts "$2" \
      -o "$(windows_path "$work/test.log"),txt"
  }
  make_file() {
    "${as_user[@]}" wine cmd /c "echo x> $(windows_path "$1")" >/dev/null 2>&1
    [ -e "$1" ]
  }
  rm -f "$user_ini"
  ;;
*)
  fail "unknown system $system"
  ;;
esac

# settings_at FOLDER PORT: the copy of the program in FOLDER types PORT and
# closes its window.
settings_at() {
  local status=0
  TEZORA_FORMS_PROGRAM_PORT=$2 run "$1/$program_name" programSettings >"$work/out.log" 2>&1 ||
    status=$?
  [ "$status" = 0 ] || fail "$1/$program_name: status $status: $(cat "$work/test.log")"
  grep -q '^PASS   : TTestForms::programSettings()' "$work/test.log" ||
    fail "$1/$program_name: $(cat "$work/test.log")"
}

# A folder that takes new files: the settings beside the program.
mkdir "$work/portable"
cp "$TEST_FORMS" "$work/portable/$program_name"
settings_at "$work/portable" 4002
grep -qx 'Port=4002' <(tr -d '\r' <"$work/portable/TezoraK2Demo.ini") ||
  fail "no port in $work/portable/TezoraK2Demo.ini: $(cat "$work/test.log")"
[ ! -e "$user_ini" ] || fail "$user_ini written for a portable copy"

# A folder that takes no new files: the user's folder.
mkdir "$work/installed" "$work/probe"
chmod 555 "$work/probe"
if make_file "$work/probe/file"; then
  echo "SKIP: a folder without write permission still takes new files here" \
    "(root without the capability to give up CAP_DAC_OVERRIDE?)"
  exit 77
fi
cp "$TEST_FORMS" "$work/installed/$program_name"
chmod 555 "$work/installed"
settings_at "$work/installed" 4003
[ ! -e "$work/installed/TezoraK2Demo.ini" ] || fail "written beside an installed copy"
grep -qx 'Port=4003' <(tr -d '\r' <"$user_ini" 2>/dev/null) ||
  fail "no port in $user_ini: $(cat "$work/test.log")"

# The suite's own cases of a folder that takes no new files, which need the
# same conditions.
if [ "$system" = wine ]; then
  run "$TEST_FORMS" settingsLocation >"$work/out.log" 2>&1 ||
    fail "settingsLocation: $(cat "$work/test.log")"
  [ "$(grep -c '^PASS   : TTestForms::settingsLocation(' "$work/test.log")" = 3 ] ||
    fail "settingsLocation: $(cat "$work/test.log")"
  rm -f "$user_ini"
fi
echo ok
