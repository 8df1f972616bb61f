#!/bin/sh
# Installs the Debian packages as a new user would, inside a private mount namespace in which /etc,
# /opt, /usr and /var are throw-away overlays over the real folders, so the machine keeps none of
# it: dpkg -i, each package's files, their owners and modes (the README's table), who may read and
# write what, the unit as systemd reads it, the window and the service run by hand as the desktop
# entry and the unit run them, then dpkg -r and dpkg -P and what each keeps. Also lintian, and
# that the service's package pulls in nothing graphical.
#
#   scripts/test-package-deb.sh [service-package window-package]
#     (default: build-pkg/taldrum_<version>_amd64.deb build-pkg/taldrum-window_<version>_amd64.deb)
#
# Needs root, util-linux (unshare, setpriv), iproute2 (ss), bsdutils (logger), systemd
# (systemd-analyze) and lintian. Installing the packages raises net.core.rmem_max, as it does on a
# real machine; the value the machine had is put back at the end.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --inside ]; then
  deb=${1:-$(ls "$here"/build-pkg/taldrum_*_amd64.deb 2>/dev/null | tail -n 1)}
  window_deb=${2:-$(ls "$here"/build-pkg/taldrum-window_*_amd64.deb 2>/dev/null | tail -n 1)}
  [ -f "$deb" ] && [ -f "$window_deb" ] ||
    { echo "No packages: run scripts/package.sh first" >&2; exit 1; }
  case $deb in /*) ;; *) deb="$PWD/$deb" ;; esac
  case $window_deb in /*) ;; *) window_deb="$PWD/$window_deb" ;; esac
  for d in "$deb" "$window_deb"; do
    echo "== lintian $(basename "$d")"
    lintian --fail-on error "$d"
  done
  work=$(mktemp -d /tmp/taldrum-deb-test.XXXXXX)
  rmem_max=$(cat /proc/sys/net/core/rmem_max)
  status=0
  unshare --mount --propagation private "$0" --inside "$work" "$deb" "$window_deb" || status=$?
  if [ "$(cat /proc/sys/net/core/rmem_max)" != "$rmem_max" ]; then
    echo "$rmem_max" >/proc/sys/net/core/rmem_max
  fi
  rm -rf "$work"
  if grep -q '^taldrum:' /etc/passwd; then
    echo "FAIL: the test left the user taldrum on the machine" >&2
    status=1
  fi
  exit $status
fi

work=$2
deb=$3
window_deb=$4
for d in etc opt usr var; do
  mkdir -p "$work/$d.upper" "$work/$d.work" "/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/$d.upper,workdir=$work/$d.work" "/$d"
done
# The machine's systemd, if it runs, sees none of this; the maintainer scripts must not ask it.
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
# A copy of the machine's own install would hide what the package does.
rm -rf /opt/taldrum

. "$here/scripts/checks.sh"
as() {  # as <user> <command...>: the command as that user, with its group and no other
  user=$1
  shift
  if [ "$user" = adm ]; then  # "adm": a member of the group adm, and of no group of Taldrum's
    setpriv --reuid=nobody --regid="$(id -g nobody)" --groups=adm "$@"
  else
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups "$@"
  fi
}
may() { if as "$1" sh -c "$2" 2>/dev/null; then echo ok: "$1 may $3"; else fail "$1 may not $3"; fi; }
may_not() { if as "$1" sh -c "$2" 2>/dev/null; then fail "$1 may $3"; else echo ok: "$1 may not $3"; fi; }
free_port() {
  p=$((20000 + $$ % 30000))
  while [ -n "$(ss -Hlun "sport = :$p")" ]; do p=$((p + 1)); done
  echo $p
}
# Sets the port in the installed settings; the rest of them stays as shipped.
use_port() { sed -i "s/^port=.*/port=$1/" /opt/taldrum/taldrum.ini; }
# listening <port> <runs before>: a run more than before has opened the port.
opened() {
  [ -f /opt/taldrum/audit.log ] || { echo 0; return; }
  grep -c "Syslog port = UDP $1, active" /opt/taldrum/audit.log || true
}
listening() { [ "$(opened "$1")" -gt "$2" ]; }
stored() { grep -qF "$1" /opt/taldrum/127.0.0.1/"$(date +%Y%m%d)".log 2>/dev/null; }
stop() {  # stop <pid>: SIGTERM, and wait for it
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

echo "== what each package holds"
# The service's package must install on a server without a desktop; apt takes what it recommends.
depends=$(dpkg-deb -f "$deb" Depends)
echo "taldrum Depends: $depends"
case "$depends, $(dpkg-deb -f "$deb" Recommends)" in
*qt* | *Qt* | *libgl* | *libGL* | *libegl* | *libEGL* | *libx* | *libX* | *wayland* | *polkit* | \
  *pkexec* | *fontconfig* | *freetype*) fail "the service's package pulls in something graphical" ;;
