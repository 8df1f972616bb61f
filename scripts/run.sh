#!/usr/bin/env bash
# Sets everything up and runs the receiver in the foreground with the default settings (UDP 514; a
# folder per sender and a file per day beside build/service/taldrum_service). Port 514 needs root
# or CAP_NET_BIND_SERVICE.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target taldrum_service
# The shipped settings, unless there are settings already: yours are never overwritten.
if [ ! -e build/service/taldrum.ini ] && [ ! -L build/service/taldrum.ini ]; then
  cp packaging/taldrum.ini build/service/taldrum.ini
fi
exec build/service/taldrum_service "$@"
