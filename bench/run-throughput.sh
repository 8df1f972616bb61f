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
# --transport tcp runs Taldrum (tcp_port) and rsyslog (imtcp) with one TCP connection per sender
# and octet-counted frames. TCP loses nothing; a sweep rate passes when the receiver took the
# messages as fast as they were offered (the senders reached 98% of it) and stored every one. In
# place of the bisection, the senders send 2,000,000 messages as fast as TCP lets them, and the
# rate is that count over the time until the last of them was stored.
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
  tcp|tls) RECEIVERS=${RECEIVERS:-taldrum,rsyslog} ;;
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

log() { printf '%s\n' "$*" >&2; }

# --- build ------------------------------------------------------------------------------------
log "== building into $BUILD"
mkdir -p "$BUILD"
BUILD_LOG=$BUILD/run-throughput-build.log
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTALDRUM_TESTS=OFF \
  -DTALDRUM_DESKTOP=OFF >"$BUILD_LOG" 2>&1 || { cat "$BUILD_LOG" >&2; exit 1; }
cmake --build "$BUILD" -j2 --target taldrum_loadgen taldrum_losscount taldrum_limit_receiver \
  >>"$BUILD_LOG" 2>&1 || { cat "$BUILD_LOG" >&2; exit 1; }
LOADGEN=$BUILD/bench/taldrum_loadgen
LIMIT_BIN=$BUILD/bench/taldrum_limit_receiver
LOSSCOUNT=$BUILD/bench/taldrum_losscount
TALDRUM_BIN=
if [ -n "$TALDRUM_GIVEN" ]; then
  TALDRUM_BIN=$(realpath "$TALDRUM_GIVEN")
elif cmake --build "$BUILD" -j2 --target taldrum_service >>"$BUILD_LOG" 2>&1; then
  TALDRUM_BIN=$BUILD/service/taldrum_service
