#!/usr/bin/env bash
# Wall time of whole case runs on 1, 2, 4, 8 and the default number of walk threads, beside a
# baseline build of another commit when one is given (for example c537ee0, the last commit whose
# walk ran on one thread) run in the same sitting, and the fingerprint floor of each case. Prints a markdown table: the
# processors the process may use, then per case the baseline's seconds, the seconds at each
# thread count (median of the repetitions, the whole process: build and walk), the speed-up of
# the default count over the baseline, the parallel efficiency at 8 threads (the one-thread
# time over 8 times the 8-thread time), the floor, the default count's time over the floor,
# the walk alone at the default count (the median of its elimination seconds: the folds run
# during the walk, after the build) over the floor, peak resident memory at 1 thread and at the
# default count, and whether every run gave the same counts and fingerprints.
#
#   [JOBS=N] bench/threads.sh [--reps N] [--baseline REF] [--opts "OPTIONS"] [m,t ...]
#
# Default cases (14,1) (18,18) (20,11) (24,13), with OPTIONS "--max-pivot-nonzeros
# 100000000000" so that the pivot memory guard does not stop them. The baseline REF is checked
# out in a git worktree build/baseline-REF (detached, kept for later sittings; the script says
# on standard error when it adds one and how to remove it) and built there; its runs do not
# take --threads.
# Builds use JOBS jobs (default 2: the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
baseline=none
opts="--max-pivot-nonzeros 100000000000"
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --opts) opts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(14,1 18,18 20,11 24,13)

release_build . build/bench conirank_case_bench
bin=build/bench/bench/conirank_case_bench
base_bin=""
[ "$baseline" = none ] ||
  base_bin=$(baseline_build "$baseline" conirank_case_bench)/bench/conirank_case_bench
# One run: prints "seconds|line" with the whole process's wall seconds.
run() {
  local from line
  from=$(date +%s.%N)
  line=$("$@")
  echo "$(seconds_since "$from")|$line"
}

default=0  # --threads 0: the default count
echo "processors the process may use: $(nproc); default walk threads: processors - 2 from 4 on, else 1"
echo
echo "| case | baseline s | 1 thread s | 2 | 4 | 8 | default s | default vs baseline | efficiency at 8 | floor s | default / floor | walk s, default | walk / floor | RSS MiB 1 / default | same result |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  reference=""
  same=yes
  declare -A secs=()
  declare -A rss=()
  walks=()
  for threads in base 1 2 4 8 "$default"; do
    [ "$threads" = base ] && [ -z "$base_bin" ] && continue
    times=()
    for _ in $(seq "$reps"); do
      if [ "$threads" = base ]; then
        # shellcheck disable=SC2086
        out=$(run "$base_bin" "$m" "$t" $opts)
      else
        # shellcheck disable=SC2086
        out=$(run "$bin" "$m" "$t" --threads "$threads" $opts)
      fi
      line=${out#*|}
      times+=("${out%%|*}")
      [ "$threads" = "$default" ] && walks+=("$(field elimination_s "$line")")
      rss[$threads]=$(field peak_rss_kb "$line")
      if [ -z "$reference" ]; then
        reference=$(same_part "$line")
      elif [ "$(same_part "$line")" != "$reference" ]; then
        same="NO ($threads threads)"
      fi
    done
    secs[$threads]=$(printf '%s\n' "${times[@]}" | median)
  done
  floor_line=$("$bin" "$m" "$t" --threads "$default" --floor $opts)
  floor=$(field floor_s "$floor_line")
  d=${secs[$default]}
  base=${secs[base]:--}
  vs=-
  [ "$base" != - ] && vs=$(awk -v b="$base" -v d="$d" 'BEGIN {printf "%.1f×", b / d}')
  eff=$(awk -v a="${secs[1]}" -v b="${secs[8]}" 'BEGIN {printf "%.0f %%", 100 * a / (8 * b)}')
  over=$(ratio "$d" "$floor")
  walk=$(printf '%s\n' "${walks[@]}" | median)
  walk_over=$(ratio "$walk" "$floor")
  mib1=$(mib "${rss[1]}")
  mibd=$(mib "${rss[$default]}")
  echo "| ($m,$t) | $base | ${secs[1]} | ${secs[2]} | ${secs[4]} | ${secs[8]} | $d | $vs | $eff | $floor | $over | $(printf '%.3f' "$walk") | $walk_over | $mib1 / $mibd | $same |"
  unset secs rss
done
