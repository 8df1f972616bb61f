#!/usr/bin/env bash
# What the window costs the receiver, for both windows: the Qt window on Linux and the Win32 window
# under Wine. Each burst runs a fresh desktop_bench, which opens the window with its receiver on a
# free port; taldrum_loadgen then sends N datagrams of 100 bytes from one sender within one second,
# and desktop_bench reports what was stored and what its visible tab shows. Loopback only.
#
#   bench/desktop-bench.sh [--build DIR] [--build-win DIR] [--bursts "20000 50000"]
#                          [--repeat 3] [--no-linux] [--no-windows]
#
# Under Wine each burst also goes to the receiver with the window idle (--no-window) and to the
# plainest receive loop (recv_loop.exe), since Wine itself bounds how fast any program receives;
# each is repeated, as the figures move with the machine's load. Then the memory that 100,000
# lines take in a tab, with the default bound and with none. Builds desktop_bench and
# taldrum_loadgen in DIR (default build/), desktop_bench.exe and recv_loop.exe in the Windows
# build folder (default build-win/, whose Wine prefix it uses). Starts an X server.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$here/build
build_win=$here/build-win
bursts="20000 50000"
repeat=3
linux=1
windows=1
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --build-win) build_win=$2; shift 2 ;;
    --bursts) bursts=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --no-linux) linux=0; shift ;;
    --no-windows) windows=0; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "desktop-bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

cmake --build "$build" --target desktop_bench taldrum_loadgen -j2 >/dev/null
if [ $windows = 1 ]; then
  cmake --build "$build_win" --target desktop_bench recv_loop -j2 >/dev/null
fi

export WINEPREFIX="$build_win/wine-prefix"
. "$here/scripts/wine-env.sh"
xvfb_pid=
cleanup() {
  if [ $windows = 1 ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
start_xvfb 80
if [ $windows = 1 ]; then
  ensure_wine_prefix
  wineserver -p30
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
fi

out=$(mktemp)
trap 'rm -f "$out"; cleanup' EXIT

# The kernel's count of UDP datagrams dropped because a socket's buffer was full.
rcvbuf_errors() { awk '/^Udp: [0-9]/ { print $6 }' /proc/net/snmp; }

# burst NAME COMMAND...: one burst of $count datagrams against a fresh receiver.
burst() {
  local name=$1
  shift
  : >"$out"
  "$@" >"$out" 2>/dev/null &
  local pid=$! port= tries=0
  until port=$(sed -n 's/^ready //p' "$out" | tr -d '\r') && [ -n "$port" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "$name: the window did not start" >&2; kill $pid; return 1; }
    sleep 0.1
  done
  local before
  before=$(rcvbuf_errors)
  "$build/bench/taldrum_loadgen" --port "$port" --rate "$count" --count "$count" --senders 1 \
    --min-size 100 --max-size 100 >/dev/null
  wait $pid || true
  printf '%s: %s; the kernel dropped %d (socket buffer full, any socket)\n' "$name" \
    "$(grep '^burst' "$out" | tr -d '\r')" $(($(rcvbuf_errors) - before))
}

for count in $bursts; do
  for run in $(seq "$repeat"); do
    if [ $linux = 1 ]; then
      burst "Qt window (Linux)" "$build/desktop/desktop_bench" burst "$count"
    fi
    if [ $windows = 1 ]; then
      burst "Wine, plain recv() loop" wine "$build_win/desktop/recv_loop.exe" "$count"
      burst "Wine, receiver, window idle" wine "$build_win/desktop/desktop_bench.exe" burst "$count" \
        --no-window
      burst "Win32 window (Wine)" wine "$build_win/desktop/desktop_bench.exe" burst "$count"
    fi
  done
done
# Memory with the default bound and with none (tab_lines=0), each in a fresh process.
for bound in "" 0; do
  if [ $linux = 1 ]; then
    printf 'Qt window (Linux): %s\n' \
      "$("$build/desktop/desktop_bench" memory $bound 2>/dev/null | tr '\n' ';')"
  fi
  if [ $windows = 1 ]; then
    printf 'Win32 window (Wine): %s\n' \
      "$(wine "$build_win/desktop/desktop_bench.exe" memory $bound 2>/dev/null | tr -d '\r' |
        tr '\n' ';')"
  fi
done
