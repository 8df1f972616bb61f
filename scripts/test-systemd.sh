#!/usr/bin/env bash
# Installs the Debian package into a minimal Debian 12 that boots its own systemd in a container
# (systemd-nspawn, private network) and checks what only a real systemd shows: the unit enabled and
# running, its lines in the journal with their priorities, a start on a busy port failing and
# recovering, a crash restarted, a reload under load losing no datagram, who may read the files,
# message paths the unit's sandbox would swallow, and removal, purge and reinstall.
#
#   scripts/test-systemd.sh [package]    (default: build-pkg/taldrum_<version>_amd64.deb)
#
# Needs root, debootstrap, systemd-container (systemd-nspawn), util-linux (nsenter), gcc, and
# taldrum_loadgen and taldrum_losscount from a build (build-pkg/ or build/). The container's root
# is made once with debootstrap from the mirror apt uses and kept in /var/cache/taldrum-test;
# every run works on a fresh copy of it (rm -rf /var/cache/taldrum-test makes a new one). Only
# the package's dependencies are fetched, from that mirror, before the container starts; the
# container itself has no network but its own loopback.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/checks.sh"

started=$SECONDS
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# within <seconds> <command...>: true once the command succeeds, tried until that much time has
# passed by the clock; a try that enters the container takes long enough that a count of tries
# would stretch the limit.
within() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt $deadline ] || return 1
    sleep 0.1
  done
}
say() { echo "== $* ($((SECONDS - started)) s)"; }
die() {
  echo "FAIL: $*" >&2
  exit 1
}

deb=${1:-$(ls "$here"/build-pkg/taldrum_*_amd64.deb 2>/dev/null | tail -n 1)}
[ -f "$deb" ] || die "no package: run scripts/package.sh first"
case $deb in /*) ;; *) deb="$PWD/$deb" ;; esac
tool() {  # tool <name>: the benchmark program from the first build that has it
  for dir in "$here/build-pkg" "$here/build"; do
    if [ -x "$dir/bench/$1" ]; then
      echo "$dir/bench/$1"
      return
    fi
  done
  die "no $1 in build-pkg/ or build/: build the project first"
}
loadgen=$(tool taldrum_loadgen) || exit 1
losscount=$(tool taldrum_losscount) || exit 1
[ "$(id -u)" -eq 0 ] || die "needs root (a container boots its own systemd)"
for t in debootstrap systemd-nspawn nsenter gcc; do
  command -v $t >/dev/null || die "$t is missing: scripts/install-deps.sh test installs it"
done

# The one reason to skip: a kernel or sandbox that grants no namespaces, where no container can
# boot at all. Anything else that keeps the container from booting is a failure.
if ! probe=$(unshare --mount --pid --net --uts --ipc --fork true 2>&1); then
  echo "SKIPPED: this machine grants no namespaces, so no container can boot: $probe"
  exit 0
fi

# --- the container's root, made once ---------------------------------------------------------

mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
  grep -v -- '-security' | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) bookworm .*/\2/p' \
  /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
include=systemd,systemd-sysv,dbus,iproute2,acl,adduser,procps
cache=/var/cache/taldrum-test
pristine=$cache/bookworm-minbase
recipe="bookworm minbase $include $mirror"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ "$(cat "$pristine.recipe" 2>/dev/null)" != "$recipe" ] || [ ! -x "$pristine/usr/bin/systemctl" ]; then
  say "debootstrap: $recipe"
  rm -rf --one-file-system "$pristine" "$pristine.new" "$pristine.recipe"
  if ! debootstrap --variant=minbase --include="$include" bookworm "$pristine.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    die "debootstrap from $mirror"
  fi
  mv "$pristine.new" "$pristine"
  echo "$recipe" >"$pristine.recipe"
else
  say "the container's root from $pristine"
fi

