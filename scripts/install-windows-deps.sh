#!/bin/sh
# Debian packages for the Windows cross build and its tests under Wine (scripts/test-windows.sh).
set -eu
apt-get update
apt-get install -y --no-install-recommends \
  cmake ninja-build googletest \
  g++-mingw-w64-x86-64-posix \
  wine wine64 xvfb
