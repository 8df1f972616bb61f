#!/usr/bin/env bash
# Throughput of Taldrum's service, rsyslog and syslog-ng, side by side on loopback, with the plainest
# receiver that could store the same files (taldrum_limit_receiver, "limit") as the reference for
# what a message costs at least.
#
# Each receiver runs in turn, with its defaults (DNS lookups off) and its own config, pid file and
# folder, is fed by taldrum_loadgen (4 senders on 127.0.0.2.., numbered 120-200 byte messages)
# and is stopped by its pid; taldrum_losscount then checks every sequence number it stored.
# Nothing is sent anywhere but 127.0.0.0/8. See bench/README.md.
#
# --transport tcp runs the reference (its TCP mode), Taldrum (tcp_port) and rsyslog (imtcp) with
# one TCP connection per sender and octet-counted frames. TCP loses nothing; a sweep rate passes
# when the receiver took the messages as fast as they were offered (the senders reached 98% of it)
# and stored every one. In place of the bisection, the senders send 2,000,000 messages as fast as
# TCP lets them, and the rate is that count over the time until the last of them was stored.
#
# --transport tls does the same over TLS (Taldrum's tls_port, rsyslog's imtcp with its OpenSSL
# driver; one self-signed certificate for both, no client certificates), and also times 1,000
# fresh connections, each a full handshake and one message.
#
#   bench/run-throughput.sh [--receivers limit,taldrum,rsyslog,syslog-ng] [--quick] [--build DIR]
#                           [--port N] [--table FILE] [--keep] [--taldrum PATH]
#                           [--transport udp|tcp|tls]
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$ROOT/build-bench
RECEIVERS=
TRANSPORT=udp
QUICK=0
PORT=
TABLE=
KEEP=0
TALDRUM_GIVEN=
SENDERS=4

while [ $# -gt 0 ]; do
  case $1 in
    --receivers) RECEIVERS=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --build) BUILD=$2; shift 2 ;;
    --port) PORT=$2; shift 2 ;;
    --table) TABLE=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --taldrum) TALDRUM_GIVEN=$2; shift 2 ;;
    --transport) TRANSPORT=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-throughput.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(uname -s)" = Linux ] || { echo "run-throughput.sh: Linux only" >&2; exit 2; }
case $TRANSPORT in
  udp) RECEIVERS=${RECEIVERS:-limit,taldrum,rsyslog,syslog-ng} ;;
  tcp) RECEIVERS=${RECEIVERS:-limit,taldrum,rsyslog} ;;
  tls) RECEIVERS=${RECEIVERS:-taldrum,rsyslog} ;;
  *) echo "run-throughput.sh: --transport is udp, tcp or tls" >&2; exit 2 ;;
esac
# TCP and TLS are measured alike (streams); TLS adds the certificate and the handshakes.
STREAM=0
[ "$TRANSPORT" = udp ] || STREAM=1

# The sweep: rate and message count per point; 200,000 messages at 200k/s and 400k/s. CPU per
# message is reported at the everyday rates 1k/s and 10k/s and at 100k/s.
SWEEP_RATES=(1000 10000 25000 50000 100000 200000 400000)
SWEEP_COUNTS=(20000 100000 50000 100000 200000 200000 200000)
CPU_RATES=(1000 10000 100000)
# Zero-loss rate: bisection between these rates (on a log scale), each probe PROBE_COUNT messages,
# the whole search BISECTIONS times; the median is reported.
BISECT_LOW=10000
BISECT_HIGH=640000
BISECT_STEPS=6
PROBE_COUNT=100000
BISECTIONS=3
# Over TCP a short probe measures a receiver's intake, not its storing: a receiver that queues
# in its own memory (rsyslog holds up to 100,000 messages) takes a whole probe off the sockets at
# any rate and writes it out afterwards. So TCP runs are long, flat out (the senders wait whenever
# the receiver stops reading), and timed until the last message is in the files.
FLAT_COUNT=2000000
FLAT_RUNS=3
# TLS: fresh connections, each a full handshake and one message, 4 at a time (one per sender).
HANDSHAKES=1000
HANDSHAKE_RUNS=3
if [ "$QUICK" = 1 ]; then
  SWEEP_COUNTS=(2000 10000 10000 20000 20000 20000 20000)
  BISECT_STEPS=3
  PROBE_COUNT=20000
  BISECTIONS=1
  FLAT_COUNT=200000
  FLAT_RUNS=1
  HANDSHAKE_RUNS=1
fi

. "$HERE/bench-lib.sh"

# --- build ------------------------------------------------------------------------------------
bench_build