work=$(mktemp -d /var/tmp/taldrum-systemd.XXXXXX)
root=$work/root
nspawn=
leader=
rmem_max=$(cat /proc/sys/net/core/rmem_max)
teardown() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGTERM asks nspawn to shut the container down cleanly; what outlasts that is killed.
    kill -TERM "$nspawn" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn" 2>/dev/null; then
      [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn" 2>/dev/null
    fi
    wait "$nspawn" 2>/dev/null
  fi
  # nspawn mounts in its own namespace, but a run cut short mid-way must not leave a mount here
  # for rm to descend into.
  grep -o " $work/[^ ]*" /proc/self/mountinfo | sort -r | while read -r m; do umount -l "$m"; done
  rm -rf --one-file-system "$work"
  if [ "$(cat /proc/sys/net/core/rmem_max)" != "$rmem_max" ]; then
    echo "$rmem_max" >/proc/sys/net/core/rmem_max
  fi
  echo "== total $((SECONDS - started)) s"
  exit $status
}
trap teardown EXIT
trap 'exit 130' INT TERM

cp -a "$pristine" "$root" || die "copying the container's root"
exec 9>&-
ctdir=/root/taldrum-test
mkdir -p "$root$ctdir"
cp "$deb" "$loadgen" "$losscount" "$root$ctdir/"
ctdeb=$ctdir/$(basename "$deb")
# Holds a UDP port the way another syslog daemon would, with no SO_REUSEADDR to share it.
cat >"$work/holdport.c" <<'EOF'
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
int main(int argc, char** argv) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0) { perror("bind"); return 1; }
  for (;;) pause();
}
EOF
gcc -static -O2 -o "$root$ctdir/holdport" "$work/holdport.c" || die "compiling the port holder"

# The package's dependencies, from the mirror, while the root still shares this machine's
# network: the container that installs them has none.
say "dependencies of $(basename "$deb")"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
in_root() {
  systemd-nspawn --quiet --register=no --keep-unit -D "$root" \
    --setenv=DEBIAN_FRONTEND=noninteractive "$@"
}
if ! in_root apt-get install -y -q --download-only "$ctdeb" >"$work/apt.out" 2>&1; then
  # A root kept from an earlier run may list versions the mirror has since dropped.
  in_root apt-get update -q >>"$work/apt.out" 2>&1
  in_root apt-get install -y -q --download-only "$ctdeb" >>"$work/apt.out" 2>&1 ||
    { cat "$work/apt.out"; die "fetching the package's dependencies from $mirror"; }
fi

# The package raises net.core.rmem_max so the service gets its 8 MiB socket buffer. Where the
# kernel keeps that limit for the whole machine (Debian 12's does), the postinst in a container
# cannot raise it, so it is raised here as the postinst would on a real machine, and put back at
# the end.
wanted=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/sysctl.d/30-taldrum.conf 2>/dev/null |
  sed -n 's/^net\.core\.rmem_max *= *//p')
if [ -n "$wanted" ] && [ "$rmem_max" -lt "$wanted" ]; then echo "$wanted" >/proc/sys/net/core/rmem_max; fi

# --- boot ------------------------------------------------------------------------------------

say "boot"
# --register=no --keep-unit: no machined or system bus asked, so this works on a machine that
# does not run systemd itself.
systemd-nspawn --boot -D "$root" --register=no --keep-unit --private-network --console=read-only \
  --machine="taldrum-test-$$" >"$work/boot.log" 2>&1 &
nspawn=$!
in_ct() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
booted() {
  if ! kill -0 "$nspawn" 2>/dev/null; then
    tail -n 30 "$work/boot.log" >&2
    die "systemd-nspawn ended before the container booted"
  fi
  leader=$(ps -o pid= --ppid "$nspawn" | head -n 1 | tr -d ' ')
  [ -n "$leader" ] && [ "$(cat /proc/"$leader"/comm 2>/dev/null)" = systemd ] &&
    in_ct test -S /run/systemd/private
}
if ! within 60 booted; then
  tail -n 30 "$work/boot.log" >&2
  die "the container did not boot"
fi
state=$(in_ct timeout 90 systemctl is-system-running --wait)
echo "system: $state"
case $state in
  running) ;;
  degraded) in_ct systemctl --failed --no-legend ;;
  *) die "the container's system is $state" ;;
esac

