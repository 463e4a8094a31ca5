#!/usr/bin/env bash
# Prints what the matrix exports cost: a case run with and without --export-matrix and
# --export-pivot-rows, alternated so that both see the same machine load; medians of the wall
# times, their ratio, the largest resident set of each and the sizes of the files written.
# usage: [JOBS=N] bench/export.sh [CONIRANK] [M T] [RUNS]   (defaults: build/bench/conirank, built
# here in Release, 12 12 5). A run that fails stops the script with its status and ERROR line.
set -euo pipefail
binary=${1:-}
m=${2:-12}
t=${3:-12}
runs=${4:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib.sh"
if [ -z "$binary" ]; then
  release_build "$here" "$here/build/bench" conirank
  binary=$here/build/bench/conirank
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for _ in $(seq "$runs"); do
  measure plain --case "$m" "$t"
  measure export --case "$m" "$t" --export-matrix "$work/matrix.sms" \
    --export-pivot-rows "$work/pivots.sms"
done

plain=$(cut -d' ' -f1 "$work/plain" | median)
export_s=$(cut -d' ' -f1 "$work/export" | median)
echo "case ($m,$t), $runs runs each, alternated"
echo "without exports: median wall ${plain} s, max RSS $(cut -d' ' -f2 "$work/plain" | sort -n | tail -1) KB"
echo "with exports:    median wall ${export_s} s, max RSS $(cut -d' ' -f2 "$work/export" | sort -n | tail -1) KB"
awk -v a="$export_s" -v b="$plain" 'BEGIN {printf "ratio with/without: %.2f\n", a / b}'
echo "matrix file: $(head -1 "$work/matrix.sms" | cut -d' ' -f1-2) (rows cols), $(($(wc -l <"$work/matrix.sms") - 2)) entries, $(stat -c %s "$work/matrix.sms") bytes"
echo "pivot-row file: $(head -1 "$work/pivots.sms" | cut -d' ' -f1-2) (rows cols), $(($(wc -l <"$work/pivots.sms") - 2)) entries, $(stat -c %s "$work/pivots.sms") bytes"