. "$HERE/bench-env.sh"
[ -n "$PORT" ] || PORT=$(free_port)
port_in_use "$PORT" && { log "port $PORT is in use"; exit 1; }

# TLS: one self-signed certificate (EC P-256, as the README suggests for Taldrum) for every
# receiver, made once into the run's folder; the key readable by its owner alone, as Taldrum asks.
TLS_CERT=$WORK/tls/server.pem
TLS_KEY=$WORK/tls/server.key
if [ "$TRANSPORT" = tls ]; then
  mkdir -p "$WORK/tls"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj /CN=taldrum-bench -days 2 -keyout "$TLS_KEY" -out "$TLS_CERT" >"$WORK/tls/openssl.log" 2>&1) ||
    { log "openssl could not make the certificate:"; cat "$WORK/tls/openssl.log" >&2; exit 1; }
fi

# --- the peers --------------------------------------------------------------------------------
# syslog-ng conflicts with rsyslog as a package: unless it is installed, scripts/fetch-syslog-ng.sh
# unpacks its Debian package and the libraries that are missing here into a private folder, once.
SYSLOG_NG=
SYSLOG_NG_MODULES=
prepare_syslog_ng() {
  local installed folder
  installed=$(find_program syslog-ng)
  if [ -n "$installed" ]; then
    SYSLOG_NG=$installed
    return 0
  fi
  folder=$("$ROOT/scripts/fetch-syslog-ng.sh") || return 1
  SYSLOG_NG=$folder/bin/syslog-ng  # runs the daemon with its libraries
  SYSLOG_NG_MODULES=$(ls -d "$folder"/root/usr/lib/syslog-ng/[0-9]* | head -n1)
}

available() {
  case $1 in
    taldrum) [ -n "$TALDRUM_BIN" ] || { log "taldrum: taldrum_service did not build (see $BUILD_LOG)"; return 1; } ;;
    limit) [ "$TRANSPORT" != tls ] || { log "limit: UDP and TCP only"; return 1; } ;;
    rsyslog)
      [ -n "$RSYSLOGD" ] || { log "rsyslog: rsyslogd not found (apt-get install rsyslog)"; return 1; }
      [ "$TRANSPORT" != tls ] || [ -n "$(rsyslog_ossl)" ] ||
        { log "rsyslog: no OpenSSL stream driver (apt-get install rsyslog-openssl)"; return 1; } ;;
    syslog-ng)
      [ "$TRANSPORT" = udp ] || { log "syslog-ng: measured over UDP only"; return 1; }
      prepare_syslog_ng ;;
    *) log "unknown receiver $1"; return 1 ;;
  esac
}

# start_syslog-ng DIR: as the start_<receiver> functions of bench-lib.sh.
start_syslog-ng() {
  local dir=$1 version
  version=$("$SYSLOG_NG" --version 2>/dev/null |
            awk '/^Config version:/ { print $3; exit }')
  cat >"$dir/syslog-ng.conf" <<EOF
@version: ${version:-3.38}
options { use-dns(no); dns-cache(no); create-dirs(yes); stats-freq(0); };
source s_udp { network(ip("127.0.0.1") transport("udp") port($PORT) flags(no-parse)); };
destination d_files { file("$dir/out/\${SOURCEIP}/\${YEAR}\${MONTH}\${DAY}.log" template("\${MESSAGE}\\n")); };
log { source(s_udp); destination(d_files); };
EOF
  local modules=()
  [ -n "$SYSLOG_NG_MODULES" ] && modules=("--module-path=$SYSLOG_NG_MODULES")
  "$SYSLOG_NG" -F --no-caps -f "$dir/syslog-ng.conf" -p "$dir/syslog-ng.pid" \
    -R "$dir/syslog-ng.persist" -c "$dir/syslog-ng.ctl" "${modules[@]}" \
    >"$dir/stdout.log" 2>&1 &
  PID=$!
}

measure() {
  local name=$1
  log "== $name"
  measure_sweep "$name"
  if [ "$STREAM" = 1 ]; then
    measure_flat "$name"
    [ "$TRANSPORT" = tls ] && measure_handshakes "$name"
  else
    measure_bisection "$name"
  fi
  return 0
}