*) echo "ok: nothing graphical in the service's dependencies" ;;
esac
version=$(dpkg-deb -f "$deb" Version)
window_depends=$(dpkg-deb -f "$window_deb" Depends)
echo "taldrum-window Depends: $window_depends"
case ", $window_depends," in
*", taldrum (= $version),"*) echo "ok: the window needs the service's package of its version" ;;
*) fail "the window's package does not depend on taldrum (= $version)" ;;
esac
check "the window's recommends" "$(dpkg-deb -f "$window_deb" Recommends)" pkexec
for d in "$deb" "$window_deb"; do
  check "$(basename "$d") maintainer scripts" \
    "$(dpkg-deb --ctrl-tarfile "$d" | tar -t | sed 's|^\./||' |
      grep -Ex 'preinst|postinst|prerm|postrm|config|triggers' | sort | tr '\n' ' ')" \
    "$([ "$d" = "$deb" ] && echo 'postinst postrm prerm ')"
done
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort | tr '\n' ' '; }
check "taldrum's files" "$(files "$deb")" "/lib/systemd/system/taldrum.service \
/opt/taldrum/taldrum_service /usr/lib/sysctl.d/30-taldrum.conf /usr/lib/tmpfiles.d/taldrum.conf \
/usr/share/doc/taldrum/changelog.gz /usr/share/doc/taldrum/copyright \
/usr/share/lintian/overrides/taldrum /usr/share/man/man8/taldrum_service.8.gz \
/usr/share/taldrum/taldrum.ini "
check "taldrum-window's files" "$(files "$window_deb")" "/opt/taldrum/lang/english.ini \
/opt/taldrum/lang/french.ini /opt/taldrum/lang/german.ini /opt/taldrum/taldrum_application \
/usr/share/applications/taldrum.desktop /usr/share/doc/taldrum-window/changelog.gz \
/usr/share/doc/taldrum-window/copyright /usr/share/lintian/overrides/taldrum-window \
/usr/share/man/man1/taldrum_application.1.gz \
/usr/share/polkit-1/actions/org.taldrum.application.policy "

echo "== dpkg -i"
dpkg -i "$deb" "$window_deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }

echo "== files, owners and modes (the README's table)"
table=$(sed -n '/^<!-- scripts\/test-package-deb.sh checks the owners and modes/,/^$/p' \
  "$here/README.md" | sed -n 's/^| `\(\/[^`]*\)` | \([a-z]*:[a-z]*\) | \([0-7]*\) |.*/\1 \2 \3/p')
[ -n "$table" ] || fail "no owners and modes found in README.md"
echo "$table" | while read -r path owner mode; do
  check "$path" "$(stat -c '%U:%G %a' "$path" 2>&1)" "$owner $mode"
done
for f in /opt/taldrum/lang/english.ini /opt/taldrum/lang/german.ini /opt/taldrum/lang/french.ini \
  /usr/lib/sysctl.d/30-taldrum.conf /usr/lib/tmpfiles.d/taldrum.conf \
  /usr/share/applications/taldrum.desktop \
  /usr/share/polkit-1/actions/org.taldrum.application.policy; do
  check "$f" "$(stat -c '%U:%G %a' "$f" 2>&1)" "root:root 644"
done
check "default settings" "$(cmp /opt/taldrum/taldrum.ini "$here/packaging/taldrum.ini" && echo same)" same
check "the account" "$(getent passwd taldrum | cut -d: -f6,7)" "/nonexistent:/usr/sbin/nologin"
[ "$(id -u taldrum)" -lt 1000 ] || fail "taldrum is no system account: uid $(id -u taldrum)"

echo "== the unit"
unit=/lib/systemd/system/taldrum.service
check "enable link" "$(readlink /etc/systemd/system/multi-user.target.wants/taldrum.service)" "$unit"
systemd-analyze verify "$unit" >"$work/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.out")"
check "desktop entry" "$(sed -n 's/^Exec=//p' /usr/share/applications/taldrum.desktop)" \
  "pkexec /opt/taldrum/taldrum_application"
