#!/usr/bin/env bash
# Builds and runs every test twice: a warnings-as-errors build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}  # the machine is shared: two build and test jobs unless told otherwise

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONIRANK_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure --no-tests=error -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCONIRANK_WERROR=ON \
  -DCONIRANK_SANITIZE=ON -DCONIRANK_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j "$jobs"
