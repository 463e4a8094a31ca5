#!/usr/bin/env bash
# Builds and runs every test twice: a warnings-as-errors build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build; then the tests of every concurrent path under
# ThreadSanitizer: the fold thread (beside the walk one column at a time and in batches), the
# walk on several threads (against the plain walk, on 2, 3 and 8 threads, and stopped by a
# worker without memory), the build on several threads, and the walk across MPI ranks on
# several threads each and with its checkpoints. Where ThreadSanitizer cannot run at all,
# the output says so in a closing line and the script still ends with status 0.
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

# The tests of the concurrent paths once more under ThreadSanitizer. Some kernels lay memory out
# in a way this ThreadSanitizer cannot run under ("unexpected memory mapping"): a first run that
# lists the tests finds out. There every run under it is skipped, and said to be; anywhere else
# any failure under it fails the script.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONIRANK_WERROR=ON \
  -DCONIRANK_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build/tsan -j "$jobs" --target rank_tests columns_tests fault_tests cli_tests
tsan_log=build/tsan/threads.log
if ! build/tsan/tests/rank_tests --gtest_list_tests >"$tsan_log" 2>&1; then
  if grep -q "unexpected memory mapping" "$tsan_log"; then
    echo "SKIPPED: ThreadSanitizer cannot run on this kernel (unexpected memory mapping): the tests"
    echo "of the fold thread, the walk and the build on several threads, and of the walk across MPI"
    echo "ranks, were NOT run under it"
    exit 0
  fi
  cat "$tsan_log"
  exit 1
fi
if TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/rank_tests \
  --gtest_filter='FoldWorker.*:DenseWalk.*:BatchWalk.*:ParallelWalk.*:ThreadGroup.*:DependencyWalk.*:CheckDependencies.*:WalkResume.*' >"$tsan_log" 2>&1 &&
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/columns_tests \
    --gtest_filter='Factors.*' >>"$tsan_log" 2>&1 &&
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/fault_tests >>"$tsan_log" 2>&1 &&
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/cli_tests \
    --gtest_filter='OutputPaths.Signal*:OutputPaths.Concurrent*:CheckpointCli.Signals*' >>"$tsan_log" 2>&1; then
  echo "ThreadSanitizer: tests of the fold thread, the walk and the build on several threads passed"
else
  cat "$tsan_log"
  exit 1
fi

# The walk across MPI ranks with several reducing threads on each, under ThreadSanitizer, when
# MPI is there. Rank 0 only drives (CONIRANK_DRIVER_ONLY=1), so that every rank calls MPI from
# one thread: ThreadSanitizer cannot follow the ordering MPI gives between two threads of one
# process. What MPI does inside its calls is suppressed (tests/mpi/tsan.supp). The checkpoints'
# run adds, on the other ranks, the thread that writes each share from the rank's store (which
# it reads under the store's publishing lock) beside the reducing one.
# (grep reads the whole list: grep -q would end the pipe early, which pipefail counts as failed)
if cmake --build build/tsan --target help | grep "conirank-mpi" >/dev/null &&
  command -v mpirun >/dev/null; then
  cmake --build build/tsan -j "$jobs" --target conirank conirank-mpi
  if CONIRANK_DRIVER_ONLY=1 OMPI_MCA_btl=self,vader \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/mpi/tsan.supp" \
    python3 tests/mpi/mpi_test.py threads --conirank build/tsan/conirank \
      --conirank-mpi build/tsan/conirank-mpi >"$tsan_log" 2>&1 &&
    CONIRANK_DRIVER_ONLY=1 OMPI_MCA_btl=self,vader \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/mpi/tsan.supp" \
    python3 tests/mpi/mpi_test.py checkpoint_guard --conirank build/tsan/conirank \
      --conirank-mpi build/tsan/conirank-mpi >>"$tsan_log" 2>&1; then
    echo "ThreadSanitizer: the walk across MPI ranks on several threads and its checkpoints passed"
  else
    cat "$tsan_log"
    exit 1
  fi
else
  echo "no MPI: the walk across MPI ranks not run under ThreadSanitizer"
fi
