#!/usr/bin/env bash
# Where the walk's time goes: per case and walk thread count, one run with the work counters
# (conirank_case_bench --stats), each worker's time split into assembling columns, reducing
# (the pivot subtractions), packing (parking and unparking columns), idle (looking for work,
# spinning and sleeping without any; of it, the sleeps while the window of columns was full and
# while the next column's slot was still held by the fold threads), front waiting (next to the
# front, spinning for a pivot before parking), the front (storing new pivots), commits and the rest, as shares of the
# worker's time in the walk; then the fold threads' busy time as shares of the walk; and per
# case the steps whose next pivot was fetched ahead (the guess of the next leading row was
# right), the pivot bytes the walk read a second and the nanoseconds of reducing a pivot window
# read. Prints a markdown table. On one thread (the batch walk) the split is the assembly of the
# columns, the sweeps' time (reducing, with the packing of new pivots apart) and the rest
# (commits, handing the columns to the fold thread); that fold thread is not timed.
#
#   bench/time_split.sh [--threads "1 4 8 13"] [--opts "OPTIONS"] [m,t ...]
#
# Default cases (24,13) and (28,15); OPTIONS default "--max-pivot-nonzeros 100000000000". The
# timing is kept only when the counters are asked for: the tool's own runs take no clock reads
# for it. Each figure is of one run: take a quiet sitting, or run it more than once.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

thread_counts="1 4 8 13"
opts="--max-pivot-nonzeros 100000000000"
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) thread_counts=$2; shift 2 ;;
    --opts) opts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=("24,13" "28,15")

release_build . build/bench conirank_case_bench
bin=build/bench/bench/conirank_case_bench

# pct PART WHOLE: PART as a whole percentage of WHOLE.
pct() { awk -v p="$1" -v w="$2" 'BEGIN {if (w > 0) printf "%.0f", 100 * p / w; else print "-"}'; }

echo "processors the process may use: $(nproc); 1-minute load at the start: $(cut -d' ' -f1 /proc/loadavg)"
echo
echo "| case | walk threads | worker | walk s | assemble % | reduce % | pack % | idle % | of it, window full / folds % | front wait % | front % | commit % | rest % | pivot GB/s | ns a window reducing | load |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  for threads in $thread_counts; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    # shellcheck disable=SC2086
    line=$("$bin" "$m" "$t" --threads "$threads" --stats $opts)
    walk=$(field elimination_s "$line")
    walk_ms=$(awk -v w="$walk" 'BEGIN {printf "%.0f", 1000 * w}')
    gbs=$(field pivot_read_gb_s "$line")
    windows=$(field pivot_windows "$line")
    if [ "$threads" = 1 ]; then
      sweep=$(field batch_sweep_s "$line")
      pack=$(field batch_pack_s "$line")
      passes=$(field batch_pass_windows "$line")
      reduce_ms=$(awk -v s="$sweep" -v p="$pack" 'BEGIN {printf "%.0f", 1000 * (s - p)}')
      pack_ms=$(awk -v p="$pack" 'BEGIN {printf "%.0f", 1000 * p}')
      assemble_ms=$(awk -v a="$(field batch_assemble_s "$line")" 'BEGIN {printf "%.0f", 1000 * a}')
      rest_ms=$((walk_ms - assemble_ms - reduce_ms - pack_ms))
      per=$(awk -v r="$reduce_ms" -v n="$passes" 'BEGIN {if (n > 0) printf "%.2f", 1e6 * r / n; else print "-"}')
      echo "| ($m,$t) | 1 | 0 | $(printf "%.3f" "$walk") | $(pct "$assemble_ms" "$walk_ms") | $(pct "$reduce_ms" "$walk_ms") | $(pct "$pack_ms" "$walk_ms") | - | - | - | - | - | $(pct "$rest_ms" "$walk_ms") | $gbs | $per (windows the passes read) | $load |"
      continue
    fi
    IFS=, read -r -a workers <<<"$(field worker_ms "$line")"
    reduce_total=0
    for w in "${!workers[@]}"; do
      IFS=/ read -r busy assemble reduce pack idle front_wait front commit window folds <<<"${workers[$w]}"
      rest=$((busy - assemble - reduce - pack - idle - front_wait - front - commit))
      reduce_total=$((reduce_total + reduce))
      echo "| ($m,$t) | $threads | $w | $(awk -v b="$busy" 'BEGIN {printf "%.3f", b / 1000}') | $(pct "$assemble" "$busy") | $(pct "$reduce" "$busy") | $(pct "$pack" "$busy") | $(pct "$idle" "$busy") | $(pct "$window" "$busy") / $(pct "$folds" "$busy") | $(pct "$front_wait" "$busy") | $(pct "$front" "$busy") | $(pct "$commit" "$busy") | $(pct "$rest" "$busy") | | | |"
    done
    per=$(awk -v r="$reduce_total" -v n="$windows" 'BEGIN {if (n > 0) printf "%.2f", 1e6 * r / n; else print "-"}')
    raw=$(field raw_fold_s "$line")
    echelon=$(field echelon_fold_s "$line")
    guessed=$(pct "$(field guessed_leads "$line")" "$(field steps "$line")")
    echo "| ($m,$t) | $threads | all | $(printf "%.3f" "$walk") | folds busy: raw $(pct "$raw" "$walk") %, echelon $(pct "$echelon" "$walk") % of the walk; the next pivot fetched ahead in $guessed % of the steps | | | | | | | | | $gbs | $per | $load |"
  done
done
