#!/usr/bin/env bash
# Taldrum's service and rsyslog as the same edge relay, side by side on loopback: syslog over UDP
# in, each message stored in the relay's own files and forwarded over TCP in octet-counted frames
# to a central server, through a disk queue. The central server is taldrum_central_sink, the same
# for both: it only writes each frame as a line, so the relay sets the pace.
#
# Each relay runs in turn, fresh for every run, fed by taldrum_loadgen (4 senders on 127.0.0.2..,
# numbered 120-200 byte messages); taldrum_losscount checks every sequence number both in the
# relay's files and at the central side. A run is clean when every message is in both exactly
# once and, over UDP, the last one reached the central side no later than 0.1 s plus 5% of the
# sending time after the senders were done (a relay whose queue only grows is not keeping up).
# Then: the sweep, the highest clean rate by bisection, and, with the senders flat out over TCP
# into the relay (UDP flat out loses by its nature), the messages relayed per second until the
# last was at the central side. Nothing is sent anywhere but 127.0.0.0/8. See bench/README.md.
#
#   bench/run-relay.sh [--relays taldrum,rsyslog] [--quick] [--build DIR] [--port N]
#                      [--central-port N] [--table FILE] [--keep] [--taldrum PATH]
#                      [--flat-runs N]
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$ROOT/build-bench
RELAYS=taldrum,rsyslog
QUICK=0
PORT=
CENTRAL_PORT=
TABLE=
KEEP=0
TALDRUM_GIVEN=
FLAT_RUNS_GIVEN=
SENDERS=4
TRANSPORT=udp

while [ $# -gt 0 ]; do
  case $1 in
    --relays) RELAYS=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --build) BUILD=$2; shift 2 ;;
    --port) PORT=$2; shift 2 ;;
    --central-port) CENTRAL_PORT=$2; shift 2 ;;
    --table) TABLE=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --taldrum) TALDRUM_GIVEN=$2; shift 2 ;;
    --flat-runs) FLAT_RUNS_GIVEN=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-relay.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(uname -s)" = Linux ] || { echo "run-relay.sh: Linux only" >&2; exit 2; }

# The sweep over UDP; CPU per message is reported at 10k/s and 100k/s.
SWEEP_RATES=(10000 25000 50000 100000 200000 400000)
SWEEP_COUNTS=(100000 50000 100000 200000 200000 200000)
CPU_RATES=(10000 100000)
# The highest clean rate over UDP: bisection on a log scale, as in run-throughput.sh.
BISECT_LOW=10000
BISECT_HIGH=640000
BISECT_STEPS=6
PROBE_COUNT=100000
BISECTIONS=3
# Flat out over TCP into the relay: long enough that no queue in memory holds a whole run.
FLAT_COUNT=2000000
FLAT_RUNS=1
if [ "$QUICK" = 1 ]; then
  SWEEP_COUNTS=(10000 10000 20000 20000 20000 20000)
  BISECT_STEPS=3
  PROBE_COUNT=20000
  BISECTIONS=1
  FLAT_COUNT=200000
fi
[ -z "$FLAT_RUNS_GIVEN" ] || FLAT_RUNS=$FLAT_RUNS_GIVEN
# A relay may forward long after the senders are done: wait up to 2 minutes for the central side
# to have every message, and give up after 1 s in which nothing arrived anywhere. Once the sink
# has them all, the relay's own files need only stand still for a moment.
WAIT_POLLS=6000
STABLE_POLLS=5
GIVE_UP_POLLS=50

. "$HERE/bench-lib.sh"
bench_build taldrum_central_sink
SINK=$BUILD/bench/taldrum_central_sink

. "$HERE/bench-env.sh"
[ -n "$PORT" ] || PORT=$(free_port)
port_in_use "$PORT" && { log "port $PORT is in use"; exit 1; }
if [ -z "$CENTRAL_PORT" ]; then
  CENTRAL_PORT=$(free_port)
  [ "$CENTRAL_PORT" != "$PORT" ] || CENTRAL_PORT=$(free_port)
