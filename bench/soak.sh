#!/usr/bin/env bash
# Soak and stop-under-burst checks of Taldrum's service on loopback (not part of CI).
#
# Soak: COUNT numbered messages (default 1,000,000) from 4 senders at a paced RATE (default
# 20,000/s); every sequence number must be stored exactly once and, per sender, in order. The
# receiver's resident memory and open descriptors are read at the start and at the end, and the
# kernel's UDP counters (/proc/net/snmp: InDatagrams, NoPorts, InErrors, RcvbufErrors) before and
# after.
#
# Stop under burst: ROUNDS times (default 5), a fresh receiver gets BURST_COUNT messages at
# BURST_RATE (default 300,000 at 100,000/s) and a SIGTERM a second into the burst. The kernel
# counts a datagram in InDatagrams when a program reads it; one still queued when the socket
# closes is counted nowhere. So what it accepted for the socket is worked out from the sender's
# side: OutDatagrams minus NoPorts (sent after the close) minus InErrors (the queue was full).
# All of it should be in the files; the difference is what the stop lost.
#
# Exits 0 when the soak stored everything in order and no stop lost anything. As root the whole
# run happens in a network namespace of its own, so the counters are this run's alone; otherwise
# they include the machine's other UDP traffic. Nothing is sent anywhere but 127.0.0.0/8.
#
#   bench/soak.sh [--count N] [--rate R] [--rounds N] [--burst-count N] [--burst-rate R]
#                 [--build DIR] [--keep]
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$ROOT/build-bench
COUNT=1000000
RATE=20000
ROUNDS=5
BURST_COUNT=300000
BURST_RATE=100000
KEEP=0
SENDERS=4
IN_NAMESPACE=0
ARGS=("$@")

while [ $# -gt 0 ]; do
  case $1 in
    --count) COUNT=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --burst-count) BURST_COUNT=$2; shift 2 ;;
    --burst-rate) BURST_RATE=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --in-namespace) IN_NAMESPACE=1; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(uname -s)" = Linux ] || { echo "soak.sh: Linux only" >&2; exit 2; }
log() { printf '%s\n' "$*" >&2; }

if [ "$IN_NAMESPACE" = 0 ]; then
  log "== building into $BUILD"
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTALDRUM_TESTS=OFF \
    -DTALDRUM_DESKTOP=OFF >"$BUILD/soak-build.log" 2>&1 || { cat "$BUILD/soak-build.log" >&2; exit 1; }
  cmake --build "$BUILD" -j2 --target taldrum_service taldrum_loadgen taldrum_losscount \
    >>"$BUILD/soak-build.log" 2>&1 || { cat "$BUILD/soak-build.log" >&2; exit 1; }
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    exec unshare --net -- "$0" "${ARGS[@]}" --build "$BUILD" --in-namespace
  fi
  log "not root: the UDP counters below include the machine's other traffic"
else
  ip link set lo up
fi

LOADGEN=$BUILD/bench/taldrum_loadgen
LOSSCOUNT=$BUILD/bench/taldrum_losscount
SERVICE=$BUILD/service/taldrum_service
. "$HERE/bench-env.sh"
PORT=$(free_port)
port_in_use "$PORT" && { log "port $PORT is in use"; exit 1; }

# One field of the Udp line of /proc/net/snmp, by its name in the header line.
udp_counter() {
  awk -v name="$1" '$1 == "Udp:" { if (!header) { for (i = 2; i <= NF; i++) col[$i] = i; header = 1 }
                     else print $(col[name]) }' /proc/net/snmp
}
snapshot() {  # snapshot PREFIX: sets PREFIX_<counter> for the counters this script reads
  local counter
  for counter in InDatagrams NoPorts InErrors RcvbufErrors OutDatagrams; do
    printf -v "$1_$counter" '%s' "$(udp_counter "$counter")"
  done
}
resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
queued() { ss -Hunlm "sport = :$PORT" 2>/dev/null | sed -n 's/.*skmem:(r\([0-9]*\),.*/\1/p' | head -n1; }

