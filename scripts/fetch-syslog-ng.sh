#!/usr/bin/env bash
# Unpacks syslog-ng (Debian's syslog-ng-core, with those of its lib* dependencies that are not
# installed) into a private folder, once, and prints the folder. syslog-ng conflicts with rsyslog
# as a package, so it is never installed: the benchmark runs its daemon from there, the tests its
# load generator loggen. bin/syslog-ng and bin/loggen in the folder run them with their libraries
# and modules.
#
#   scripts/fetch-syslog-ng.sh [FOLDER]   (default: ${XDG_CACHE_HOME:-$HOME/.cache}/taldrum-bench/syslog-ng)
#
# Needs apt-get and dpkg (Debian 12); runs as any user; downloads only Debian's own packages.
set -euo pipefail

folder=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/taldrum-bench/syslog-ng}
log() { printf '%s\n' "$*" >&2; }

# The lib* packages that $1 needs and that are not installed, recursively.
missing_libs() {
  local seen=" " queue=("$1") package dep
  while [ ${#queue[@]} -gt 0 ]; do
    package=${queue[0]}
    queue=("${queue[@]:1}")
    for dep in $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
                   --no-replaces --no-enhances "$package" 2>/dev/null |
                 awk '/Depends:/ && $2 !~ /^</ { print $2 }'); do
      case $dep in lib*) ;; *) continue ;; esac
      case $seen in *" $dep "*) continue ;; esac
      seen="$seen$dep "
      if ! dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'ok installed'; then
        echo "$dep"
        queue+=("$dep")
      fi
    done
  done
}

if [ ! -x "$folder/bin/loggen" ]; then
  log "== unpacking syslog-ng into $folder"
  rm -rf "$folder"
  mkdir -p "$folder/debs" "$folder/bin"
  packages="syslog-ng-core $(missing_libs syslog-ng-core | tr '\n' ' ')"
  download() { (cd "$folder/debs" && apt-get download $packages >"$folder/download.log" 2>&1); }
  if ! download; then
    # A fresh machine may have no package lists yet.
    if [ "$(id -u)" -eq 0 ] && apt-get update -qq >>"$folder/download.log" 2>&1 && download; then
      :
    else
      log "syslog-ng: apt-get download $packages failed (see $folder/download.log)"
      exit 1
    fi
  fi
  for deb in "$folder"/debs/*.deb; do dpkg -x "$deb" "$folder/root"; done
  root=$folder/root
  # No empty entry: that would be the working folder.
  libs=$(ls -d "$root"/usr/lib/syslog-ng "$root"/usr/lib/*-linux-gnu 2>/dev/null | paste -sd: -)
  for program in usr/sbin/syslog-ng usr/bin/loggen; do
    # SYSLOGNG_PREFIX is where loggen looks for its plugins.
    printf '#!/bin/sh\nSYSLOGNG_PREFIX=%q/usr LD_LIBRARY_PATH=%q exec %q "$@"\n' \
      "$root" "$libs" "$root/$program" >"$folder/bin/$(basename "$program")"
    chmod +x "$folder/bin/$(basename "$program")"
  done
  if missing=$(LD_LIBRARY_PATH="$libs" ldd "$root/usr/sbin/syslog-ng" "$root/usr/bin/loggen" |
               grep 'not found'); then
    log "syslog-ng: libraries missing: $missing"
    rm -f "$folder/bin/loggen"
    exit 1
  fi
fi
echo "$folder"
