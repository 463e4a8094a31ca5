#!/usr/bin/env bash
# Whole case runs on several walk thread counts, each beside a baseline build run in the same
# sitting (by default 5ceef1d): the runs alternate, baseline then this build, at each thread
# count and repetition, so that both see the same load. Prints a markdown table: the processors
# the process may use, then per case and thread count the baseline's wall seconds and this
# build's (median of the repetitions, the whole process: build and walk), their ratio, the walk
# alone (elimination seconds) of each and their ratio, the parallel efficiency of this build's
# walk (its one-thread walk over the thread count times this walk), the peak resident memory
# of each, the 1-minute load at the runs (lowest–highest) and whether every run of the case,
# either build, any thread count, gave the same counts and fingerprints. With --floor, a last
# row per case gives the fingerprint floor and the default count's walk over it.
#
#   [JOBS=N] bench/threads.sh [--reps N] [--threads "1 2 4 8 0"] [--baseline REF|none]
#                             [--baseline-build DIR] [--floor] [--opts "OPTIONS"] [m,t ...]
#
# Default cases (14,1) (18,18) (20,11) (24,13); thread count 0 is the tool's default (printed
# as "default (N)"); OPTIONS default "--max-pivot-nonzeros 100000000000" so that the pivot
# memory guard does not stop them. The baseline: a build folder DIR that holds
# bench/conirank_case_bench (--baseline-build), else the commit REF (default 5ceef1d) checked
# out in a git worktree build/baseline-REF (detached, kept for later sittings; the script says
# on standard error when it adds one and how to remove it) and built there in Release. A
# baseline whose conirank_case_bench takes no --threads (before the walk on several threads)
# runs on one thread beside every count. Builds use JOBS jobs (default 2: the machine is
# shared).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
thread_counts="1 2 4 8 0"
baseline=5ceef1d
baseline_dir=""
want_floor=no
opts="--max-pivot-nonzeros 100000000000"
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --threads) thread_counts=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --baseline-build) baseline_dir=$2; shift 2 ;;
    --floor) want_floor=yes; shift ;;
    --opts) opts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=("14,1" "18,18" "20,11" "24,13")

release_build . build/bench conirank_case_bench
bin=build/bench/bench/conirank_case_bench
base_bin=""
if [ -n "$baseline_dir" ]; then
  base_bin=$baseline_dir/bench/conirank_case_bench
  [ -x "$base_bin" ] || { echo "$0: no $base_bin" >&2; exit 2; }
  base_name=$baseline_dir
elif [ "$baseline" != none ]; then
  base_bin=$(baseline_build "$baseline" conirank_case_bench)/bench/conirank_case_bench
  base_name=$baseline
fi
base_threads=yes
if [ -n "$base_bin" ] && ! "$base_bin" 1 1 --threads 1 >/dev/null 2>&1; then base_threads=no; fi

# One run: prints "seconds|load|line" with the whole process's wall seconds and the 1-minute
# load when it started.
run() {
  local from line load
  load=$(cut -d' ' -f1 /proc/loadavg)
  from=$(date +%s.%N)
  line=$("$@")
  echo "$(seconds_since "$from")|$load|$line"
}

nproc_now=$(nproc)
if [ "$nproc_now" -ge 4 ]; then default_threads=$((nproc_now - 2)); else default_threads=1; fi
echo "processors the process may use: $nproc_now; default walk threads: $default_threads (processors - 2 from 4 on, else 1)"
[ -n "$base_bin" ] && echo "baseline: $base_name$([ "$base_threads" = no ] && echo ', on one thread')"
echo
echo "| case | walk threads | baseline s | s | ratio | baseline walk s | walk s | walk ratio | efficiency | peak RSS MiB, baseline / this | load | same result |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  reference=""
  same=yes
  one_walk=""
  rows=()
  for threads in $thread_counts; do
    base_times=()
    times=()
    base_walks=()
    walks=()
    loads=()
    base_rss=0
    rss=0
    for _ in $(seq "$reps"); do
      for who in base this; do
        if [ "$who" = base ]; then
          [ -z "$base_bin" ] && continue
          if [ "$base_threads" = yes ]; then
            # shellcheck disable=SC2086
            out=$(run "$base_bin" "$m" "$t" --threads "$threads" $opts)
          else
            # shellcheck disable=SC2086
            out=$(run "$base_bin" "$m" "$t" $opts)
          fi
        else
          # shellcheck disable=SC2086
          out=$(run "$bin" "$m" "$t" --threads "$threads" $opts)
        fi
        line=${out#*|*|}
        loads+=("$(cut -d'|' -f2 <<<"$out")")
        kb=$(field peak_rss_kb "$line")
        if [ "$who" = base ]; then
          base_times+=("${out%%|*}")
          base_walks+=("$(field elimination_s "$line")")
          [ "$kb" -gt "$base_rss" ] && base_rss=$kb
        else
          times+=("${out%%|*}")
          walks+=("$(field elimination_s "$line")")
          [ "$kb" -gt "$rss" ] && rss=$kb
        fi
        if [ -z "$reference" ]; then
          reference=$(same_part "$line")
        elif [ "$(same_part "$line")" != "$reference" ]; then
          same="NO ($who, $threads threads)"
        fi
      done
    done
    s=$(printf '%s\n' "${times[@]}" | median)
    w=$(printf '%s\n' "${walks[@]}" | median)
    n=$threads
    [ "$n" = 0 ] && n=$default_threads
    [ "$n" = 1 ] && one_walk=$w
    label=$threads
    [ "$threads" = 0 ] && label="default ($default_threads)"
    eff=-
    [ -n "$one_walk" ] && eff=$(awk -v a="$one_walk" -v b="$w" -v n="$n" 'BEGIN {printf "%.0f %%", 100 * a / (n * b)}')
    load_range=$(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd'-' | sed 's/-/–/')
    if [ -n "$base_bin" ]; then
      bs=$(printf '%s\n' "${base_times[@]}" | median)
      bw=$(printf '%s\n' "${base_walks[@]}" | median)
      rows+=("| ($m,$t) | $label | $bs | $s | $(ratio "$s" "$bs") | $(printf '%.3f' "$bw") | $(printf '%.3f' "$w") | $(ratio "$w" "$bw") | $eff | $(mib "$base_rss") / $(mib "$rss") | $load_range |")
    else
      rows+=("| ($m,$t) | $label | - | $s | - | - | $(printf '%.3f' "$w") | - | $eff | - / $(mib "$rss") | $load_range |")
    fi
  done
  for r in "${rows[@]}"; do echo "$r $same |"; done
  if [ "$want_floor" = yes ]; then
    # shellcheck disable=SC2086
    floor_line=$("$bin" "$m" "$t" --threads 0 --floor $opts)
    floor=$(field floor_s "$floor_line")
    echo "| ($m,$t) | floor | | $floor | | | $(printf '%.3f' "$(field elimination_s "$floor_line")") | walk / floor $(ratio "$(field elimination_s "$floor_line")" "$floor") | | | | |"
  fi
done