# Fresh TLS connections: each sender opens one after the other, each a full handshake, one message
# and a close that waits for the receiver's; the rate is the connections over the time until the
# last message was in the files, counting only the messages stored. Connections the receiver broke
# off (the load generator counts them) and messages it sent that are not stored exactly once are
# reported beside it.
measure_handshakes() {
  local name=$1 b rates=() cpus=() failed=0 unstored=0
  for b in $(seq "$HANDSHAKE_RUNS"); do
    run_point "$name" 0 "$HANDSHAKES" --handshakes "$HANDSHAKES"
    [ "${POINT_TLS:-none}" = none ] || R[tls]=$POINT_TLS
    failed=$((failed + ${POINT_ERRORS:-$HANDSHAKES}))
    unstored=$((unstored + POINT_UNSTORED))
    rates+=("$(awk -v n="${POINT_DELIVERED:-0}" -v s="$POINT_SECONDS" 'BEGIN { printf "%d", (s > 0 ? n / s : 0) }')")
    cpus+=("$(awk -v n="$POINT_NS" -v d="${POINT_DELIVERED:-0}" 'BEGIN { if (d > 0) printf "%.1f", n / d / 1e3 }')")
    log "  $name fresh connections $b: ${rates[-1]}/s, ${POINT_ERRORS:-?} failed, $POINT_UNSTORED sent and not stored"
  done
  R[$name,handshakes]=$(median "${rates[@]}")
  R[$name,handshakes_all]=$(IFS=/; echo "${rates[*]}")
  R[$name,handshake_cpu]=$(median "${cpus[@]}")
  R[$name,handshakes_failed]=$failed
  R[$name,handshakes_unstored]=$unstored
}

measure_available "$RECEIVERS" receiver

# --- the table --------------------------------------------------------------------------------

{
  echo "Loopback, $SENDERS senders over $TRANSPORT, 120-200 byte messages; $(nproc) CPUs, Linux $(uname -r), $(date -u +%Y-%m-%d)."
  echo "Ratios are to rsyslog in the same run."
  echo
  header="| |"; rule="|---|"
  for name in "${MEASURED[@]}"; do header="$header $(label "$name") |"; rule="$rule---|"; done
  echo "$header"; echo "$rule"
  for i in "${!SWEEP_RATES[@]}"; do
    rate=${SWEEP_RATES[$i]}
    row "stored at $(krate "$rate") (${SWEEP_COUNTS[$i]} msgs)" "frac,$rate" percent
  done
  if [ "$STREAM" = 1 ]; then
    row "stored per second, senders flat out ($FLAT_COUNT msgs, median of $FLAT_RUNS)" flat krate
    row "CPU per message, flat out (utime+stime)" flat_cpu us
  else
    row "highest zero-loss rate (median of $BISECTIONS)" zero zero_rate
  fi
  for rate in "${CPU_RATES[@]}"; do
    row "CPU per message at $(krate "$rate") (utime+stime)" "cpu,$rate" us
    row "CPU per message at $(krate "$rate") (schedstat)" "cpu_ns,$rate" us
  done
  if [ "$TRANSPORT" = tls ]; then
    row "fresh connections per second, handshake and one stored message each ($HANDSHAKES, $SENDERS at a time, median of $HANDSHAKE_RUNS)" handshakes per_second
    row "CPU per fresh connection (schedstat)" handshake_cpu us
    row "fresh connections the receiver broke off (all $HANDSHAKE_RUNS runs)" handshakes_failed echo 0
    row "messages of completed connections not stored exactly once (all $HANDSHAKE_RUNS runs)" handshakes_unstored echo 0
  fi
  row "peak memory (VmHWM)" hwm mib
  if [ "$STREAM" = 1 ]; then
    row "messages stored out of their connection's order (worst run)" disorder echo 0
  else
    row "socket receive buffer obtained" rb buffer_size 0
  fi
  echo
  if [ "$STREAM" = 1 ]; then
    echo "Flat-out runs: $(for n in "${MEASURED[@]}"; do printf '%s %s; ' "$(label "$n")" "${R[$n,flat_all]}"; done)"
  else
    echo "Zero-loss bisections: $(for n in "${MEASURED[@]}"; do printf '%s %s; ' "$(label "$n")" "${R[$n,zero_all]}"; done)"
  fi
  if [ "$TRANSPORT" = tls ]; then
    echo "Fresh-connection runs: $(for n in "${MEASURED[@]}"; do printf '%s %s; ' "$(label "$n")" "${R[$n,handshakes_all]}"; done)"
    echo "TLS negotiated: ${R[tls]:-?} (EC P-256 certificate, no client certificate)."
  fi
  echo "Rates the load generator reached (per receiver, 1k..400k): $(for n in "${MEASURED[@]}"; do
    printf '%s ' "$(label "$n")"; for r in "${SWEEP_RATES[@]}"; do printf '%s ' "$(krate "${R[$n,offered,$r]}")"; done; printf '; '; done)"
} >"$WORK/table.md"

cat "$WORK/table.md"
[ -n "$TABLE" ] && cp "$WORK/table.md" "$TABLE"
exit 0