fi
[ "$CENTRAL_PORT" != "$PORT" ] || { log "the central port is the relay's port"; exit 2; }
port_in_use "$CENTRAL_PORT" && { log "port $CENTRAL_PORT is in use"; exit 1; }

# --- the relays -------------------------------------------------------------------------------
# Taldrum: forward_to, with the disk queue's default cap of 1024 MB.
TALDRUM_EXTRA="forward_to=tcp://127.0.0.1:$CENTRAL_PORT\r\n"
# rsyslog: the same receive buffer request as Taldrum's (4 MiB, which the kernel doubles), and
# rsyslog's documented reliable forwarding: omfwd over TCP, octet-counted, the message as it
# came, through a disk-assisted action queue of at most 1 GB that keeps its content at a stop
# and retries for ever.
RSYSLOG_INPUT_EXTRA=' rcvbufSize="4m"'
RSYSLOG_EXTRA="template(name=\"rawFrame\" type=\"string\" string=\"%rawmsg%\")
action(type=\"omfwd\" target=\"127.0.0.1\" port=\"$CENTRAL_PORT\" protocol=\"tcp\"
       TCP_Framing=\"octet-counted\" template=\"rawFrame\"
       queue.type=\"LinkedList\" queue.filename=\"forward\" queue.maxDiskSpace=\"1g\"
       queue.saveOnShutdown=\"on\" action.resumeRetryCount=\"-1\")"

available() {
  case $1 in
    taldrum) [ -n "$TALDRUM_BIN" ] || { log "taldrum: taldrum_service did not build (see $BUILD_LOG)"; return 1; } ;;
    rsyslog) [ -n "$RSYSLOGD" ] || { log "rsyslog: rsyslogd not found (apt-get install rsyslog)"; return 1; } ;;
    *) log "unknown relay $1 (taldrum, rsyslog)"; return 1 ;;
  esac
}

# --- the central side of each run -------------------------------------------------------------
SINK_PID=
stop_sink() {
  if [ -n "$SINK_PID" ]; then stop_receiver "$SINK_PID"; SINK_PID=; fi
}
trap 'stop_sink; cleanup' EXIT

point_start() {
  local dir=$1 count=$2
  mkdir -p "$dir/central"
  "$SINK" --port "$CENTRAL_PORT" --out "$dir/central/central.log" --pid-file "$dir/sink.pid" \
    --expect "$count" --done "$dir/central.done" >"$dir/sink.log" 2>&1 &
  SINK_PID=$!
  for _ in $(seq 250); do
    [ -s "$dir/sink.pid" ] && return 0
    kill -0 "$SINK_PID" 2>/dev/null || break
    sleep 0.02
  done
  log "taldrum_central_sink did not start:"; cat "$dir/sink.log" >&2
  exit 1
}
point_paths() { echo "$1/out $1/central"; }
point_complete() { [ -e "$1/central.done" ]; }
point_end() {
  local dir=$1 count=$2 central delivered disorder
  stop_sink
  if central=$("$LOSSCOUNT" --count "$count" "$dir/central"); then :; else POINT_CLEAN=0; fi
  POINT_NOTE=" | central: ${central#*delivered=}"
  delivered=$(sed -n 's/.*delivered=\([0-9]*\).*/\1/p' <<<"$central")
  disorder=$(sed -n 's/.*out_of_order=\([0-9]*\).*/\1/p' <<<"$central")
  # Relayed means stored here and there.
  [ "${delivered:-0}" -lt "${POINT_DELIVERED:-0}" ] && POINT_DELIVERED=${delivered:-0}
  [ "${disorder:-0}" -gt "${POINT_DISORDER:-0}" ] && POINT_DISORDER=$disorder
  if [ "$TRANSPORT" = udp ] && awk -v t="$POINT_SECONDS" -v s="${POINT_SENT_SECONDS:-0}" \
      'BEGIN { exit !(t - s > 0.1 + 0.05 * s) }'; then
    POINT_CLEAN=0
    POINT_NOTE="$POINT_NOTE; behind by $(awk -v t="$POINT_SECONDS" -v s="${POINT_SENT_SECONDS:-0}" 'BEGIN { printf "%.2f", t - s }') s"
  fi
  return 0
}

