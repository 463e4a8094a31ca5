#!/usr/bin/env bash
# The walk on a machine that others use too: whole case runs at the default thread count alone,
# two and four at once, beside busy threads of another program, with --threads 30, and the walk
# across two MPI ranks alone and beside busy threads; and quiet runs of larger cases beside a
# baseline build. Prints a markdown table: each figure the median of the repetitions, its ratio
# to the run alone of the same sitting, and the machine's load (/proc/loadavg, 1 minute) when
# the figure was taken.
#
#   bench/load.sh [--reps N] [--build DIR] [--baseline DIR|none] [--case m,t] [--busy N]
#                 [--quiet "m,t ..."] [--skip-quiet] [--skip-mpi]
#
# --build: the build folder with conirank and conirank-mpi (default build); --baseline: another
# build folder whose conirank runs beside this one in the quiet cases and alone (default none);
# --case: the case of the runs under load (default 20,11); --busy: the busy threads of the
# other program (default 8); --quiet: the quiet cases (default
# 18,18 24,13 28,15). Every run takes --max-pivot-nonzeros 100000000000, so that the pivot
# memory guard stops none of them, and every run of a case must give the same RESULT line but
# for the seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
build=build
baseline=none
busy=8
loaded=20,11
quiet_cases="18,18 24,13 28,15"
skip_quiet=no
skip_mpi=no
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --case) loaded=$2; shift 2 ;;
    --quiet) quiet_cases=$2; shift 2 ;;
    --skip-quiet) skip_quiet=yes; shift ;;
    --skip-mpi) skip_mpi=yes; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
bin=$build/conirank
mpi_bin=$build/conirank-mpi
opts=(--max-pivot-nonzeros 100000000000)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# The other program: threads that never wait, until killed.
cat >"$work/busy.c" <<'EOF'
#include <pthread.h>
#include <stdlib.h>
static void* burn(void* arg) { volatile unsigned long x = 0; for (;;) x += (unsigned long)arg; return NULL; }
int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1;
  pthread_t t;
  for (int i = 1; i < n; ++i) pthread_create(&t, NULL, burn, NULL);
  burn(NULL);
  return 0;
}
EOF
cc -O1 -pthread -o "$work/busy" "$work/busy.c"

load() { cut -d' ' -f1 /proc/loadavg; }

# One run in the background: its wall seconds to $1.time, its RESULT line to $1.out.
start_run() {
  local out=$1
  shift
  (
    from=$(date +%s.%N)
    "$@" 2>/dev/null | grep '^RESULT' >"$out.out" || true
    seconds_since "$from" >"$out.time"
  ) &
  pids+=($!)
}
pids=()
wait_runs() {
  wait "${pids[@]}"
  pids=()
}

reference=""
check_result() {
  local line
  line=$(without_seconds <"$1.out")
  if [ -z "$line" ]; then
    echo "no RESULT line from a run" >&2
    exit 1
  fi
  if [ -n "$reference" ] && [ "$line" != "$reference" ]; then
    echo "a run gave another result: $line" >&2
    exit 1
  fi
  reference=$line
}

# k runs of the command at once, reps times: prints "median-of-each median-of-all-together".
at_once() {
  local k=$1
  shift
  local each=() together=()
  for r in $(seq "$reps"); do
    local from together_s
    from=$(date +%s.%N)
    for j in $(seq "$k"); do start_run "$work/run$j" "$@"; done
    wait_runs
    together_s=$(seconds_since "$from")
    for j in $(seq "$k"); do
      check_result "$work/run$j"
      each+=("$(cat "$work/run$j.time")")
    done
    together+=("$together_s")
  done
  echo "$(printf '%s\n' "${each[@]}" | median) $(printf '%s\n' "${together[@]}" | median)"
}

# The command run reps times beside n busy threads: prints the median.
beside_busy() {
  local n=$1
  shift
  "$work/busy" "$n" &
  local busy_pid=$!
  sleep 0.5
  local m
  m=$(at_once 1 "$@")
  kill "$busy_pid"
  wait "$busy_pid" 2>/dev/null || true
  echo "${m% *}"
}

echo "processors the process may use: $(nproc); medians of $reps runs; load: /proc/loadavg (1 min) when the figure was taken"
echo
echo "| figure | seconds | ratio | target | load |"
echo "|---|---|---|---|---|"
row() { echo "| $1 | $2 | $3 | $4 | $5 |"; }

case_args=(--case "${loaded%,*}" "${loaded#*,}" "${opts[@]}")
reference=""
l=$(load); alone=$(at_once 1 "$bin" "${case_args[@]}"); alone=${alone% *}
row "($loaded) alone" "$alone" "1.00" "" "$l"
l=$(load); two=$(at_once 2 "$bin" "${case_args[@]}")
row "($loaded) two at once, each" "${two% *}" "$(ratio "${two% *}" "$alone")" "≤ 2.5" "$l"
l=$(load); four=$(at_once 4 "$bin" "${case_args[@]}")
row "($loaded) four at once, each" "${four% *}" "$(ratio "${four% *}" "$alone")" "≤ 5" "$l"
row "($loaded) four at once, all four / four alone one after another" "${four#* }" \
  "$(ratio "${four#* }" "$(awk -v a="$alone" 'BEGIN {print 4 * a}')")" "≤ 1" "$l"
l=$(load); b=$(beside_busy "$busy" "$bin" "${case_args[@]}")
row "($loaded) beside $busy busy threads" "$b" "$(ratio "$b" "$alone")" "≤ 2.5" "$l"
l=$(load); t30=$(at_once 1 "$bin" "${case_args[@]}" --threads 30); t30=${t30% *}
row "($loaded) --threads 30" "$t30" "$(ratio "$t30" "$alone")" "≤ 1.5" "$l"

if [ "$skip_mpi" = no ] && [ -x "$mpi_bin" ] && command -v mpirun >/dev/null; then
  mpi=(mpirun --allow-run-as-root --bind-to none --oversubscribe -np 2 "$mpi_bin" "${case_args[@]}")
  l=$(load); ma=$(at_once 1 "${mpi[@]}"); ma=${ma% *}
  row "conirank-mpi 2 ranks ($loaded) alone" "$ma" "1.00" "" "$l"
  l=$(load); mb=$(beside_busy "$busy" "${mpi[@]}")
  row "conirank-mpi 2 ranks ($loaded) beside $busy busy threads" "$mb" "$(ratio "$mb" "$ma")" "≤ 2" "$l"
fi

if [ "$skip_quiet" = no ]; then
  for c in $quiet_cases; do
    args=(--case "${c%,*}" "${c#*,}" "${opts[@]}")
    reference=""
    if [ "$baseline" != none ]; then
      # Side by side: this build and the baseline in turn, each run alone.
      mine=() theirs=()
      for r in $(seq "$reps"); do
        start_run "$work/mine" "$bin" "${args[@]}"; wait_runs; check_result "$work/mine"
        mine+=("$(cat "$work/mine.time")")
        start_run "$work/base" "$baseline/conirank" "${args[@]}"; wait_runs; check_result "$work/base"
        theirs+=("$(cat "$work/base.time")")
      done
      l=$(load)
      m=$(printf '%s\n' "${mine[@]}" | median)
      t=$(printf '%s\n' "${theirs[@]}" | median)
      row "($c) alone, this build / baseline" "$m / $t" "$(ratio "$m" "$t")" "≤ 1.05" "$l"
    else
      l=$(load); m=$(at_once 1 "$bin" "${args[@]}")
      row "($c) alone" "${m% *}" "" "" "$l"
    fi
  done
fi