opt=$root/opt/taldrum
today=$(in_ct date +%Y%m%d)
msgs=$opt/127.0.0.1/$today.log
prop() { in_ct systemctl show -P "$1" taldrum; }
running() { [ "$(in_ct systemctl show -P ActiveState -P SubState taldrum | tr '\n' /)" = active/running/ ]; }
stored() { grep -qF -- "$2" "$1" 2>/dev/null; }
send() { in_ct logger "$@"; }
word() { echo "$1-$RANDOM$RANDOM"; }
count_in() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
more_than() { [ "$(count_in "$1" "$2")" -gt "$3" ]; }
# What the service itself wrote, without systemd's own lines about the unit.
journal() { in_ct journalctl -b -o cat --no-pager _SYSTEMD_UNIT=taldrum.service "$@"; }
# Changes the settings in place, so the file keeps its owner, mode and ACL.
edit_ini() {
  sed "$1" "$opt/taldrum.ini" >"$work/edited.ini" && cat "$work/edited.ini" >"$opt/taldrum.ini"
}
# The shipped settings and a running service, whatever the check before left.
fresh_start() {
  cp "$work/taldrum.ini" "$opt/taldrum.ini"
  in_ct systemctl reset-failed taldrum 2>/dev/null
  in_ct timeout 30 systemctl restart taldrum
  within 10 running || fail "taldrum.service does not run again: $(in_ct systemctl status taldrum)"
}

# --- 1. install ------------------------------------------------------------------------------

say "1. install"
# What installing it adds to the minimal system: by its Depends alone, and with the Recommends
# that apt installs by default.
adds() {
  in_ct apt-get install -s "$@" "$ctdeb" 2>&1 | sed -n 's/^Inst \([^ ]*\) .*/\1/p' | grep -vx taldrum |
    tr '\n' ' '
}
needed=$(adds --no-install-recommends)
all=$(adds)
recommended=$(for p in $all; do case " $needed " in *" $p "*) ;; *) echo -n "$p " ;; esac; done)
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
echo "added by Depends: $(echo $needed | wc -w) packages: ${needed:-none}"
echo "added by Recommends: $(echo $recommended | wc -w) packages: ${recommended:-none}"
if ! in_ct apt-get install -y -q "$ctdeb" >"$work/install.out" 2>&1; then
  cat "$work/install.out"
  die "apt-get install $(basename "$deb")"
