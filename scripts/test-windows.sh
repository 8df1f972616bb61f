#!/bin/sh
# Builds the Windows executables with mingw-w64 and runs every test executable under Wine.
#
#   scripts/test-windows.sh [build folder]     (default: build-win)
#
# Needs cmake, ninja-build, googletest, g++-mingw-w64-x86-64-posix, wine, wine64 and Xvfb
# (scripts/install-deps.sh test). The Wine prefix lives in the build folder and is made on the
# first run; the window tests get an X server of their own; a second pass runs the locale and path
# tests under the Japanese ANSI code page.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build-win"}
case $build in /*) ;; *) build="$PWD/$build" ;; esac

export WINEPREFIX="$build/wine-prefix"
. "$here/scripts/wine-env.sh"

configure_windows_build "$here" "$build"
cmake --build "$build" --target all_tests taldrum_application -j2

# The window tests draw on an X server of their own; a free display number is taken.
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    wineserver -k 2>/dev/null || true  # its programs would hold on to the display
    wineserver -w 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
start_xvfb 70

# Waits up to 10 s for a TCP port on this machine to listen.
wait_listening() {
  local tries=0
  until ss -Hltn "sport = :$1" | grep -q .; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || break
    sleep 0.1
  done
}

ensure_wine_prefix
# One wineserver serves all the runs below; it ends by itself 30 s after the last one.
wineserver -p30
# Windows that Wine draws itself, frame included: with no window manager on the X server, a
# managed window would wait two seconds for one at every hide.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

status=0
tests=$(find "$build" -path "$WINEPREFIX" -prune -o -name '*_tests.exe' -type f -print | sort)
if [ -z "$tests" ]; then
  echo "No test executables in $build" >&2
  exit 1
fi
for exe in $tests; do
  echo "== $(basename "$exe")"
  if ! (cd "$(dirname "$exe")" && wine "$exe" --gtest_brief=1); then
    echo "FAILED: $(basename "$exe")" >&2
    status=1
  fi
done

# The double-byte code page: paths and locale values where a trail byte may look like "\".
core="$build/core/core_tests.exe"
echo "== $(basename "$core") under code page 932"
if ! (cd "$(dirname "$core")" && LC_ALL=ja_JP.UTF-8 wine "$core" --gtest_brief=1 \
      --gtest_filter='Win32Locale.*:Win32Paths.*'); then
  echo "FAILED: $(basename "$core") under code page 932" >&2
  status=1
fi

# Forwarding from the Windows build to a receiver on the Linux side: a native rsyslog on loopback
# writes what arrives to a file that the test reads through Wine's Z: drive. The forwarding
# suites are among the threaded ones.
threaded="$build/core/core_threaded_tests.exe"
echo "== $(basename "$threaded"): forwarding to a Linux-side rsyslog"
rsyslogd=$(command -v rsyslogd || ls /usr/sbin/rsyslogd 2>/dev/null || true)
if [ -z "$rsyslogd" ]; then
  echo "SKIPPED: rsyslogd is not installed (scripts/install-deps.sh installs it)"
else
  central="$build/central-syslog"
  rm -rf "$central" && mkdir -p "$central"
  # A port from 30000 on that nothing listens on now.
  port=$((30000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
  while ss -Hltn "sport = :$port" | grep -q .; do port=$((port + 1)); done
  cat >"$central/rsyslog.conf" <<EOF
global(workDirectory="$central")
module(load="imtcp")
input(type="imtcp" port="$port" address="127.0.0.1")
template(name="raw" type="string" string="%rawmsg%\n")
action(type="omfile" file="$central/received.log" template="raw")
EOF
  "$rsyslogd" -n -f "$central/rsyslog.conf" -i "$central/rsyslogd.pid" >"$central/out" 2>&1 &
  rsyslog_pid=$!
  wait_listening "$port"
  if ! (cd "$(dirname "$threaded")" && TALDRUM_FORWARD_TCP_PORT=$port \
        TALDRUM_FORWARD_RECEIVED=$(winepath -w "$central/received.log") \
        wine "$threaded" --gtest_brief=1 --gtest_filter='ForwardOutsideTest.*'); then
    echo "FAILED: $(basename "$threaded"): forwarding to a Linux-side rsyslog" >&2
    status=1
  fi
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
fi

# Forwarding over TLS from the Windows build (Schannel's client) to Linux-side `openssl s_server`
# instances: one certified by the test CA for 127.0.0.1, one signed by another CA, one naming
# another host, one that asks for a client certificate signed by the test CA. Each writes what it
# decrypts to a file that the test reads through Z:.
echo "== $(basename "$threaded"): forwarding over TLS to Linux-side openssl s_server"
if ! command -v openssl >/dev/null 2>&1; then
  echo "SKIPPED: openssl is not installed"
else
  tls="$build/tls-central"
  rm -rf "$tls" && mkdir -p "$tls"
  rsa="-newkey rsa:2048 -nodes"
  openssl req -x509 $rsa -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj /CN=ca \
    >/dev/null 2>&1
  openssl req -x509 $rsa -keyout "$tls/other-ca.key" -out "$tls/other-ca.pem" -days 2 \
    -subj /CN=other-ca >/dev/null 2>&1
  # make_server NAME CA SAN: a server certificate signed by CA, naming SAN.
  make_server() {
    printf 'subjectAltName=%s\n' "$3" >"$tls/$1.ext"
    openssl req $rsa -keyout "$tls/$1.key" -out "$tls/$1.csr" -subj "/CN=$1" >/dev/null 2>&1
    openssl x509 -req -in "$tls/$1.csr" -CA "$tls/$2.pem" -CAkey "$tls/$2.key" \
      -CAcreateserial -days 2 -out "$tls/$1.pem" -extfile "$tls/$1.ext" >/dev/null 2>&1
  }
  make_server good ca IP:127.0.0.1
  make_server stranger other-ca IP:127.0.0.1
  make_server elsewhere ca DNS:central.example
  # A client certificate signed by the CA, as a PFX that the test imports into the user's store
  # (the older PBE that Wine's PFX import reads); a server that insists on it.
  make_server client ca DNS:client.example
  openssl pkcs12 -export -in "$tls/client.pem" -inkey "$tls/client.key" -out "$tls/client.pfx" \
    -passout pass: -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 >/dev/null 2>&1
  # Their input stays open and silent (a FIFO held open here): at the end of its input s_server
  # would end the session.
  mkfifo "$tls/input"
  exec 9<>"$tls/input"
  server_pids=
  for name in good stranger elsewhere asking; do
    port=$((30000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
    while ss -Hltn "sport = :$port" | grep -q .; do port=$((port + 1)); done
    cert=$name ask=
    [ $name != asking ] || cert=good ask="-Verify 1 -CAfile $tls/ca.pem"
    # Unbuffered, so the test sees each message as it arrives.
    stdbuf -o0 openssl s_server -quiet -accept "$port" -cert "$tls/$cert.pem" \
      -key "$tls/$cert.key" $ask \
      <&9 >"$tls/$(echo $name | tr a-z A-Z).out" 2>&1 &
    server_pids="$server_pids $!"
    export "TALDRUM_FORWARD_TLS_$(echo $name | tr a-z A-Z)_PORT=$port"
    wait_listening "$port"
  done
  if ! (cd "$(dirname "$threaded")" && TALDRUM_FORWARD_TLS_DIR=$(winepath -w "$tls") \
        wine "$threaded" --gtest_brief=1 --gtest_filter='ForwardTlsWin32Test.*'); then
    echo "FAILED: $(basename "$threaded"): forwarding over TLS to openssl s_server" >&2
    status=1
  fi
  for pid in $server_pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pids; do wait "$pid" 2>/dev/null || true; done
  exec 9>&-
fi

[ $status -eq 0 ] && echo "All Windows tests passed."
exit $status
