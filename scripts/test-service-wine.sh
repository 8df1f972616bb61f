#!/bin/sh
# Runs taldrum_service.exe as a real service of Wine's service control manager: install and
# uninstall with their message boxes and the restart on failure they set, start, pause, continue,
# interrogate and stop, the datagrams stored meanwhile, a start while another program holds the
# port, and runs that nobody started as a service. The boxes are read and closed by
# taldrum_test_helper.exe, so nothing waits on a person.
#
#   scripts/test-service-wine.sh [build folder]     (default: build-win)
#
# Needs: what scripts/test-windows.sh needs, plus Xvfb and iproute2 (ss).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build-win"}
case $build in /*) ;; *) build="$PWD/$build" ;; esac

# A prefix of its own: its service database and its desktop belong to this test.
export WINEPREFIX="$build/wine-prefix-service"
. "$here/scripts/wine-env.sh"

configure_windows_build "$here" "$build"
cmake --build "$build" --target taldrum_service taldrum_test_helper -j2

work=$(mktemp -d /tmp/taldrum-service-wine.XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    remove_taldrum_service
    wineserver -k 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb 90

ensure_wine_prefix
cp "$build/service/taldrum_service.exe" "$build/service/taldrum_test_helper.exe" "$work/"
# The event log of Wine writes its entries to a debug channel. The service control manager starts
# with the first program of a session and hands its standard error and its channels on to the
# services it starts, so the session starts here, anew, and a service's entries go to system.err.
wineserver -k 2>/dev/null || true
wineserver -p60
WINEDEBUG=-all,err+eventlog wine "$work/taldrum_test_helper.exe" state >/dev/null 2>"$work/system.err" ||
  true
remove_taldrum_service

port=$((20000 + $$ % 30000))
while [ -n "$(ss -Hlun "sport = :$port")" ]; do port=$((port + 1)); done

cat >"$work/taldrum.ini" <<EOF
[taldrum]
port=$port
file_name_format=%\\'m.log'
EOF
cd "$work"
service=taldrum_service.exe
helper=taldrum_test_helper.exe

. "$here/scripts/checks.sh"
# The audit log's texts without their time stamps.
audit() { sed 's/^.\{20\}//; s/\r$//' audit.log; }
last_audit() { audit | tail -n 1; }
stored() { grep -qF "$1" 127.0.0.1/m.log 2>/dev/null; }
state_is() { [ "$(wine $helper state | tr -d '\r')" = "$1" ]; }
# What sc query says of the state and the exit codes, on one line.
query() {
  wine sc query Taldrum | tr -d '\r' |
    sed -n 's/^ *\(STATE\|WIN32_EXIT_CODE\|SERVICE_EXIT_CODE\) *: *\([0-9]*\).*/\1=\2/p' | xargs
}
query_is() { [ "$(query)" = "$1" ]; }
# Wine sends from 127.0.0.1 whatever source address it is given, so every sender is that one.
send() { wine $helper send "$port" "$1" >/dev/null; }

# run_with_box <switches...>: runs the service program, reads the box it shows (or "no box"
# within 3 s) and closes it; sets $box and $code.
run_with_box() {
  wine $service "$@" >out.txt 2>err.txt &
  pid=$!
  box=$(wine $helper box 3000 | tr -d '\r') || true
  code=0
  wait $pid || code=$?
}

installed='Information|Service installed successfully'
uninstalled='Information|Service uninstalled successfully'
install_failed='Error|Service "Taldrum Service" failed to install with error: "System Error.  Code:'
uninstall_failed='Error|Service "Taldrum Service" failed to uninstall with error: "System Error.  Code:'

echo "== install"
WINEDEBUG=-all,err+eventlog run_with_box /install
check "install box" "$box" "$installed"
check "install exit code" "$code" 0
check "registration" "$(wine $helper config | tr -d '\r')" \
  "type=16 start=2 error=1 path=\"Z:$(echo "$work" | tr / '\\')\\taldrum_service.exe\" group= deps= account=LocalSystem display=Taldrum Service"
check "install run's receiver" "$(audit)" "Starting
File format = %\\'m.log'
Syslog port = UDP $port, active
File name change interval = 0 ms, inactive
Exiting"
# Wine refuses the flag that makes a failed start count as a failure (87): the install stands,
# restarting after a crash only, and says so in the event log.
recovery=$(wine $helper failure | tr -d '\r')
case $recovery in
  "reset=86400 actions=1/5000,1/5000,1/5000 on_stop=1") echo "ok: restart on failure" ;;
  "QueryServiceConfig2 actions failed: 124")
    echo "Skipped: the restart on failure: Wine accepts the actions but neither keeps nor reports"
    echo "  them (QueryServiceConfig2: 124), and its sc has no qfailure." ;;
  *) fail "restart on failure: $recovery" ;;
esac
case $recovery in
  *on_stop=1) ;;
  *) no_flag='Taldrum Service will be restarted after a crash only, not after a failed start:'
    grep -qF "ReportEventW L\"$no_flag System Error.  Code: 87.\\r\\nInvalid parameter\"" err.txt ||
      fail "no event-log entry for the restart after a failed start in: $(cat err.txt)" ;;
esac

echo "== install again, storing while the box is open"
wine $service -INSTALL >out.txt 2>err.txt &
pid=$!
box=$(wine $helper box 10000 keep | tr -d '\r') || true
case $box in
  "$install_failed 1073."\\r\\n*[!.]\") echo "ok: install again box: $box" ;;
  *) fail "install again box: $box" ;;