fi
echo "ok: apt-get install $(basename "$deb")"
kib() {
  [ $# -gt 0 ] || { echo 0; return; }
  in_ct dpkg-query -W -f '${Installed-Size}\n' "$@" | awk '{s += $1} END {print s + 0}'
}
echo "installed size: taldrum $(kib taldrum) KiB; what Depends added $(kib $needed) KiB;" \
  "what Recommends added $(kib $recommended) KiB"
cp "$opt/taldrum.ini" "$work/taldrum.ini"
check "taldrum.service enabled" "$(in_ct systemctl is-enabled taldrum)" enabled
within 10 running
check "taldrum.service" "$(prop ActiveState) ($(prop SubState))" "active (running)"
echo "socket receive buffer: $(in_ct ss -Hulnm 'sport = :514' | sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p') bytes"
hello=$(word hello)
send --udp -n 127.0.0.1 -P 514 "$hello"
if within 5 stored "$msgs" "$hello"; then
  echo "ok: $hello stored in /opt/taldrum/127.0.0.1/$today.log"
else
  fail "$hello is not in /opt/taldrum/127.0.0.1/$today.log"
fi

# --- 2. journal ------------------------------------------------------------------------------

say "2. journal"
info=$(journal -p info)
notice=$(journal -p notice)
for line in Starting "Syslog port = UDP 514, active"; do
  if ! grep -qF -- "$line" <<<"$info"; then
    fail "the journal has no \"$line\" of the service's at priority info"
  elif grep -qF -- "$line" <<<"$notice"; then
    fail "the journal has \"$line\" at a priority above info"
  else
    echo "ok: \"$line\" in the journal at priority info"
  fi
done
if grep -q '^<[0-7]>' <<<"$info"; then fail "a priority prefix shows in the journal's text"; fi
# A message the service cannot store: its sender's folder is a file.
rm -rf "$opt/127.0.0.3"
touch "$opt/127.0.0.3"
in_ct "$ctdir/taldrum_loadgen" --port 514 --count 1 --senders 1 --first-source 127.0.0.3 >/dev/null
if within 5 grep -q 'LogMessage: ' "$opt/error.log"; then
  echo "ok: error.log: $(tail -n 1 "$opt/error.log" | tr -d '\r')"
else
  fail "no error.log line for a message that cannot be stored"
fi
err_in_journal() { journal -p err | grep 'LogMessage: ' >/dev/null; }
if within 5 err_in_journal; then
  echo "ok: the error-log line in the journal at priority err"
else
  fail "the error-log line is not in the journal at priority err"
fi
rm -f "$opt/127.0.0.3"

# --- 3. busy port ----------------------------------------------------------------------------

say "3. busy port"
in_ct systemctl stop taldrum
in_ct systemd-run --quiet --unit=taldrum-test-holder "$ctdir/holdport" 514
held() { [ -n "$(in_ct ss -Hlun 'sport = :514')" ]; }
within 5 held || fail "the port holder did not bind UDP 514"
if in_ct timeout 30 systemctl start taldrum 2>/dev/null; then
  fail "systemctl start taldrum succeeded on a busy port"
else
  echo "ok: systemctl start taldrum fails on a busy port"
fi
# With Restart= the unit waits to be started again rather than staying failed.
state="$(prop ActiveState) ($(prop SubState), $(prop Result))"
case $state in
  "failed "* | "activating (auto-restart, exit-code)" | "activating (auto-restart, protocol)")
    echo "ok: taldrum.service is $state" ;;
  *) fail "taldrum.service is $state, not failed" ;;
esac
reason="Could not bind socket. Address and port are already in use."
if journal | grep -F "$reason" >/dev/null; then
  echo "ok: the journal says: $reason"
else
  fail "the journal does not say: $reason"
fi
in_ct systemctl stop taldrum-test-holder
# Serving: running, and the port is bound again, which with the holder gone only the service can.
serving() { running && held; }
if within 15 serving; then
  echo "ok: systemd started taldrum again by itself once the port was free"
else
  echo "systemd did not start taldrum on UDP 514 by itself within 15 s of the port being freed"
  in_ct systemctl reset-failed taldrum
  in_ct timeout 30 systemctl start taldrum
  if within 5 serving; then
    echo "ok: reset-failed and start run it on UDP 514"
  else
    fail "neither systemd by itself nor reset-failed and start run taldrum on UDP 514 again"
  fi
fi
freed=$(word freed)
send --udp -n 127.0.0.1 -P 514 "$freed"
if within 5 stored "$msgs" "$freed"; then echo "ok: stores once the port is free"; else fail "does not store once the port is free"; fi

# --- 4. crash --------------------------------------------------------------------------------

say "4. crash"
running || fresh_start
before=$(prop MainPID)
in_ct systemctl kill -s SIGKILL taldrum
restarted() { running && [ "$(prop MainPID)" != "$before" ]; }
if within 10 restarted; then
  echo "ok: restarted after SIGKILL: main PID $before, now $(prop MainPID)"
  crash=$(word crash)
  send --udp -n 127.0.0.1 -P 514 "$crash"
  within 5 stored "$msgs" "$crash" || fail "the restarted service does not store"
else
  fail "not restarted within 10 s of SIGKILL: $(prop ActiveState) ($(prop SubState))"
fi

# --- 5. reload -------------------------------------------------------------------------------

say "5. reload"
running || fresh_start
before=$(prop MainPID)
mark=$(wc -l <"$opt/audit.log")
count=100000
in_ct "$ctdir/taldrum_loadgen" --port 514 --rate 20000 --count $count --senders 1 \
  --first-source 127.0.0.9 >"$work/loadgen.out" 2>&1 &
