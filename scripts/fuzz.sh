#!/usr/bin/env bash
# Builds the three libFuzzer targets with clang (ASan + UBSan + fuzzer coverage) and runs each for
# a bounded time: FUZZ_SECONDS (default 60) per target. New corpus entries collect in
# build/fuzz/corpus/<target>, crashes in build/fuzz/artifacts/; the seeds are fuzz/corpus/.
# Exits non-zero when a target finds a crash or a failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONIRANK_FUZZ=ON -DCONIRANK_TESTS=OFF -DCONIRANK_BENCH=OFF -DCONIRANK_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target front_door_fuzzer kernel_fuzzer checkpoint_fuzzer

status=0
for target in front_door kernel checkpoint; do
  mkdir -p "$build/corpus/$target" "$build/artifacts" "$build/tmp"
  log="$build/$target.log"
  if TMPDIR="$PWD/$build/tmp" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz $target: $(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no failure"
  else
    echo "fuzz $target: FAILED (log $log)"
    grep -a -B2 -A20 'check failed\|ERROR: ' "$log" | head -60 || tail -40 "$log"
    status=1
  fi
done
exit $status
