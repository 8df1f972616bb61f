#!/usr/bin/env bash
# Builds what a new user installs, from Release builds, with CPack:
#   build-pkg/taldrum_<version>_amd64.deb         the Debian package of the service
#   build-pkg/taldrum-window_<version>_amd64.deb  the Debian package of the window
#   build-pkg-win/taldrum-<version>-win64.exe     the Windows installer (mingw-w64 and NSIS)
# Works on a fresh Debian 12 machine: installs what it needs first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
jobs=$(nproc)

cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALDRUM_TESTS=OFF >/dev/null
cmake --build build-pkg -j "$jobs"
(cd build-pkg && cpack -G DEB >/dev/null)

cmake -S . -B build-pkg-win -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALDRUM_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build-pkg-win -j "$jobs"
(cd build-pkg-win && cpack -G NSIS >/dev/null)

ls -l build-pkg/taldrum_*_amd64.deb build-pkg/taldrum-window_*_amd64.deb \
  build-pkg-win/taldrum-*-win64.exe