check "socket buffer limit" "$([ "$(cat /proc/sys/net/core/rmem_max)" -ge 4194304 ] && echo raised)" raised

echo "== who may write what"
may_not nobody "echo x >>/opt/taldrum/taldrum.ini" "change the settings"
may_not nobody "touch /opt/taldrum/new" "create files in the folder"
may_not nobody "mkdir /opt/taldrum/10.0.0.9" "create folders in the folder"
may_not nobody "mv /opt/taldrum/taldrum_service /opt/taldrum/x" "rename a program"
may_not nobody "echo x >/opt/taldrum/taldrum_application" "change a program"
may_not nobody "echo x >>/opt/taldrum/lang/english.ini" "change a language file"
may_not nobody "touch /opt/taldrum/lang/new.ini" "add a language file"
may taldrum "mkdir /opt/taldrum/10.0.0.9 && echo x >>/opt/taldrum/10.0.0.9/day.log" \
  "create a message folder and file"
may_not taldrum "echo x >>/opt/taldrum/taldrum.ini" "change the settings"
may_not taldrum "rm -f /opt/taldrum/taldrum.ini" "delete the settings"
may_not taldrum "mv /opt/taldrum/taldrum.ini /opt/taldrum/old.ini" "rename the settings"
may_not taldrum "rm -f /opt/taldrum/taldrum_service" "delete a program"
may_not taldrum "echo x >/opt/taldrum/taldrum_service" "change a program"
may_not taldrum "mv /opt/taldrum/lang /opt/taldrum/lang.old" "rename lang/"
may_not taldrum "echo x >>/opt/taldrum/lang/english.ini" "change a language file"
rm -rf /opt/taldrum/10.0.0.9

echo "== --help and --version start nothing"
before=$(ls -A /opt/taldrum)
for program in taldrum_service taldrum_application; do
  check "$program --version" "$(as nobody env -i /opt/taldrum/$program --version)" \
    "$program $(dpkg-query -W -f '${Version}' taldrum)"
  check "$program --help" "$(as nobody env -i /opt/taldrum/$program --help | head -n 1 | cut -d' ' -f1,2)" \
    "Usage: $program"
done
check "files after --help and --version" "$(ls -A /opt/taldrum)" "$before"

echo "== the window, as root, stores a message"
port=$(free_port)
use_port "$port"
QT_QPA_PLATFORM=offscreen /opt/taldrum/taldrum_application >"$work/window.out" 2>&1 &
window=$!
wait_for 30 listening "$port" 0 || fail "the window did not listen on $port: $(cat "$work/window.out")"
logger --udp -n 127.0.0.1 -P "$port" "stored by the window"
wait_for 10 stored "stored by the window" || fail "the window did not store its message"
stop $window

