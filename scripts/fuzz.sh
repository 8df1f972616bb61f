#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs each for a while, two at a time, starting from the inputs committed in
# fuzz/corpus/<target>/. What the fuzzers find on the way goes to build-fuzz/corpus/<target>/, not
# into the repository; an input that fails a target is kept in build-fuzz/artifacts/ and fails
# the run.
#
#   scripts/fuzz.sh [seconds per target]     (default: 60)
#
# Needs clang and libclang-rt-14-dev (scripts/install-deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
mapfile -t targets <fuzz/targets.txt

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTALDRUM_FUZZ=ON -DTALDRUM_TESTS=OFF -DTALDRUM_DESKTOP=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$build/artifacts"

# Runs one target; its output goes to build-fuzz/<target>.log.
fuzz() {
  local target=$1
  mkdir -p "$build/corpus/$target"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1
}

failed=0
# Two at a time: the machines that run this have two cores.
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for target in "${targets[@]:i:2}"; do
    fuzz "$target" &
    pids+=("$!:$target")
  done
  for entry in "${pids[@]}"; do
    target=${entry#*:}
    if wait "${entry%%:*}"; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
      coverage=$(grep -o 'cov: [0-9]*' "$build/$target.log" | tail -n 1)
      echo "$target: ${runs:-?} inputs in ${seconds} s, $coverage, nothing found"
    else
      failed=1
      echo "$target FAILED; the end of $build/$target.log:"
      tail -n 40 "$build/$target.log"
    fi
  done
done
exit $failed
