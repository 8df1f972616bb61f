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

[ $status -eq 0 ] && echo "All Windows tests passed."
exit $status
