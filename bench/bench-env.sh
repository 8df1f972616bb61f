# Sourced by the benchmark scripts after they set KEEP: a work folder WORK, removed at exit unless
# KEEP=1; PID, the receiver under test, killed at exit if it still runs; and the port helpers.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/taldrum-bench.XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  if [ "$KEEP" = 0 ]; then rm -rf "$WORK"; else log "kept $WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A UDP or TCP port bound by anyone, on the wildcard address too (Taldrum binds 0.0.0.0).
port_in_use() { [ -n "$(ss -Htunl "sport = :$1" 2>/dev/null)" ]; }

# A high port that nobody held a moment ago.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || break
  done
  echo "$port"
}
