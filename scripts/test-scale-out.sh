#!/usr/bin/env bash
# Two receivers behind Linux IPVS with source hashing, in network namespaces on one machine (see
# docs/scale-out.md): senders on eight source addresses send to a virtual address; every message
# must be stored exactly once, and each sender's messages all on one node.
#
#   scripts/test-scale-out.sh [BUILD_DIR]     (default: build; needs root, ipvsadm, python3)
#
# Where the kernel has no IPVS it says so and exits 0: there is nothing to test there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SERVICE=$(realpath "$BUILD/service/taldrum_service")
SENDERS=8
PER_SENDER=2000

skip() { echo "scale-out test skipped: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "it needs root (network namespaces)"
command -v ipvsadm >/dev/null || skip "ipvsadm is not installed (apt-get install ipvsadm)"
command -v python3 >/dev/null || skip "python3 is not installed"
[ -x "$SERVICE" ] || { echo "no $SERVICE: build it first" >&2; exit 1; }

NS=(tso-dir tso-a tso-b tso-cli)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/taldrum-scale-out.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${NS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

for ns in "${NS[@]}"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
# IPVS is per namespace; asking for its table loads the module where the kernel has one.
ip netns exec tso-dir ipvsadm -Ln >/dev/null 2>&1 || true
ip netns exec tso-dir test -e /proc/net/ip_vs || skip "this kernel has no IPVS (ip_vs)"

# client 10.99.0.2-9 ── director 10.99.0.1 (VIP 10.99.0.100); director 10.99.1.1 ── node a
# 10.99.1.11; director 10.99.2.1 ── node b 10.99.2.12.
veth_link() {  # veth_link NS1 IF1 ADDR1 NS2 IF2 ADDR2
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"; ip -n "$1" link set "$2" up
  ip -n "$4" addr add "$6" dev "$5"; ip -n "$4" link set "$5" up
}
veth_link tso-cli c0 10.99.0.2/24 tso-dir d0 10.99.0.1/24
veth_link tso-dir d1 10.99.1.1/24 tso-a a0 10.99.1.11/24
veth_link tso-dir d2 10.99.2.1/24 tso-b b0 10.99.2.12/24
for i in $(seq 3 $((SENDERS + 1))); do ip -n tso-cli addr add "10.99.0.$i/24" dev c0; done
ip -n tso-dir addr add 10.99.0.100/32 dev d0
ip netns exec tso-dir sysctl -qw net.ipv4.ip_forward=1
ip -n tso-a route add default via 10.99.1.1
ip -n tso-b route add default via 10.99.2.1

ip netns exec tso-dir ipvsadm -A -u 10.99.0.100:514 -s sh
ip netns exec tso-dir ipvsadm -a -u 10.99.0.100:514 -r 10.99.1.11:514 -m
ip netns exec tso-dir ipvsadm -a -u 10.99.0.100:514 -r 10.99.2.12:514 -m

for node in a b; do
  mkdir -p "$WORK/$node"
  cp "$SERVICE" "$WORK/$node/taldrum_service"
  # One folder per sender; "out" quoted, or its "t" would insert the time.
  printf "[taldrum]\r\nport=514\r\nfile_name_format=%s\r\n" "'out'\\%\\yyyymmdd'.log'" \
    >"$WORK/$node/taldrum.ini"
  (cd "$WORK/$node" && exec ip netns exec "tso-$node" ./taldrum_service >stdout.log 2>&1) &
  PIDS+=($!)
done
for node in a b; do
  for _ in $(seq 100); do
    [ -n "$(ip netns exec "tso-$node" ss -Hunl 'sport = :514')" ] && break
    sleep 0.1
  done
done

ip netns exec tso-cli python3 - "$SENDERS" "$PER_SENDER" <<'EOF'
import socket, sys, time
senders, count = int(sys.argv[1]), int(sys.argv[2])
sockets = []
for i in range(senders):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"10.99.0.{i + 2}", 0))
    sockets.append(s)
for n in range(count):
    for i, s in enumerate(sockets):
        s.sendto(f"<13>scale-out sender {i} message {n}".encode(), ("10.99.0.100", 514))
    if n % 100 == 99:
        time.sleep(0.01)  # about 8,000 a second: nothing is lost for want of buffer
EOF
sleep 2
for pid in "${PIDS[@]}"; do kill -TERM "$pid"; done
for pid in "${PIDS[@]}"; do wait "$pid" || true; done
PIDS=()

failed=0
total=0
for i in $(seq 2 $((SENDERS + 1))); do
  sender=10.99.0.$i
  nodes=()
  lines=0
  for node in a b; do
    if [ -d "$WORK/$node/out/$sender" ]; then
      nodes+=("$node")
      lines=$((lines + $(cat "$WORK/$node/out/$sender"/*.log | wc -l)))
    fi
  done
  total=$((total + lines))
  echo "$sender: node ${nodes[*]:-none}, $lines messages"
  [ "${#nodes[@]}" = 1 ] || { echo "  FAILED: on ${#nodes[@]} nodes, not one"; failed=1; }
  [ "$lines" = "$PER_SENDER" ] || { echo "  FAILED: $lines stored, $PER_SENDER sent"; failed=1; }
done
echo "stored $total of $((SENDERS * PER_SENDER))"
[ "$failed" = 0 ]