echo "== the service, as the unit runs it, appends to the window's files"
# The unit's own account and capabilities, with no way to gain others.
# (Not $user, which as() sets.)
unit_user=$(sed -n 's/^User=//p' "$unit")
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit" | tr 'A-Z' 'a-z')
run_service() {
  (
    umask "$(sed -n 's/^UMask=//p' "$unit")"
    exec setpriv --reuid="$unit_user" --regid="$(sed -n 's/^Group=//p' "$unit")" --clear-groups \
      --inh-caps="-all,+${caps#cap_}" --ambient-caps="+${caps#cap_}" \
      --bounding-set="-all,+${caps#cap_}" --no-new-privs \
      /opt/taldrum/taldrum_service >"$work/service.out" 2>&1
  ) &
  service=$!
}
runs=$(opened "$port")
run_service
wait_for 30 listening "$port" "$runs" || fail "the service did not listen on $port: $(cat "$work/service.out")"
buffer=$(ss -Hulnm "sport = :$port" | sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p')
echo "socket receive buffer under the unit's rights: $buffer bytes"
check "socket receive buffer" "$buffer" 8388608
logger --udp -n 127.0.0.1 -P "$port" "stored by the service"
wait_for 10 stored "stored by the service" || fail "the service did not store its message"
stop $service
# logger sends RFC 5424 lines; the text is their end.
check "messages" "$(sed 's/.*\] //; s/\r$//' /opt/taldrum/127.0.0.1/"$(date +%Y%m%d)".log)" \
  "stored by the window
stored by the service"
check "audit log's last line" "$(tail -n 1 /opt/taldrum/audit.log | cut -c21- | tr -d '\r')" Exiting
check "error log" "$(cat /opt/taldrum/error.log 2>/dev/null)" ""

echo "== who may read the logs and the message files (the README's table)"
# The service makes the error log: a message for a folder that it may not write costs a line.
sed -i "s/^file_name_format=.*/file_name_format='lang'\\\\'refused.log'/" /opt/taldrum/taldrum.ini
runs=$(opened "$port")
run_service
wait_for 30 listening "$port" "$runs" || fail "the service did not listen on $port: $(cat "$work/service.out")"
logger --udp -n 127.0.0.1 -P "$port" "refused"
wait_for 10 grep -q "LogMessage: File access denied" /opt/taldrum/error.log ||
  fail "no error line for a message to lang/: $(cat /opt/taldrum/error.log 2>&1)"
stop $service
cp /usr/share/taldrum/taldrum.ini /opt/taldrum/taldrum.ini
use_port "$port"
# The window (root) made the audit log, the message folder and file; the service the error log.
day=/opt/taldrum/127.0.0.1/$(date +%Y%m%d).log
for f in /opt/taldrum/audit.log "$day" /opt/taldrum/error.log; do
  [ -f "$f" ] || fail "$f is missing"
  check "$f: no rights for others" "$(stat -c %A "$f" | cut -c8-10)" ---
  may_not nobody "cat $f" "read $f"
  may adm "cat $f >/dev/null" "read $f"
  may_not adm ": >>$f" "append to $f"
  may taldrum ": >>$f" "append to $f"
done
may_not nobody "ls /opt/taldrum/127.0.0.1" "list a message folder"
may adm "ls /opt/taldrum/127.0.0.1 >/dev/null" "list a message folder"
may_not adm "touch /opt/taldrum/127.0.0.1/new.log" "create a message file"
may taldrum "touch /opt/taldrum/127.0.0.1/new.log" "create a message file in the window's folder"
rm -f /opt/taldrum/127.0.0.1/new.log
may nobody "cat /opt/taldrum/taldrum.ini >/dev/null" "read the settings"
may nobody "ls /opt/taldrum >/dev/null" "list the program folder"

if [ -z "$(ss -Hlun 'sport = :514')" ]; then
  echo "== what a new user does: the shipped settings, logger to port 514"
  cp /usr/share/taldrum/taldrum.ini /opt/taldrum/taldrum.ini
  runs=$(opened 514)
  run_service
  wait_for 30 listening 514 "$runs" || fail "the service did not listen on 514: $(cat "$work/service.out")"
  logger --udp -n 127.0.0.1 -P 514 hello
  wait_for 10 stored hello || fail "hello is not in /opt/taldrum/127.0.0.1/$(date +%Y%m%d).log"
  stop $service
else
  echo "skipped: port 514 is taken on this machine, so no run on the shipped settings"
fi

echo "== dpkg -r taldrum-window takes the window and leaves the service"
use_port 5140
dpkg -r taldrum-window >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -r taldrum-window"; }
for f in /opt/taldrum/taldrum_application /opt/taldrum/lang /usr/share/applications/taldrum.desktop \
  /usr/share/polkit-1/actions/org.taldrum.application.policy; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r taldrum-window"
done
for f in /opt/taldrum/taldrum_service "$unit" /opt/taldrum/taldrum.ini; do
  [ -e "$f" ] || fail "$f went with dpkg -r taldrum-window"
done

echo "== dpkg -r keeps the settings, the logs and the message files"
dpkg -r taldrum >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -r"; }
for f in /opt/taldrum/taldrum_service "$unit" /usr/lib/sysctl.d/30-taldrum.conf \
  /usr/lib/tmpfiles.d/taldrum.conf /usr/share/man/man8/taldrum_service.8.gz; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
check "settings after dpkg -r" "$(grep '^port=' /opt/taldrum/taldrum.ini)" "port=5140"
[ -s /opt/taldrum/audit.log ] || fail "the audit log went with dpkg -r"
stored "stored by the service" || fail "the message files went with dpkg -r"
getent passwd taldrum >/dev/null || fail "the account went with dpkg -r"

echo "== dpkg -P removes the settings, the logs and the enablement; message files stay"
dpkg -P taldrum >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -P"; }
check "after dpkg -P" "$(cd /opt/taldrum && find . | sort | tr '\n' ' ')" \
  ". ./127.0.0.1 ./127.0.0.1/$(date +%Y%m%d).log "
[ ! -e /etc/systemd/system/multi-user.target.wants/taldrum.service ] &&
  [ ! -L /etc/systemd/system/multi-user.target.wants/taldrum.service ] ||
  fail "the enable link is still there after dpkg -P"

finish package