fi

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
find_program() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || true
}
RSYSLOGD=$(find_program rsyslogd)
# rsyslog's OpenSSL stream driver (Debian: rsyslog-openssl).
rsyslog_ossl() { ls /usr/lib/*/rsyslog/lmnsd_ossl.so /usr/lib/rsyslog/lmnsd_ossl.so 2>/dev/null | head -n1; }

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
    limit) [ "$TRANSPORT" = udp ] || { log "limit: UDP only"; return 1; } ;;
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

# start_<receiver> DIR: writes its config into DIR, starts it in the foreground in the
# background, sets PID. Messages go below DIR/out, one file per sender and day.
start_taldrum() {
  local dir=$1
  cp "$TALDRUM_BIN" "$dir/taldrum_service"
  # The pattern names the folder out/<sender>/<yyyymmdd>.log; "out" is quoted, or its "t" would
  # insert the time.
  local lines=("port=$PORT")
  case $TRANSPORT in
    tcp) lines=("port=0" "tcp_port=$PORT") ;;
    tls) lines=("port=0" "tls_port=$PORT" "tls_cert=$TLS_CERT" "tls_key=$TLS_KEY" "tls_verify=none") ;;
  esac
  printf '%s\r\n' "[taldrum]" "${lines[@]}" "file_name_format='out'\\%\\yyyymmdd'.log'" \
    >"$dir/taldrum.ini"
  (cd "$dir" && exec ./taldrum_service >"$dir/stdout.log" 2>&1) &
  PID=$!
  echo "$PID" >"$dir/taldrum.pid"
}
start_limit() {
  local dir=$1
  "$LIMIT_BIN" --port "$PORT" --out "$dir/out" --pid-file "$dir/limit.pid" >"$dir/stdout.log" 2>&1 &
  PID=$!
}
start_rsyslog() {
  local dir=$1
  local module="im$TRANSPORT" tls_global= tls_module=
  if [ "$TRANSPORT" = tls ]; then
    # anon: no client certificate is asked for, as with Taldrum's tls_verify=none.
    module=imtcp
    tls_global=" DefaultNetstreamDriverCAFile=\"$TLS_CERT\" DefaultNetstreamDriverCertFile=\"$TLS_CERT\" DefaultNetstreamDriverKeyFile=\"$TLS_KEY\""
    tls_module=' StreamDriver.Name="ossl" StreamDriver.Mode="1" StreamDriver.AuthMode="anon"'
  fi
  cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir" net.enableDNS="off"$tls_global)
module(load="$module"$tls_module)
template(name="perSenderDay" type="string" string="$dir/out/%fromhost-ip%/%\$year%%\$month%%\$day%.log")
template(name="rawLine" type="string" string="%rawmsg%\\n")
input(type="$module" address="127.0.0.1" port="$PORT")
action(type="omfile" dynaFile="perSenderDay" template="rawLine")
EOF
  "$RSYSLOGD" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslog.pid" >"$dir/stdout.log" 2>&1 &
  PID=$!
}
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

# The receiver's pid as its own pid file gives it (Taldrum has none: the one the script wrote).
pid_file_of() {
  case $1 in limit) echo "$2/limit.pid" ;; taldrum) echo "$2/taldrum.pid" ;; rsyslog) echo "$2/rsyslog.pid" ;; syslog-ng) echo "$2/syslog-ng.pid" ;; esac
}

# The socket's line in ss: receive queue and buffer size, and its drop counter.
socket_field() {  # socket_field r|rb|d
  ss -Hunlm "sport = :$PORT" 2>/dev/null | tr ',()' '\n\n\n' | sed -n "s/^$1\\([0-9][0-9]*\\)\$/\\1/p" | head -n1
}
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
sched_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
vm_hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
tree_bytes() { du -sb "$1" 2>/dev/null | awk '{ print $1 }' || echo 0; }

stop_receiver() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# run_point RECEIVER RATE COUNT [LOADGEN OPTION...]: one fresh receiver, one load run. Sets
# POINT_* values.
RUN_ID=0
run_point() {
  local name=$1 rate=$2 count=$3
  shift 3
  RUN_ID=$((RUN_ID + 1))
  local dir=$WORK/$name-$RUN_ID
  mkdir -p "$dir/out"
  "start_$name" "$dir"
  local ready=0
  for _ in $(seq 100); do
    kill -0 "$PID" 2>/dev/null || break
    if port_in_use "$PORT" && [ -s "$(pid_file_of "$name" "$dir")" ]; then ready=1; break; fi
    sleep 0.05
  done
  if [ "$ready" = 0 ]; then
    log "$name did not start:"; cat "$dir"/stdout.log "$dir"/*.log >&2 2>/dev/null || true
    exit 1
  fi
  local pid
  pid=$(cat "$(pid_file_of "$name" "$dir")")
  [ "$pid" = "$PID" ] || { log "$name: pid file says $pid, started $PID"; exit 1; }
  sleep 0.3
  POINT_RB=$(socket_field rb)
  local ticks0 ns0 ticks1 ns1
  ticks0=$(cpu_ticks "$pid"); ns0=$(sched_ns "$pid")
  local sent
  # A load generator that stops (a connection the receiver broke off) leaves messages missing,
  # which the count below reports.
  sent=$("$LOADGEN" --port "$PORT" --rate "$rate" --count "$count" --senders "$SENDERS" \
    --transport "$TRANSPORT" "$@") || log "  the load generator failed (above)"
  local sent_end=$EPOCHREALTIME
  POINT_OFFERED=$(sed -n 's/.* rate=\([0-9]*\).*/\1/p' <<<"$sent")
  POINT_TLS=$(sed -n 's/.* tls=\([^ ]*\).*/\1/p' <<<"$sent")
  POINT_ERRORS=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$sent")
  # Wait until the receiver has taken everything from its socket and its files stop growing,
  # noting when they last grew: the run took the senders' time plus what was stored after them.
  local last size queue stable=0 grew=$sent_end
  last=$(tree_bytes "$dir/out")
  for _ in $(seq 1500); do
    sleep 0.02
    queue=$(socket_field r); size=$(tree_bytes "$dir/out")
    if [ "${queue:-0}" = 0 ] && [ "$size" = "$last" ]; then
      stable=$((stable + 1)); [ "$stable" -ge 15 ] && break
    else
      stable=0
      [ "$size" = "$last" ] || grew=$EPOCHREALTIME
    fi
    last=$size
  done
  POINT_SECONDS=$(awk -v s="$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$sent")" \
    -v a="$sent_end" -v b="$grew" 'BEGIN { printf "%.3f", s + b - a }')
  ticks1=$(cpu_ticks "$pid"); ns1=$(sched_ns "$pid")
  POINT_HWM=$(vm_hwm "$pid")
  POINT_DROPS=$(socket_field d)
  stop_receiver "$pid"
  PID=
  local counted
  if counted=$("$LOSSCOUNT" --count "$count" --sender-folders "$dir/out"); then
    POINT_CLEAN=1
  else
    POINT_CLEAN=0
  fi
  # Over TCP a receiver that falls behind slows the senders down instead of losing messages.
  if [ "$STREAM" = 1 ] && awk -v o="${POINT_OFFERED:-0}" -v r="$rate" 'BEGIN { exit !(o < 0.98 * r) }'; then
    POINT_CLEAN=0
  fi
  POINT_DELIVERED=$(sed -n 's/.*delivered=\([0-9]*\).*/\1/p' <<<"$counted")
  POINT_DISORDER=$(sed -n 's/.*out_of_order=\([0-9]*\).*/\1/p' <<<"$counted")
  # Messages the load generator sent that are not stored exactly once, leaving aside those of
  # connections it counted as failed.
  POINT_UNSTORED=$(awk -v c="$counted" -v e="${POINT_ERRORS:-0}" 'BEGIN {
    n = split(c, f, /[ =]/); for (i = 1; i < n; i += 2) v[f[i]] = f[i + 1]
    m = v["missing"] - e; if (m < 0) m = 0
    print m + v["duplicates"] + v["corrupt"] + v["foreign"] + v["misplaced"] }')
  POINT_TICKS=$((ticks1 - ticks0))
  POINT_NS=$((ns1 - ns0))
  printf '%-9s %7s/s x %6s: %s | offered %s/s in %s s cpu %s ticks %s ns hwm %s kB rb %s drops %s\n' \
    "$name" "$rate" "$count" "$counted" "$POINT_OFFERED" "$POINT_SECONDS" "$POINT_TICKS" \
    "$POINT_NS" "$POINT_HWM" "$POINT_RB" "${POINT_DROPS:-?}" >>"$WORK/points.log"
  log "  $name ${rate}/s x $count: ${counted#*delivered=} (offered ${POINT_OFFERED}/s, ${POINT_SECONDS} s)"
  [ "$KEEP" = 1 ] || rm -rf "$dir"
}