measure() {
  local name=$1
  log "== $name"
  measure_sweep "$name"
  measure_bisection "$name"
  TRANSPORT=tcp
  measure_flat "$name"
  TRANSPORT=udp
}

measure_available "$RELAYS" relay

# --- the table --------------------------------------------------------------------------------
flat_caption="relayed per second, senders flat out over TCP ($FLAT_COUNT msgs"
[ "$FLAT_RUNS" -gt 1 ] && flat_caption="$flat_caption, median of $FLAT_RUNS"

{
  echo "Relay on loopback: $SENDERS senders over UDP, 120-200 byte messages, stored by the relay and forwarded over TCP to one central sink; $(nproc) CPUs, Linux $(uname -r), $(date -u +%Y-%m-%d)."
  echo "Ratios are to rsyslog in the same run."
  echo
  header="| |"; rule="|---|"
  for name in "${MEASURED[@]}"; do header="$header $(label "$name") |"; rule="$rule---|"; done
  echo "$header"; echo "$rule"
  for i in "${!SWEEP_RATES[@]}"; do
    rate=${SWEEP_RATES[$i]}
    row "relayed at $(krate "$rate") (${SWEEP_COUNTS[$i]} msgs)" "frac,$rate" percent
  done
  row "highest rate with zero loss at the central side (median of $BISECTIONS)" zero zero_rate
  row "$flat_caption)" flat krate
  for rate in "${CPU_RATES[@]}"; do
    row "CPU per message at $(krate "$rate") (utime+stime)" "cpu,$rate" us
    row "CPU per message at $(krate "$rate") (schedstat)" "cpu_ns,$rate" us
  done
  row "CPU per message, flat out (utime+stime)" flat_cpu us
  row "peak memory (VmHWM)" hwm mib
  row "socket receive buffer obtained" rb buffer_size 0
  row "messages out of their sender's order at the central side (worst run)" disorder echo 0
  echo
  echo "Zero-loss bisections: $(for n in "${MEASURED[@]}"; do printf '%s %s; ' "$(label "$n")" "${R[$n,zero_all]}"; done)"
  echo "Flat-out runs: $(for n in "${MEASURED[@]}"; do printf '%s %s; ' "$(label "$n")" "${R[$n,flat_all]}"; done)"
  echo "Rates the load generator reached (per relay, 10k..400k): $(for n in "${MEASURED[@]}"; do
    printf '%s ' "$(label "$n")"; for r in "${SWEEP_RATES[@]}"; do printf '%s ' "$(krate "${R[$n,offered,$r]}")"; done; printf '; '; done)"
  if [ -n "$BASE" ] && [ -n "${R[taldrum,zero]:-}" ]; then
    goal() {  # goal KEY LIMIT above|below: the ratio to rsyslog, and whether it meets LIMIT
      awk -v v="${R[taldrum,$1]:-}" -v b="${R[$BASE,$1]:-}" -v l="$2" -v d="$3" 'BEGIN {
        if (v == "" || b + 0 <= 0) { printf "?"; exit }
        r = v / b; printf "%.2fx (%s)", r, (d == "above" ? r >= l : r <= l) ? "met" : "not met" }'
    }
    echo
    echo "Goal, Taldrum against rsyslog: relay rate at least 1.5x, CPU per message at most 0.75x."
    echo "Zero-loss rate $(goal zero 1.5 above); flat-out rate $(goal flat 1.5 above); CPU per message at 10k/s $(goal cpu,10000 0.75 below)."
  fi
} >"$WORK/table.md"

cat "$WORK/table.md"
[ -n "$TABLE" ] && cp "$WORK/table.md" "$TABLE"
exit 0
