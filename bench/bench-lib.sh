# Sourced by the benchmarks that run receivers in turn (run-throughput.sh, run-relay.sh) once
# their options are read: the build, starting and stopping the receivers, one measured load run
# (run_point), the measurements made of such runs, and the table's cells. Expects HERE, ROOT,
# BUILD, TALDRUM_GIVEN, TRANSPORT, SENDERS and, for the measurements, SWEEP_RATES/SWEEP_COUNTS,
# the BISECT_* values, PROBE_COUNT, BISECTIONS, FLAT_COUNT and FLAT_RUNS; bench-env.sh gives WORK
# and PORT's helpers.

log() { printf '%s\n' "$*" >&2; }

# --- build ------------------------------------------------------------------------------------
# bench_build [TARGET...]: configures BUILD (Release, no tests, no window) and builds the load
# generator, the loss counter, the reference receiver, the targets named and, unless --taldrum
# named one, taldrum_service (TALDRUM_BIN stays empty when it does not build).
bench_build() {
  log "== building into $BUILD"
  mkdir -p "$BUILD"
  BUILD_LOG=$BUILD/$(basename "$0" .sh)-build.log
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTALDRUM_TESTS=OFF \
    -DTALDRUM_DESKTOP=OFF >"$BUILD_LOG" 2>&1 || { cat "$BUILD_LOG" >&2; exit 1; }
  cmake --build "$BUILD" -j2 --target taldrum_loadgen taldrum_losscount taldrum_limit_receiver \
    "$@" >>"$BUILD_LOG" 2>&1 || { cat "$BUILD_LOG" >&2; exit 1; }
  LOADGEN=$BUILD/bench/taldrum_loadgen
  LIMIT_BIN=$BUILD/bench/taldrum_limit_receiver
  LOSSCOUNT=$BUILD/bench/taldrum_losscount
  TALDRUM_BIN=
  if [ -n "$TALDRUM_GIVEN" ]; then
    TALDRUM_BIN=$(realpath "$TALDRUM_GIVEN")
  elif cmake --build "$BUILD" -j2 --target taldrum_service >>"$BUILD_LOG" 2>&1; then
    TALDRUM_BIN=$BUILD/service/taldrum_service
  fi
}