esac
send "sent while the box is open"
wait_for 10 stored "sent while the box is open" || fail "datagram while the box is open not stored"
wine $helper box 5000 >/dev/null || fail "box could not be closed"
code=0
wait $pid || code=$?
check "install again exit code" "$code" 1

run_with_box /install /silent
case $box in "$install_failed 1073."*) echo "ok: silent failure still shows its box" ;;
  *) fail "silent install again: $box" ;; esac
check "silent install again exit code" "$code" 1

echo "== service run"
wine sc start Taldrum >/dev/null
wait_for 20 state_is 4 || fail "service not running"
send "while running"
wait_for 10 stored "while running" || fail "datagram while running not stored"

# What the control call returns is whatever the service reported last; the states count.
wine $helper control 2 >/dev/null || fail "pause refused"
wait_for 10 state_is 7 || fail "service not paused"
send "while paused"
wait_for 10 stored "while paused" || fail "datagram while paused not stored"
check "interrogate while paused" "$(wine $helper control 4 | tr -d '\r')" 7
wine $helper control 3 >/dev/null || fail "continue refused"
wait_for 10 state_is 4 || fail "service not running after continue"
send "after continue"
wait_for 10 stored "after continue" || fail "datagram after continue not stored"
check "interrogate while running" "$(wine $helper control 4 | tr -d '\r')" 4

wine sc stop Taldrum >/dev/null
wait_for 20 state_is 1 || fail "service not stopped"
wait_for 10 sh -c "[ \"\$(sed 's/^.\{20\}//; s/\r$//' audit.log | tail -n 1)\" = Exiting ]" ||
  fail "service run did not end with Exiting: $(last_audit)"
check "datagrams" "$(tr -d '\r' <127.0.0.1/m.log)" "sent while the box is open
while running
while paused
after continue"
check "sc query after a stop" "$(query)" "STATE=1 WIN32_EXIT_CODE=0 SERVICE_EXIT_CODE=0"

echo "== a service run whose port another program holds"
wine $helper hold "$port" 60000 >hold.txt &
holder=$!
wait_for 10 grep -q held hold.txt || fail "the port could not be held: $(cat hold.txt)"
before=$(audit | wc -l)
wine sc start Taldrum >/dev/null || true
# The service's own exit code 1, the one the process ends with.
wait_for 20 query_is "STATE=1 WIN32_EXIT_CODE=1066 SERVICE_EXIT_CODE=1" ||
  fail "sc query after the failed start: $(query)"
wait_for 10 sh -c "[ \"\$(sed 's/^.\{20\}//; s/\r$//' audit.log | tail -n 1)\" = Exiting ]" ||
  fail "the failed run did not end with Exiting: $(last_audit)"
check "failed run's audit" "$(audit | tail -n +$((before + 1)))" "Starting
File format = %\\'m.log'
Exiting"
cannot_receive='Taldrum Service cannot receive: Could not bind socket. Address and port are already in use.'
grep -qF "ReportEventW L\"$cannot_receive\"" system.err ||
  fail "no event-log entry for the failed start in: $(cat system.err)"
{ kill $holder && wait $holder; } 2>/dev/null || true

echo "== the same service once the port is free"
wine sc start Taldrum >/dev/null
wait_for 20 state_is 4 || fail "service not running after the port was freed: $(query)"
send "after the port was freed"
wait_for 10 stored "after the port was freed" || fail "datagram after the port was freed not stored"
wine sc stop Taldrum >/dev/null
wait_for 20 query_is "STATE=1 WIN32_EXIT_CODE=0 SERVICE_EXIT_CODE=0" ||
  fail "sc query after the stop: $(query)"

echo "== uninstall"
run_with_box /uninstall
check "uninstall box" "$box" "$uninstalled"
check "uninstall exit code" "$code" 0
run_with_box -Uninstall
case $box in "$uninstall_failed 1060."\\r\\n*[!.]\") echo "ok: uninstall again box: $box" ;;
  *) fail "uninstall again box: $box" ;; esac
check "uninstall again exit code" "$code" 1

echo "== silent runs and both switches"
run_with_box /install -SILENT
check "silent install box" "$box" "no box"
check "silent install exit code" "$code" 0
run_with_box -silent /UNINSTALL
check "silent uninstall box" "$box" "no box"
check "silent uninstall exit code" "$code" 0
run_with_box /uninstall /install
check "both switches install" "$box" "$installed"
run_with_box /uninstall
check "uninstall after both" "$box" "$uninstalled"

echo "== stray runs"
for args in "" install --install /install:x /silent; do
  before=$(audit | wc -l)
  # The event log of Wine writes its entries to the debug channel.
  WINEDEBUG=-all,err+eventlog,fixme+advapi run_with_box $args
  check "stray run '$args' box" "$box" "no box"
  check "stray run '$args' exit code" "$code" 0
  check "stray run '$args' audit" "$(audit | tail -n +$((before + 1)))" "Starting
File format = %\\'m.log'
Syslog port = UDP $port, active
File name change interval = 0 ms, inactive
Exiting"
  grep -qF 'RegisterEventSourceA ((null),"taldrum_service.exe")' err.txt ||
    fail "stray run '$args': no event source taldrum_service.exe in: $(cat err.txt)"
  grep -qi 'err:eventlog:ReportEventW L".*service controller' err.txt ||
    fail "stray run '$args': no event-log error in: $(cat err.txt)"
done

echo "Skipped: an install run without administrative rights (the \"Application Error\" box):"
echo "  every Wine user may open the service control manager with full access."

finish service