# start_receiver DIR: a fresh receiver in DIR, its messages below DIR/out/<sender>/<day>.log.
start_receiver() {
  local dir=$1
  mkdir -p "$dir/out"
  cp "$SERVICE" "$dir/taldrum_service"
  printf '[taldrum]\r\nport=%s\r\nfile_name_format=%s\r\n' "$PORT" "'out'\\%\\yyyymmdd'.log'" \
    >"$dir/taldrum.ini"
  (cd "$dir" && exec ./taldrum_service >"$dir/stdout.log" 2>&1) &
  PID=$!
  for _ in $(seq 100); do
    port_in_use "$PORT" && return 0
    sleep 0.05
  done
  log "the receiver did not start:"; cat "$dir"/*.log >&2
  exit 1
}

# Waits until the receiver has taken everything from its socket and its files stop growing.
wait_drained() {
  local dir=$1 last=-1 size stable=0
  for _ in $(seq 600); do
    sleep 0.1
    size=$(du -sb "$dir/out" | awk '{ print $1 }')
    if [ "$(queued)" = 0 ] && [ "$size" = "$last" ]; then
      stable=$((stable + 1)); [ "$stable" -ge 3 ] && return 0
    else
      stable=0
    fi
    last=$size
  done
}

stop_receiver() {
  kill -TERM "$PID"
  for _ in $(seq 300); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  wait "$PID" 2>/dev/null || true
  PID=
}

diff_of() { echo $(( ${2}_$1 - ${3}_$1 )); }  # diff_of COUNTER AFTER BEFORE

# --- soak -------------------------------------------------------------------------------------
log "== soak: $COUNT messages from $SENDERS senders at ${RATE}/s"
dir=$WORK/soak
start_receiver "$dir"
sleep 0.3
rss_start=$(resident_kib "$PID"); fds_start=$(descriptors "$PID")
snapshot before
sent=$("$LOADGEN" --port "$PORT" --rate "$RATE" --count "$COUNT" --senders "$SENDERS")
wait_drained "$dir"
rss_end=$(resident_kib "$PID"); peak=$(peak_kib "$PID"); fds_end=$(descriptors "$PID")
snapshot after
stop_receiver
counted=$("$LOSSCOUNT" --count "$COUNT" --sender-folders --in-order "$dir/out") && clean=yes || clean=NO
exiting=$(tail -n 1 "$dir/audit.log" | tr -d '\r' | cut -c 21-)
cat <<EOF
Soak: $COUNT messages, $SENDERS senders, ${RATE}/s; loadgen: $sent
  stored: $counted
  every number once and in order per sender: $clean; last audit line: "$exiting"
  receiver RSS: ${rss_start} KiB at start, ${rss_end} KiB at end (peak ${peak} KiB)
  receiver open descriptors: $fds_start at start, $fds_end at end
  UDP counters, difference: InDatagrams $(diff_of InDatagrams after before), NoPorts $(diff_of NoPorts after before), InErrors $(diff_of InErrors after before), RcvbufErrors $(diff_of RcvbufErrors after before), OutDatagrams $(diff_of OutDatagrams after before)
EOF
[ "$KEEP" = 1 ] || rm -rf "$dir"
failed=0
[ "$clean" = yes ] && [ "$exiting" = Exiting ] || failed=1

# --- stop under burst -------------------------------------------------------------------------
log "== stop under burst: $ROUNDS rounds of $BURST_COUNT messages at ${BURST_RATE}/s, SIGTERM after 1 s"
echo "Stop under burst: $BURST_COUNT messages at ${BURST_RATE}/s, SIGTERM 1 s into the burst"
for round in $(seq "$ROUNDS"); do
  dir=$WORK/burst-$round
  start_receiver "$dir"
  sleep 0.3
  snapshot before
  "$LOADGEN" --port "$PORT" --rate "$BURST_RATE" --count "$BURST_COUNT" --senders "$SENDERS" \
    >"$dir/loadgen.txt" &
  loadgen=$!
  sleep 1
  stop_receiver
  wait "$loadgen"
  snapshot after
  # Short of the messages sent after the stop, so losscount reports them missing.
  counted=$("$LOSSCOUNT" --count "$BURST_COUNT" --sender-folders --in-order "$dir/out") || true
  stored=$(sed -n 's/.*delivered=\([0-9]*\).*/\1/p' <<<"$counted")
  order=$(sed -n 's/.*out_of_order=\([0-9]*\).*/\1/p' <<<"$counted")
  sent=$(diff_of OutDatagrams after before)
  noports=$(diff_of NoPorts after before)
  errors=$(diff_of InErrors after before)
  read_by_receiver=$(diff_of InDatagrams after before)
  accepted=$((sent - noports - errors))
  exiting=$(tail -n 1 "$dir/audit.log" | tr -d '\r' | cut -c 21-)
  echo "  round $round: sent $sent, refused after the close (NoPorts) $noports, dropped (InErrors) $errors," \
       "accepted for the socket $accepted, read (InDatagrams) $read_by_receiver, stored $stored," \
       "lost at the stop $((accepted - stored)); out of order $order; last audit line \"$exiting\""
  [ "$accepted" = "$stored" ] && [ "$order" = 0 ] && [ "$exiting" = Exiting ] || failed=1
  [ "$KEEP" = 1 ] || rm -rf "$dir"
done
[ "$failed" = 0 ] && echo "All checks passed." || echo "Some checks FAILED."
exit "$failed"