# --- the receivers ----------------------------------------------------------------------------
find_program() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || true
}
RSYSLOGD=$(find_program rsyslogd)
# rsyslog's OpenSSL stream driver (Debian: rsyslog-openssl).
rsyslog_ossl() { ls /usr/lib/*/rsyslog/lmnsd_ossl.so /usr/lib/rsyslog/lmnsd_ossl.so 2>/dev/null | head -n1; }

# What a script adds to a receiver's configuration: lines for Taldrum's [taldrum] (CR LF
# separated), options of rsyslog's input() and statements after its omfile action.
TALDRUM_EXTRA=
RSYSLOG_INPUT_EXTRA=
RSYSLOG_EXTRA=

# start_<receiver> DIR: writes its config into DIR, starts it in the foreground in the
# background, sets PID. Messages go below DIR/out, one file per sender and day. Over TLS both
# use TLS_CERT and TLS_KEY, which the script makes.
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
  { printf '%s\r\n' "[taldrum]" "${lines[@]}" "file_name_format='out'\\%\\yyyymmdd'.log'"
    printf '%b' "$TALDRUM_EXTRA"; } >"$dir/taldrum.ini"
  (cd "$dir" && exec ./taldrum_service >"$dir/stdout.log" 2>&1) &
  PID=$!
  echo "$PID" >"$dir/taldrum.pid"
}
start_limit() {
  local dir=$1
  "$LIMIT_BIN" --port "$PORT" --out "$dir/out" --pid-file "$dir/limit.pid" \
    --transport "$TRANSPORT" >"$dir/stdout.log" 2>&1 &
  PID=$!
}
start_rsyslog() {
  local dir=$1 input_extra= module="im$TRANSPORT" tls_global= tls_module=
  [ "$TRANSPORT" = udp ] && input_extra=$RSYSLOG_INPUT_EXTRA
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
input(type="$module" address="127.0.0.1" port="$PORT"$input_extra)
action(type="omfile" dynaFile="perSenderDay" template="rawLine")
$RSYSLOG_EXTRA
EOF
  "$RSYSLOGD" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslog.pid" >"$dir/stdout.log" 2>&1 &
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
tree_bytes() { du -sbc "$@" 2>/dev/null | awk 'END { print $1 + 0 }'; }  # tree_bytes PATH...

stop_receiver() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- one load run -----------------------------------------------------------------------------
# Hooks a script may define anew: point_start DIR COUNT runs before the receiver starts;
# point_paths DIR names the output that has to stop growing; point_complete DIR COUNT says that
# all of it is there; point_end DIR COUNT runs after the receiver stopped and may change
# POINT_CLEAN, POINT_DELIVERED, POINT_DISORDER and POINT_NOTE. A run ends when the output stood
# still for STABLE_POLLS polls (of 20 ms and what the looking costs) and is complete, or stood
# still for GIVE_UP_POLLS.
point_start() { :; }
point_paths() { echo "$1/out"; }
point_complete() { return 0; }
point_end() { :; }
WAIT_POLLS=1500  # at most 30 s after the senders
STABLE_POLLS=15
GIVE_UP_POLLS=15

# run_point RECEIVER RATE COUNT [LOADGEN OPTION...]: one fresh receiver, one load run. Sets
# POINT_* values.
RUN_ID=0
run_point() {
  local name=$1 rate=$2 count=$3
  shift 3
  RUN_ID=$((RUN_ID + 1))
  local dir=$WORK/$name-$RUN_ID
  mkdir -p "$dir/out"
  POINT_NOTE=
  point_start "$dir" "$count"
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
  POINT_SENT_SECONDS=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$sent")
  # Wait until the receiver has taken everything from its socket and its output stops growing,
  # noting when it last grew: the run took the senders' time plus what was stored after them.
  local paths last size queue stable=0 grew=$sent_end
  paths=$(point_paths "$dir")
  last=$(tree_bytes $paths)
  for _ in $(seq "$WAIT_POLLS"); do
    sleep 0.02
    queue=$(socket_field r); size=$(tree_bytes $paths)
    if [ "${queue:-0}" = 0 ] && [ "$size" = "$last" ]; then
      stable=$((stable + 1))
      [ "$stable" -ge "$STABLE_POLLS" ] && point_complete "$dir" "$count" && break
      [ "$stable" -ge "$GIVE_UP_POLLS" ] && break
    else
      stable=0
      [ "$size" = "$last" ] || grew=$EPOCHREALTIME
    fi
    last=$size
  done
  POINT_SECONDS=$(awk -v s="$POINT_SENT_SECONDS" -v a="$sent_end" -v b="$grew" \
    'BEGIN { printf "%.3f", s + b - a }')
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
  if [ "$TRANSPORT" != udp ] && awk -v o="${POINT_OFFERED:-0}" -v r="$rate" 'BEGIN { exit !(o < 0.98 * r) }'; then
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
  point_end "$dir" "$count"
  POINT_TICKS=$((ticks1 - ticks0))
  POINT_NS=$((ns1 - ns0))
  printf '%-9s %7s/s x %6s: %s | offered %s/s in %s s cpu %s ticks %s ns hwm %s kB rb %s drops %s%s\n' \
    "$name" "$rate" "$count" "$counted" "$POINT_OFFERED" "$POINT_SECONDS" "$POINT_TICKS" \
    "$POINT_NS" "$POINT_HWM" "$POINT_RB" "${POINT_DROPS:-?}" "$POINT_NOTE" >>"$WORK/points.log"
  log "  $name ${rate}/s x $count: ${counted#*delivered=} (offered ${POINT_OFFERED}/s, ${POINT_SECONDS} s)$POINT_NOTE"
  [ "$KEEP" = 1 ] || rm -rf "$dir"
}

# --- measurements of such runs ----------------------------------------------------------------
declare -A R
# measure_available LIST WHAT: measures (measure NAME) each of the comma list that is available,
# in order, into MEASURED; BASE is rsyslog when it was measured. Fails when none could be.
measure_available() {
  local name wanted
  MEASURED=()
  IFS=, read -r -a wanted <<<"$1"
  for name in "${wanted[@]}"; do
    if available "$name"; then
      measure "$name"
      MEASURED+=("$name")
    fi
  done
  [ ${#MEASURED[@]} -gt 0 ] || { log "no $2 could be measured"; exit 1; }
  BASE=
  for name in "${MEASURED[@]}"; do [ "$name" = rsyslog ] && BASE=rsyslog; done
  return 0
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
HZ=$(getconf CLK_TCK)
# CPU per delivered message in µs, from clock ticks (cpu_us) or schedstat's ns (cpu_ns_us).
cpu_us() { awk -v t="$POINT_TICKS" -v hz="$HZ" -v d="$POINT_DELIVERED" 'BEGIN { if (d > 0) printf "%.3f", t / hz / d * 1e6 }'; }
cpu_ns_us() { awk -v n="$POINT_NS" -v d="$POINT_DELIVERED" 'BEGIN { if (d > 0) printf "%.3f", n / d / 1e3 }'; }

# The worst of every run so far: peak memory and messages out of their sender's order.
note_peaks() {
  local name=$1 hwm=${R[$1,hwm]:-0} disorder=${R[$1,disorder]:-0}
  R[$name,hwm]=$((${POINT_HWM:-0} > hwm ? ${POINT_HWM:-0} : hwm))
  R[$name,disorder]=$((${POINT_DISORDER:-0} > disorder ? ${POINT_DISORDER:-0} : disorder))
}

# The sweep: the delivered fraction, the rate offered and the CPU per message at every rate.
measure_sweep() {
  local name=$1 i
  for i in "${!SWEEP_RATES[@]}"; do
    local rate=${SWEEP_RATES[$i]} count=${SWEEP_COUNTS[$i]}
    run_point "$name" "$rate" "$count"
    note_peaks "$name"
    R[$name,frac,$rate]=$(awk -v d="$POINT_DELIVERED" -v c="$count" 'BEGIN { printf "%.6f", d / c }')
    R[$name,offered,$rate]=$POINT_OFFERED
    R[$name,rb]=$POINT_RB
    R[$name,cpu,$rate]=$(cpu_us)
    R[$name,cpu_ns,$rate]=$(cpu_ns_us)
  done
}

# FLAT_RUNS runs of FLAT_COUNT messages with the senders flat out: delivered per second until the
# last message was in (0 for a run that lost or doubled one), and the CPU per message.
measure_flat() {
  local name=$1 b results=() cpus=()
  for b in $(seq "$FLAT_RUNS"); do
    run_point "$name" 0 "$FLAT_COUNT"
    note_peaks "$name"
    if [ "$POINT_CLEAN" = 1 ]; then
      results+=("$(awk -v n="$POINT_DELIVERED" -v s="$POINT_SECONDS" 'BEGIN { printf "%d", n / s }')")
    else
      results+=(0)  # a message lost or stored twice: no rate to speak of
    fi
    cpus+=("$(cpu_us)")
    log "  $name flat out $b: ${results[-1]}/s"
  done
  R[$name,flat]=$(median "${results[@]}")
  R[$name,flat_all]=$(IFS=/; echo "${results[*]}")
  R[$name,flat_cpu]=$(median "${cpus[@]}")
}

# The highest rate at which a run of PROBE_COUNT messages is clean: BISECTIONS searches.
measure_bisection() {
  local name=$1 b results=()
  for b in $(seq "$BISECTIONS"); do
    # The low end is taken as passing (the sweep shows how well it does); a search in which no
    # probe passes ends there and is reported as "<=10k/s".
    local low=$BISECT_LOW high=$BISECT_HIGH step mid
    for step in $(seq "$BISECT_STEPS"); do
      mid=$(awk -v a="$low" -v b="$high" 'BEGIN { printf "%d", int(sqrt(a * b) / 1000 + 0.5) * 1000 }')
      run_point "$name" "$mid" "$PROBE_COUNT"
      note_peaks "$name"
      if [ "$POINT_CLEAN" = 1 ]; then low=$mid; else high=$mid; fi
    done
    results+=("$low")
    log "  $name zero-loss bisection $b: ${low}/s"
  done
  R[$name,zero]=$(median "${results[@]}")
  R[$name,zero_all]=$(IFS=/; echo "${results[*]}")
}

# --- the table's cells ------------------------------------------------------------------------
ratio() {  # ratio VALUE BASE: " (1.50x)" when both are numbers and BASE is not 0
  awk -v v="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && v != "") printf " (%.2fx)", v / b }'
}
percent() { awk -v f="$1" 'BEGIN { p = f * 100; if (p == 100) print "100%"; else if (p >= 99.9) printf "%.3f%%\n", p; else printf "%.1f%%\n", p }'; }
krate() { awk -v r="$1" 'BEGIN { if (r == "") print "?"; else if (r >= 1000) printf "%.0fk/s\n", r / 1000; else printf "%d/s\n", r }'; }
per_second() { awk -v r="$1" 'BEGIN { if (r == "") print "?"; else printf "%d/s\n", r }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB\n", k / 1024 }'; }
buffer_size() { awk -v b="$1" 'BEGIN { if (b == "") print "?"; else if (b >= 1048576) printf "%.1f MiB\n", b / 1048576; else printf "%d KiB\n", b / 1024 }'; }
zero_rate() { if [ "$1" = "$BISECT_LOW" ]; then echo "<=$(krate "$1")"; else krate "$1"; fi; }
us() { awk -v v="$1" 'BEGIN { printf "%.2f µs\n", v }'; }
label() { case $1 in taldrum) echo Taldrum ;; limit) echo "limit (reference)" ;; *) echo "$1" ;; esac; }

# row CAPTION KEY FORMATTER [RATIO]: one line of the table over MEASURED, with the ratio to BASE.
row() {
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
