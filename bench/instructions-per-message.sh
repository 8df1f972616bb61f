#!/usr/bin/env bash
# Instructions per stored message of Taldrum's service, as valgrind's callgrind counts them: a
# figure that does not depend on how loaded the machine is, beside run-throughput.sh's CPU time.
#
#   bench/instructions-per-message.sh [--taldrum PATH] [--build DIR] [--count N] [--runs N]
#
# The service runs under callgrind with the benchmark's settings (one file per sender and day).
# It is stopped (SIGSTOP) while taldrum_loadgen sends COUNT messages from 4 senders into its
# socket's buffer, then continued, so that it takes them in full batches however busy the machine
# is; a run without messages gives the cost of starting and stopping, which is subtracted. Every
# run must store every message (taldrum_losscount). Prints the median of RUNS runs.
# Needs valgrind, and a socket buffer that holds COUNT messages: run as root (the service then
# obtains 8 MiB, about 10,000 messages) or raise net.core.rmem_max.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$ROOT/build-bench
TALDRUM=
COUNT=6000
RUNS=3
while [ $# -gt 0 ]; do
  case $1 in
    --taldrum) TALDRUM=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "instructions-per-message.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 2; }

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTALDRUM_TESTS=OFF \
  -DTALDRUM_DESKTOP=OFF >/dev/null
cmake --build "$BUILD" -j2 --target taldrum_service taldrum_loadgen taldrum_losscount >/dev/null
[ -n "$TALDRUM" ] || TALDRUM=$BUILD/service/taldrum_service
TALDRUM=$(realpath "$TALDRUM")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/taldrum-instructions.XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

port_in_use() { [ -n "$(ss -Hunl "sport = :$1" 2>/dev/null)" ]; }

# run COUNT: one service under callgrind; prints the instructions it ran.
run() {
  local count=$1 dir port
  dir=$(mktemp -d "$WORK/run.XXXXXX")
  mkdir "$dir/out"
  cp "$TALDRUM" "$dir/taldrum_service"
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || break
  done
  printf '[taldrum]\r\nport=%s\r\nfile_name_format=%s\r\n' "$port" "'out'\\%\\yyyymmdd'.log'" \
    >"$dir/taldrum.ini"
  (cd "$dir" && exec valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" \
     ./taldrum_service >"$dir/stdout.log" 2>"$dir/valgrind.log") &
  PID=$!
  for _ in $(seq 600); do port_in_use "$port" && break; sleep 0.1; done
  port_in_use "$port" || { echo "the service did not start" >&2; cat "$dir/valgrind.log" >&2; exit 1; }
  if [ "$count" -gt 0 ]; then
    kill -STOP "$PID"
    "$BUILD/bench/taldrum_loadgen" --port "$port" --rate 0 --count "$count" --senders 4 >/dev/null
    kill -CONT "$PID"
    for _ in $(seq 1200); do
      [ "$(cat "$dir"/out/*/*.log 2>/dev/null | wc -l)" -ge "$count" ] && break
      sleep 0.1
    done
  fi
  kill -TERM "$PID"
  wait "$PID" || true
  PID=
  if [ "$count" -gt 0 ] &&
     ! "$BUILD/bench/taldrum_losscount" --count "$count" --sender-folders "$dir/out" >&2; then
    echo "not every message was stored: the socket's buffer is too small for --count $count" >&2
    exit 1
  fi
  grep -h '^summary:' "$dir"/callgrind.out* | awk '{ s += $2 } END { printf "%.0f\n", s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

idle=$(for _ in $(seq "$RUNS"); do run 0; done | median)
loaded=$(for _ in $(seq "$RUNS"); do run "$COUNT"; done | median)
awk -v l="$loaded" -v i="$idle" -v n="$COUNT" -v t="$TALDRUM" 'BEGIN {
  printf "%s: %.0f instructions per message (%d messages; %.0f with them, %.0f without)\n",
         t, (l - i) / n, n, l, i }'
