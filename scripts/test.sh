#!/usr/bin/env bash
# Sets everything up and runs every test: the Linux build, the same tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the threaded parts under ThreadSanitizer, the fuzz targets for a
# minute each, the Windows build under Wine, and the Debian package and the Windows installer,
# built and installed. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
# loggen, a TCP client the receiver's tests use when it is there; syslog-ng is unpacked privately.
scripts/fetch-syslog-ng.sh >/dev/null || echo "no loggen: the receiver's loggen test is skipped"
jobs=$(nproc)
failed=()
passed=0

step() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed"
    passed=$((passed + 1))
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

linux_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

ctest_run() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

step "linux build" linux_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "linux tests" ctest_run build

# Two receivers behind IPVS in network namespaces; skipped where the kernel has no IPVS.
step "scale-out (IPVS)" scripts/test-scale-out.sh build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
step "sanitizer build" linux_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTALDRUM_SANITIZE=ON
step "sanitizer tests" ctest_run build-asan

export TSAN_OPTIONS=halt_on_error=1
step "thread sanitizer build" linux_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTALDRUM_TSAN=ON \
  -DTALDRUM_DESKTOP=OFF
# The threaded parts: the suites labelled "threaded" where they are declared. A label that selects
# nothing fails the step rather than passing it.
step "thread sanitizer tests" ctest_run build-tsan -L threaded --no-tests=error

# Two fuzzers at a time for a minute each: about two and a half minutes with the build.
step "fuzzing" scripts/fuzz.sh 60

if [ -x scripts/test-windows.sh ]; then
  step "windows tests (wine)" scripts/test-windows.sh
fi
if [ -x scripts/test-service-wine.sh ]; then
  step "windows service (wine)" scripts/test-service-wine.sh
fi

# What a new user installs: both packages built, then each installed, used and removed.
step "packages" scripts/package.sh
step "debian package (namespace)" scripts/test-package-deb.sh
step "debian package (systemd)" scripts/test-systemd.sh
step "windows installer (wine)" scripts/test-package-wine.sh

[ ${#failed[@]} -eq 0 ] || echo "Failed steps: ${failed[*]}"
echo "steps: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
