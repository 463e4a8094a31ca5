#!/usr/bin/env bash
# What --export-dependencies costs: per case and thread count, the run without the option on
# the baseline build (REF, default main) and on this tree, and the run with it, side by side in
# each repetition: the walk's seconds (elimination_seconds), the whole run's wall seconds (the
# walk, then the trace and the file), the peak resident memory, and their ratios to this tree's
# run without the option (medians of the repetitions). Then whether the dependency files of 1,
# 3 and the default threads are the same, byte for byte, and whether the RESULT lines (seconds
# aside) are those without the option. Prints a markdown table.
#
#   bench/dependencies.sh [--reps N] [--baseline REF] [--threads "1 0"] [m,t ...]
#
# Default cases (24,12), (20,10) and (24,1), under --max-pivot-nonzeros 100000000000.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
baseline=main
thread_counts="1 0"
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --threads) thread_counts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(24,12 20,10 24,1)
opts=(--max-pivot-nonzeros 100000000000)

release_build . build/bench conirank
bin=build/bench/conirank
base_bin=$(baseline_build "$baseline" conirank)/conirank
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run NAME BINARY ARGS...: one run, its RESULT line in NAME.out, "wall peak_kib" in NAME.time.
run() {
  local name=$1 binary=$2 start
  shift 2
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$tmp/$name.kib" "$binary" "$@" "${opts[@]}" 2>/dev/null |
    grep '^RESULT ' >"$tmp/$name.out" || true
  echo "$(seconds_since "$start") $(tail -1 "$tmp/$name.kib")" >"$tmp/$name.time"
}

echo "processors: $(nproc); $reps repetitions; baseline $baseline; the three runs in turn"
echo
echo "| case | threads | walk s: baseline / without / with | whole run s: without / with | with / without | peak MiB: without / with | with / without | same RESULT |"
echo "|---|---|---|---|---|---|---|---|"
notes=
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  for threads in $thread_counts; do
    : >"$tmp/walk.base" && : >"$tmp/walk.off" && : >"$tmp/walk.on"
    : >"$tmp/wall.off" && : >"$tmp/wall.on" && : >"$tmp/peak.off" && : >"$tmp/peak.on"
    same=yes
    for rep in $(seq "$reps"); do
      run base "$base_bin" --case "$m" "$t" --threads "$threads"
      run off "$bin" --case "$m" "$t" --threads "$threads"
      run on "$bin" --case "$m" "$t" --threads "$threads" --export-dependencies "$tmp/dep-$threads"
      for v in base off on; do field elimination_seconds "$(cat "$tmp/$v.out")" >>"$tmp/walk.$v"; done
      for v in off on; do
        read -r wall kib <"$tmp/$v.time"
        echo "$wall" >>"$tmp/wall.$v"
        echo "$kib" >>"$tmp/peak.$v"
      done
      for v in base on; do
        [ "$(without_seconds <"$tmp/$v.out")" = "$(without_seconds <"$tmp/off.out")" ] || same=no
      done
    done
    wb=$(median <"$tmp/walk.base"); w0=$(median <"$tmp/walk.off"); w1=$(median <"$tmp/walk.on")
    a0=$(median <"$tmp/wall.off"); a1=$(median <"$tmp/wall.on")
    p0=$(median <"$tmp/peak.off"); p1=$(median <"$tmp/peak.on")
    echo "| ($m,$t) | $threads | $wb / $w0 / $w1 | $a0 / $a1 | $(ratio "$a1" "$a0") | $(mib "$p0") / $(mib "$p1") | $(ratio "$p1" "$p0") | $same |"
  done
  # The files of every thread count, 3 among them, byte for byte.
  [ -f "$tmp/dep-3" ] || run on "$bin" --case "$m" "$t" --threads 3 --export-dependencies "$tmp/dep-3"
  [ -f "$tmp/dep-1" ] || run on "$bin" --case "$m" "$t" --threads 1 --export-dependencies "$tmp/dep-1"
  [ -f "$tmp/dep-0" ] || run on "$bin" --case "$m" "$t" --threads 0 --export-dependencies "$tmp/dep-0"
  identical=yes
  for f in "$tmp/dep-3" "$tmp/dep-0"; do cmp -s "$tmp/dep-1" "$f" || identical=no; done
  notes+="($m,$t): $(head -1 "$tmp/dep-1" | cut -d' ' -f2-); $(grep -c '^TERM ' "$tmp/dep-1") terms, $(wc -c <"$tmp/dep-1") bytes; the files of 1, 3 and the default threads identical: $identical"$'\n'
  rm -f "$tmp"/dep-*
done
echo
printf '%s' "$notes"