declare -A R
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
HZ=$(getconf CLK_TCK)

measure() {
  local name=$1 i
  log "== $name"
  local peak=0 disorder=0
  for i in "${!SWEEP_RATES[@]}"; do
    local rate=${SWEEP_RATES[$i]} count=${SWEEP_COUNTS[$i]}
    run_point "$name" "$rate" "$count"
    [ "${POINT_DISORDER:-0}" -gt "$disorder" ] && disorder=$POINT_DISORDER
    R[$name,frac,$rate]=$(awk -v d="$POINT_DELIVERED" -v c="$count" 'BEGIN { printf "%.6f", d / c }')
    R[$name,offered,$rate]=$POINT_OFFERED
    [ "$POINT_HWM" -gt "$peak" ] && peak=$POINT_HWM
    R[$name,rb]=$POINT_RB
    R[$name,cpu,$rate]=$(awk -v t="$POINT_TICKS" -v hz="$HZ" -v d="$POINT_DELIVERED" \
      'BEGIN { if (d > 0) printf "%.3f", t / hz / d * 1e6 }')
    R[$name,cpu_ns,$rate]=$(awk -v n="$POINT_NS" -v d="$POINT_DELIVERED" \
      'BEGIN { if (d > 0) printf "%.3f", n / d / 1e3 }')
  done
  R[$name,hwm]=$peak

  local results=() b
  if [ "$STREAM" = 1 ]; then
    local cpus=()
    for b in $(seq "$FLAT_RUNS"); do
      run_point "$name" 0 "$FLAT_COUNT"
      [ "${POINT_DISORDER:-0}" -gt "$disorder" ] && disorder=$POINT_DISORDER
      [ "$POINT_HWM" -gt "$peak" ] && peak=$POINT_HWM
      if [ "$POINT_CLEAN" = 1 ]; then
        results+=("$(awk -v n="$POINT_DELIVERED" -v s="$POINT_SECONDS" 'BEGIN { printf "%d", n / s }')")
      else
        results+=(0)  # a message lost or stored twice: no rate to speak of
      fi
      cpus+=("$(awk -v t="$POINT_TICKS" -v hz="$HZ" -v d="$POINT_DELIVERED" \
        'BEGIN { printf "%.3f", t / hz / d * 1e6 }')")
      log "  $name flat out $b: ${results[-1]}/s"
    done
    R[$name,flat]=$(median "${results[@]}")
    R[$name,flat_all]=$(IFS=/; echo "${results[*]}")
    R[$name,flat_cpu]=$(median "${cpus[@]}")
    R[$name,hwm]=$peak
    R[$name,disorder]=$disorder
    [ "$TRANSPORT" = tls ] && measure_handshakes "$name"
    return 0
  fi
  for b in $(seq "$BISECTIONS"); do
    # The low end is taken as passing (the sweep shows how well it does); a search in which no
    # probe passes ends there and is reported as "<=10k/s".
    local low=$BISECT_LOW high=$BISECT_HIGH step mid
    for step in $(seq "$BISECT_STEPS"); do
      mid=$(awk -v a="$low" -v b="$high" 'BEGIN { printf "%d", int(sqrt(a * b) / 1000 + 0.5) * 1000 }')
      run_point "$name" "$mid" "$PROBE_COUNT"
      if [ "$POINT_CLEAN" = 1 ]; then low=$mid; else high=$mid; fi
    done
    results+=("$low")
    log "  $name zero-loss bisection $b: ${low}/s"
  done
  R[$name,zero]=$(median "${results[@]}")
  R[$name,zero_all]=$(IFS=/; echo "${results[*]}")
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

MEASURED=()
IFS=, read -r -a WANTED <<<"$RECEIVERS"
for name in "${WANTED[@]}"; do
  if available "$name"; then
    measure "$name"
    MEASURED+=("$name")
  fi
done
[ ${#MEASURED[@]} -gt 0 ] || { log "no receiver could be measured"; exit 1; }

# --- the table --------------------------------------------------------------------------------
ratio() {  # ratio VALUE BASE: " (1.50x)" when both are numbers and BASE is not 0
  awk -v v="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && v != "") printf " (%.2fx)", v / b }'
}
percent() { awk -v f="$1" 'BEGIN { p = f * 100; if (p == 100) print "100%"; else if (p >= 99.9) printf "%.3f%%\n", p; else printf "%.1f%%\n", p }'; }
krate() { awk -v r="$1" 'BEGIN { if (r == "") print "?"; else if (r >= 1000) printf "%.0fk/s\n", r / 1000; else printf "%d/s\n", r }'; }
per_second() { awk -v r="$1" 'BEGIN { if (r == "") print "?"; else printf "%d/s\n", r }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB\n", k / 1024 }'; }
buffer_size() { awk -v b="$1" 'BEGIN { if (b == "") print "?"; else if (b >= 1048576) printf "%.1f MiB\n", b / 1048576; else printf "%d KiB\n", b / 1024 }'; }

label() { case $1 in taldrum) echo Taldrum ;; limit) echo "limit (reference)" ;; *) echo "$1" ;; esac; }
BASE=
for name in "${MEASURED[@]}"; do [ "$name" = rsyslog ] && BASE=rsyslog; done

row() {  # row CAPTION KEY FORMATTER [RATIO]
  local caption=$1 key=$2 format=$3 with_ratio=${4:-1} line name value cell
  line="| $caption |"
  for name in "${MEASURED[@]}"; do
    value=${R[$name,$key]:-}
    cell=$($format "$value")
    if [ "$with_ratio" = 1 ] && [ -n "$BASE" ] && [ "$name" != "$BASE" ]; then
      cell="$cell$(ratio "$value" "${R[$BASE,$key]:-}")"
    fi
    line="$line $cell |"
  done
  echo "$line"
}
zero_rate() { if [ "$1" = "$BISECT_LOW" ]; then echo "<=$(krate "$1")"; else krate "$1"; fi; }
us() { awk -v v="$1" 'BEGIN { printf "%.2f µs\n", v }'; }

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
