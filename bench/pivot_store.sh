#!/usr/bin/env bash
# The pivot store side by side with a baseline build: per case, the whole run's wall seconds and
# the walk's seconds (medians of the repetitions, the two builds run alternately), the ratio of
# the medians, the 1-minute load average at the start of each run (baseline/new, in run order),
# the peak resident memory of the whole process and its bytes per stored pivot entry, the bytes
# of pivot windows the walk read (conirank_case_bench --stats, one more run at the case's
# threads) over the median walk seconds,
# beside the machine's read bandwidth at the walk's thread count (conirank_bandwidth), and
# whether both builds gave the same RESULT line (seconds aside). Prints a markdown table.
#
#   [JOBS=N] bench/pivot_store.sh [--reps N] [--baseline REF] [--baseline-bin PATH]
#                                 [--opts "OPTIONS"] [m,t[:threads] ...]
#
# Default cases (14,1) and (20,11) on one thread, (24,13) at the default threads; a case
# without :threads runs at the default threads. OPTIONS default "--max-pivot-nonzeros
# 100000000000". The baseline (default 7e321f6, the last commit with windows of 20 bytes) is
# built in the git worktree build/baseline-REF (detached, kept for later sittings; the script
# says on standard error when it adds one and how to remove it) unless --baseline-bin names its
# conirank. Builds use JOBS jobs (default 2: the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
baseline=7e321f6
base_bin=""
opts="--max-pivot-nonzeros 100000000000"
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --baseline-bin) base_bin=$2; shift 2 ;;
    --opts) opts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(14,1:1 20,11:1 24,13)

release_build . build/bench conirank conirank_case_bench conirank_bandwidth
bin=build/bench/conirank
stats_bin=build/bench/bench/conirank_case_bench
[ -n "$base_bin" ] || base_bin=$(baseline_build "$baseline" conirank)/conirank

# One run of a conirank: prints "wall_s rss_kib elimination_s|RESULT line without seconds"
# (time writes a line of its own first when the status is not 0).
run() {
  local err line
  err=$(mktemp)
  # shellcheck disable=SC2086
  line=$(/usr/bin/time -f "%e %M" -o "$err" "$1" --case "$2" "$3" $opts $threads_opt 2>/dev/null | grep '^RESULT')
  echo "$(tail -n 1 "$err") $(field elimination_seconds "$line")|$(without_seconds <<<"$line")"
  rm -f "$err"
}

procs=$(nproc)
walk_threads=$((procs >= 4 ? procs - 2 : 1))
probe=$(build/bench/bench/conirank_bandwidth --threads "$walk_threads" --mib 2048 --passes 5)
probe_gb=$(field read_gb_s "$probe")
echo "processors the process may use: $procs; walk threads: $walk_threads; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "read bandwidth at $walk_threads threads (conirank_bandwidth, median of 5 passes over 2 GiB): $probe_gb GB/s"
echo
echo "| case | threads | pivot entries | baseline wall s | wall s | ratio | baseline walk s | walk s | ratio | load at each run | baseline peak RSS MiB | peak RSS MiB | baseline B/entry | B/entry | pivot bytes read | walk read GB/s | of the probe | same result |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  walk=default
  threads_opt=""
  if [[ $c == *:* ]]; then
    walk=${c#*:}
    threads_opt="--threads $walk"
    c=${c%:*}
  fi
  m=${c%,*}
  t=${c#*,}
  loads=""
  same=yes
  reference=""
  bw=() nw=() be=() ne=() br=() nr=()
  for _ in $(seq "$reps"); do
    for which in base new; do
      loads="$loads$([ $which = new ] && echo / || echo " ")$(cut -d' ' -f1 /proc/loadavg)"
      if [ $which = base ]; then out=$(run "$base_bin" "$m" "$t"); else out=$(run "$bin" "$m" "$t"); fi
      echo "($m,$t) $which: ${out%%|*} (wall s, peak RSS KiB, walk s)" >&2
      read -r wall rss elim <<<"${out%%|*}"
      result=${out#*|}
      [ -n "$reference" ] || reference=$result
      [ "$result" = "$reference" ] || same=no
      if [ $which = base ]; then bw+=("$wall"); be+=("$elim"); br+=("$rss"); else nw+=("$wall"); ne+=("$elim"); nr+=("$rss"); fi
    done
  done
  entries=$(field pivot_nonzeros "$reference")
  mb=$(printf '%s\n' "${bw[@]}" | median); mn=$(printf '%s\n' "${nw[@]}" | median)
  eb=$(printf '%s\n' "${be[@]}" | median); en=$(printf '%s\n' "${ne[@]}" | median)
  rb=$(printf '%s\n' "${br[@]}" | median); rn=$(printf '%s\n' "${nr[@]}" | median)
  # The bytes of pivot windows the walk reads do not depend on the threads or the load; the
  # counted run is slower than the timed ones, so the rate is those bytes over the median walk
  # seconds of the timed runs. The bench program walks on one thread unless told, so it is told
  # the case's threads.
  # shellcheck disable=SC2086
  stats=$("$stats_bin" "$m" "$t" --stats $opts ${threads_opt:---threads 0})
  bytes=$(field pivot_bytes "$stats")
  gbs=$(awk -v b="$bytes" -v s="$en" 'BEGIN { printf "%.2f", (s > 0 ? b / s / 1e9 : 0) }')
  awk -v c="($m,$t)" -v walk="$walk" -v loads="${loads# }" -v n="$entries" -v mb="$mb" -v mn="$mn" -v eb="$eb" -v en="$en" -v rb="$rb" \
    -v rn="$rn" -v bytes="$bytes" -v gbs="$gbs" -v probe="$probe_gb" -v same="$same" 'BEGIN {
      printf "| %s | %s | %s | %.2f | %.2f | %.3f | %.2f | %.2f | %.3f | %s | %.0f | %.0f | %.3f | %.3f | %.1f GB | %.1f | %.0f %% | %s |\n",
        c, walk, n, mb, mn, mn / mb, eb, en, en / eb, loads, rb / 1024, rn / 1024, rb * 1024 / n, rn * 1024 / n,
        bytes / 1e9, gbs, 100 * gbs / probe, same }'
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
