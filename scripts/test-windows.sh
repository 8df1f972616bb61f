#!/bin/sh
# Builds the Windows executables with mingw-w64 and runs every test executable under Wine.
#
#   scripts/test-windows.sh [build folder]     (default: build-win)
#
# Needs cmake, ninja-build, googletest, g++-mingw-w64-x86-64-posix, wine and wine64
# (scripts/install-deps.sh test). The Wine prefix lives in the build folder and is made on the
# first run; a second pass runs the locale and path tests under the Japanese ANSI code page.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build-win"}
case $build in /*) ;; *) build="$PWD/$build" ;; esac

export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DTALDRUM_DESKTOP=OFF
fi
cmake --build "$build" --target all_tests -j2

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# One wineserver serves all the runs below; it ends by itself 30 s after the last one.
wineserver -p30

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

[ $status -eq 0 ] && echo "All Windows tests passed."
exit $status