sender=$!
sleep 2
edit_ini '/^\[taldrum\]/a tcp_port=1514'
if in_ct timeout 30 systemctl reload taldrum; then
  echo "ok: systemctl reload taldrum, with a stream arriving"
else
  fail "systemctl reload taldrum"
fi
wait $sender
echo "sender: $(cat "$work/loadgen.out")"
stream=$opt/127.0.0.9/$today.log
arrived() { [ "$(wc -l <"$stream" 2>/dev/null || echo 0)" -ge $count ]; }
within 10 arrived
echo "stored: $(wc -l <"$stream" 2>/dev/null || echo 0) lines of $count sent"
if result=$(in_ct "$ctdir/taldrum_losscount" --count $count /opt/taldrum/127.0.0.9 2>&1); then
  echo "ok: every datagram stored exactly once: $result"
else
  fail "not every datagram stored exactly once: $result"
fi
check "after reload" "$(prop ActiveState), main PID $(prop MainPID)" "active, main PID $before"
after=$(tail -n +"$((mark + 1))" "$opt/audit.log" | cut -c21- | tr -d '\r')
if awk '/^Exiting$/ {e = 1} e && /^Starting$/ {s = 1} s && /^Syslog port = TCP 1514, active$/ {t = 1}
  END {exit !t}' <<<"$after"; then
  echo "ok: the audit log shows Exiting, then a start-up with TCP 1514"
else
  fail "the audit log after reload is not Exiting, Starting, ..., Syslog port = TCP 1514, active: $(echo $after)"
fi
tcp=$(word tcp)
send --tcp -n 127.0.0.1 -P 1514 "$tcp" 2>/dev/null
if within 5 stored "$msgs" "$tcp"; then echo "ok: TCP 1514 stores after reload"; else fail "TCP 1514 does not store after reload"; fi

runs=$(count_in "$opt/audit.log" "Syslog port = UDP 5514, active")
edit_ini 's/^port=.*/port=5514/'
in_ct timeout 30 systemctl reload taldrum || fail "systemctl reload taldrum with a new port"
within 10 more_than "$opt/audit.log" "Syslog port = UDP 5514, active" "$runs"
moved=$(word moved)
send --udp -n 127.0.0.1 -P 5514 "$moved"
if within 5 stored "$msgs" "$moved"; then echo "ok: UDP 5514 stores after reload"; else fail "UDP 5514 does not store after reload"; fi

# SIGHUP as the reload does it: the shipped settings back, the service the same process.
before=$(prop MainPID)
runs=$(count_in "$opt/audit.log" "Syslog port = UDP 514, active")
cp "$work/taldrum.ini" "$opt/taldrum.ini"
in_ct kill -HUP "$before"
if within 10 more_than "$opt/audit.log" "Syslog port = UDP 514, active" "$runs"; then
  echo "ok: kill -HUP reads the settings again"
else
  fail "kill -HUP did not start the receiver again on UDP 514"
fi
check "after kill -HUP" "$(prop ActiveState), main PID $(prop MainPID)" "active, main PID $before"
hup=$(word hup)
send --udp -n 127.0.0.1 -P 514 "$hup"
if within 5 stored "$msgs" "$hup"; then echo "ok: UDP 514 stores after kill -HUP"; else fail "UDP 514 does not store after kill -HUP"; fi

# --- 6. permissions --------------------------------------------------------------------------

say "6. permissions"
running || fresh_start
in_ct useradd --no-create-home --user-group outsider
in_ct useradd --no-create-home --user-group --groups adm admreader
for f in "/opt/taldrum/127.0.0.1/$today.log" /opt/taldrum/audit.log /opt/taldrum/error.log; do
  if [ ! -e "$root$f" ]; then
    fail "$f is missing"
  elif in_ct runuser -u outsider -- cat "$f" >/dev/null 2>&1; then
    fail "a user in neither taldrum nor adm may read $f ($(stat -c %A "$root$f"))"
  else
    echo "ok: a user in neither taldrum nor adm may not read $f"
  fi
done
if in_ct runuser -u admreader -- cat "/opt/taldrum/127.0.0.1/$today.log" >/dev/null; then
  echo "ok: a user in adm may read a message file"
