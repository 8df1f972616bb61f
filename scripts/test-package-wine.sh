#!/bin/sh
# Installs the Windows installer as an administrator would, unattended, under Wine's service
# control manager in a Wine prefix of its own: a silent install into a folder outside Program
# Files, the files and the folder's rights, the service registered and running, a datagram stored
# by the installed service, an install over it that keeps the settings, and the silent uninstall:
# the service and the programs gone, the settings, the logs and the message files still there.
#
#   scripts/test-package-wine.sh [installer]   (default: build-pkg-win/taldrum-<version>-win64.exe)
#
# Needs what scripts/test-service-wine.sh needs; builds taldrum_test_helper.exe in build-win/.
# Not covered here: the rights the installer gives its folder (Wine keeps a file's rights as
# Unix modes) and the window's elevation prompt (Wine has none).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
installer=${1:-$(ls "$here"/build-pkg-win/taldrum-*-win64.exe 2>/dev/null | tail -n 1)}
[ -f "$installer" ] || { echo "No installer: run scripts/package.sh first" >&2; exit 1; }
case $installer in /*) ;; *) installer="$PWD/$installer" ;; esac
build=$(dirname "$installer")

export WINEPREFIX="$build/wine-prefix-package"
. "$here/scripts/wine-env.sh"
# No Linux menu entries for the Start menu's shortcuts.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"

# The helper comes from the test build, configured as the other Windows scripts configure it.
configure_windows_build "$here" "$here/build-win"
cmake --build "$here/build-win" --target taldrum_test_helper -j2 >/dev/null
helper="$here/build-win/service/taldrum_test_helper.exe"

# A folder outside Program Files, with a blank in its name: the installer must give it the rights
# of Program Files, and the service's registration must quote its path.
folder='C:\Taldrum Test'
dir="$WINEPREFIX/drive_c/Taldrum Test"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Taldrum"

xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    remove_taldrum_service
    wineserver -k 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
start_xvfb 110
ensure_wine_prefix
wineserver -p60
remove_taldrum_service
rm -rf "$dir" "$menu"

. "$here/scripts/checks.sh"
state() { wine "$helper" state | tr -d '\r'; }
state_is() { [ "$(state)" = "$1" ]; }
gone() { [ ! -e "$1" ]; }
listening() { grep -q "Syslog port = UDP $1, active" "$dir/audit.log" 2>/dev/null; }
stored() { grep -qF "$1" "$dir/127.0.0.1/$(date +%Y%m%d).log" 2>/dev/null; }
# The installer as an administrator types it: /D= takes the rest of the line, blanks included,
# and no quotes, so cmd passes the line on as it stands.
install() {
  code=0
  wine cmd /c "Z:$(echo "$installer" | tr / '\\') /S /D=$folder" || code=$?
}

echo "== silent install into $folder"
install
# Also says that the folder's rights were set: the installer ends with 2 when a step of its own
# fails. (Wine keeps a file's rights as Unix modes, so the rights themselves cannot be read back.)
check "installer exit code" "$code" 0
for f in taldrum_service.exe taldrum_application.exe Uninstall.exe; do
  [ -f "$dir/$f" ] || fail "$f is not installed"
done
for f in english.ini german.ini french.ini; do
  cmp -s "$dir/lang/$f" "$build/desktop/lang/$f" || fail "lang/$f is not the Windows-1252 file"
done
check "default settings" "$(cmp "$dir/taldrum.ini" "$here/packaging/taldrum.ini" && echo same)" same
[ -f "$menu/Taldrum Application.lnk" ] || fail "no Start menu entry for the window"
grep -q 'level="highestAvailable"' "$dir/taldrum_application.exe" ||
  fail "the window's manifest does not ask for the highest rights available"
check "registration" "$(wine "$helper" config | tr -d '\r')" \
  "type=16 start=2 error=1 path=\"$folder\\taldrum_service.exe\" group= deps= account=LocalSystem display=Taldrum Service"
wait_for 30 state_is 4 || fail "service not running after the install: state $(state)"

echo "== the installed service stores a datagram"
port=$((20000 + $$ % 30000))
while [ -n "$(ss -Hlun "sport = :$port")" ]; do port=$((port + 1)); done
wine "$helper" control 1 >/dev/null
wait_for 30 state_is 1 || fail "service not stopped: state $(state)"
sed -i "s/^port=.*/port=$port/" "$dir/taldrum.ini"
wine sc start Taldrum >/dev/null
wait_for 30 state_is 4 || fail "service not running again: state $(state)"
wait_for 30 listening "$port" || fail "the service did not listen on $port"
wine "$helper" send "$port" "stored by the installed service" >/dev/null
wait_for 10 stored "stored by the installed service" || fail "the datagram was not stored"

echo "== an install over the install keeps the settings"
install
check "installer exit code" "$code" 0
check "settings kept" "$(grep '^port=' "$dir/taldrum.ini" | tr -d '\r')" "port=$port"
wait_for 30 state_is 4 || fail "service not running after the second install: state $(state)"
wine "$helper" send "$port" "stored after the second install" >/dev/null
wait_for 10 stored "stored after the second install" || fail "the datagram was not stored"

echo "== silent uninstall"
# The uninstaller runs from a copy of itself and returns at once; the copy removes the original.
wine "$folder\\Uninstall.exe" /S
wait_for 60 gone "$dir/Uninstall.exe" || fail "the uninstaller did not finish"
check "service after the uninstall" "$(state)" "OpenService failed: 1060"
for f in taldrum_service.exe taldrum_application.exe lang "$menu"; do
  case $f in /*) path=$f ;; *) path="$dir/$f" ;; esac
  [ ! -e "$path" ] || fail "$f is still there after the uninstall"
done
check "what stayed" "$(cd "$dir" && find . -type f | sort | tr '\n' ' ')" \
  "./127.0.0.1/$(date +%Y%m%d).log ./audit.log ./taldrum.ini "
check "messages" "$(tr -d '\r' <"$dir/127.0.0.1/$(date +%Y%m%d).log")" "stored by the installed service
stored after the second install"

finish installer
