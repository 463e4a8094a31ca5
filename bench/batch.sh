#!/usr/bin/env bash
# The walk on one thread one column at a time beside the batch walk (K consecutive columns
# reduced at once): per case and batch size, the walk's seconds (median of the repetitions; the
# sizes run in turn within each repetition, so every size sees the same load), its ratio to the
# walk one column at a time, the pivot windows the walk reads (the steps' windows one column at
# a time; the passes' windows in batches) and how many times fewer, the 1-minute load average at
# each run, and whether every run gave the same result. Prints a markdown table.
#
#   bench/batch.sh [--reps N] [--batches "8 32 64 128"] [--opts "OPTIONS"] [m,t ...]
#
# Default cases (14,1) and (20,11); OPTIONS default "--max-pivot-nonzeros 100000000000".
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
batches="8 32 64 128"
opts="--max-pivot-nonzeros 100000000000"
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --batches) batches=$2; shift 2 ;;
    --opts) opts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(14,1 20,11)

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCONIRANK_TESTS=OFF >/dev/null
cmake --build build/bench -j "$bench_jobs" --target conirank_case_bench >/dev/null
bin=build/bench/bench/conirank_case_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "processors: $(nproc); $reps repetitions, sizes in turn"
echo
echo "| case | batch | walk s (median) | ratio to one at a time | windows read | fewer | load at the runs | same result |"
echo "|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  for rep in $(seq "$reps"); do
    for k in 0 $batches; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      # shellcheck disable=SC2086
      line=$("$bin" "$m" "$t" --threads 1 --batch "$k" --stats $opts)
      echo "$(field elimination_s "$line")" >>"$tmp/$c.$k.s"
      echo "$load" >>"$tmp/$c.$k.load"
      windows=$(field batch_pass_windows "$line")
      [ -n "$windows" ] || windows=$(field pivot_windows "$line")
      echo "$windows" >"$tmp/$c.$k.windows"
      same_part "$line" >>"$tmp/$c.results"
    done
  done
  same=yes
  [ "$(sort -u "$tmp/$c.results" | wc -l)" -eq 1 ] || same=no
  base=$(median <"$tmp/$c.0.s")
  base_windows=$(cat "$tmp/$c.0.windows")
  for k in 0 $batches; do
    s=$(median <"$tmp/$c.$k.s")
    w=$(cat "$tmp/$c.$k.windows")
    label=$k
    [ "$k" != 0 ] || label="one at a time"
    printf "| (%s) | %s | %.3f | %.2f | %s | %.2f | %s | %s |\n" "$c" "$label" "$s" \
      "$(awk -v a="$s" -v b="$base" 'BEGIN {print a / b}')" "$w" \
      "$(awk -v a="$base_windows" -v b="$w" 'BEGIN {print a / b}')" \
      "$(paste -sd' ' "$tmp/$c.$k.load")" "$same"
  done
done
