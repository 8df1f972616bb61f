#!/usr/bin/env bash
# Sets everything up and runs the receiver in the foreground with its defaults (UDP 514; files
# beside build/service/taldrum_service). Port 514 needs root or CAP_NET_BIND_SERVICE.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target taldrum_service
exec build/service/taldrum_service "$@"