else
  fail "a user in adm may not read /opt/taldrum/127.0.0.1/$today.log"
fi

# --- 7. vanishing paths ----------------------------------------------------------------------

say "7. vanishing paths"
# Folders the unit's sandbox makes private to it: a message stored there would be gone for
# everyone else, so the receiver must say it could not store it.
for pattern in "'..\\..\\dev\\shm\\x.log'" "'..\\..\\tmp\\x.log'"; do
  # From the environment, as awk -v would read "\t" in the pattern as a tab.
  P=$pattern awk '/^file_name_format=/ {$0 = "file_name_format=" ENVIRON["P"]} {print}' \
    "$work/taldrum.ini" >"$opt/taldrum.ini"
  in_ct timeout 30 systemctl restart taldrum
  within 10 running || fail "taldrum.service does not run with file_name_format=$pattern"
  errors=$(wc -l <"$opt/error.log" 2>/dev/null || echo 0)
  lost=$(word vanish)
  send --udp -n 127.0.0.1 -P 514 "$lost"
  logged() {
    tail -n +"$((errors + 1))" "$opt/error.log" 2>/dev/null |
      grep -E '^[0-9]{4}\.[0-9]{2}\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} LogMessage: ' >/dev/null
  }
  if within 5 logged; then
    echo "ok: file_name_format=$pattern: error.log says $(tail -n 1 "$opt/error.log" | cut -c21- | tr -d '\r')"
  else
    fail "file_name_format=$pattern: no LogMessage line in error.log"
  fi
  if in_ct grep -qF "$lost" /dev/shm/x.log 2>/dev/null; then echo "the message went to /dev/shm/x.log"; fi
  if in_ct sh -c 'cat /tmp/systemd-private-*-taldrum.service-*/tmp/x.log' 2>/dev/null | grep -F "$lost" >/dev/null; then
    echo "the message went to the unit's private /tmp"
  fi
done
fresh_start

# --- 8. remove, purge, reinstall -------------------------------------------------------------

say "8. remove, purge, reinstall"
in_ct apt-get remove -y -q taldrum >"$work/remove.out" 2>&1 || { cat "$work/remove.out"; fail "apt-get remove taldrum"; }
check "after remove: the service" "$(in_ct systemctl is-active taldrum)" inactive
check "after remove: its processes" "$(in_ct pgrep -c taldrum_service)" 0
for f in /opt/taldrum/taldrum_service /lib/systemd/system/taldrum.service; do
  [ ! -e "$root$f" ] || fail "$f is still there after remove"
done
for f in /opt/taldrum/taldrum.ini /opt/taldrum/audit.log /opt/taldrum/error.log "/opt/taldrum/127.0.0.1/$today.log"; do
  if [ -e "$root$f" ]; then echo "ok: $f stays after remove"; else fail "$f went with remove"; fi
done
in_ct dpkg --purge taldrum >"$work/purge.out" 2>&1 || { cat "$work/purge.out"; fail "dpkg --purge taldrum"; }
for f in /opt/taldrum/taldrum.ini /opt/taldrum/audit.log /opt/taldrum/error.log \
  /etc/systemd/system/multi-user.target.wants/taldrum.service; do
  if [ -e "$root$f" ] || [ -L "$root$f" ]; then fail "$f stays after purge"; else echo "ok: $f goes with purge"; fi
done
if stored "$msgs" "$hello"; then echo "ok: message files stay after purge"; else fail "message files went with purge"; fi
in_ct apt-get install -y -q "$ctdeb" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "apt-get install after purge"; }
within 10 running
check "after reinstall" "$(prop ActiveState) ($(prop SubState))" "active (running)"
again=$(word again)
send --udp -n 127.0.0.1 -P 514 "$again"
if within 5 stored "$msgs" "$again"; then echo "ok: stores after reinstall"; else fail "does not store after reinstall"; fi

if [ $failures -gt 0 ]; then
  echo "== the unit's journal, the end of it"
  in_ct journalctl -u taldrum -b --no-pager -n 40
fi
finish systemd
