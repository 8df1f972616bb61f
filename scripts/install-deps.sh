#!/usr/bin/env bash
# Installs what building, running and testing Taldrum needs on Debian 12. Usage: install-deps.sh
# [run|package|test]. "run" takes only what the Linux build needs; "package" adds what
# scripts/package.sh needs (dpkg-shlibdeps, the Windows cross compiler, NSIS); "test" adds to both
# Wine, Xvfb, the locales the tests use, systemd (systemctl and systemd-analyze, which the service
# install tests run), lintian, clang with its sanitizer and libFuzzer runtimes (scripts/fuzz.sh),
# and debootstrap and systemd-nspawn, which boot the package under a real systemd
# (scripts/test-systemd.sh), and rsyslog as the central server of the forwarding tests.
set -euo pipefail
what=${1:-test}

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev googletest
          qt6-base-dev libgl-dev bsdutils libcap2-bin libssl-dev openssl)
if [ "$what" = package ] || [ "$what" = test ]; then
  packages+=(g++-mingw-w64-x86-64-posix dpkg-dev nsis)
fi
if [ "$what" = test ]; then
  packages+=(wine64 wine xvfb xauth x11-utils locales procps iproute2 util-linux fonts-dejavu-core
             systemd lintian clang libclang-rt-14-dev acl debootstrap systemd-container
             rsyslog rsyslog-openssl ipvsadm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; run as root (sudo) to install them." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$what" = test ] && [ "$(id -u)" -eq 0 ]; then
  # Locale tests read a real non-C locale.
  for l in de_DE en_US; do
    if ! locale -a 2>/dev/null | grep -qi "^$l\.utf8\$"; then
      localedef -i "$l" -f UTF-8 "$l.UTF-8"
    fi
  done
fi
