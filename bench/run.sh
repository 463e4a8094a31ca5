#!/usr/bin/env bash
# Builds Release and runs cases on the plain and the dense reduction side by side, printing a
# markdown table: case, columns, rank, pivot entries, seconds of the walk on each path (dense:
# median of the repetitions), their ratio, the processor seconds of the dense walk over both of
# its threads (the process's processor time less the single-threaded factor tables and
# preparation), peak resident memory of each, resident bytes per stored pivot entry on the dense
# path, and whether the two paths gave the same result.
#
#   bench/run.sh [--reps N] [--dense-only] [--opts "OPTIONS"] [m,t ...]   (default 12,12 14,1)
#
# OPTIONS are passed to every run (for example "--max-pivot-nonzeros 4000000000"). Each run is
# a process of its own, so each peak memory figure is that run's alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
dense_only=0
opts=""
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --dense-only) dense_only=1; shift ;;
    --opts) opts=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(12,12 14,1)

release_build . build/bench conirank_case_bench
bin=build/bench/bench/conirank_case_bench

echo "| case | columns | rank | pivot entries | verdict | plain s | dense s | ratio | dense CPU s | plain peak RSS MiB | dense peak RSS MiB | dense RSS bytes/entry | same result |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  plain_line=""
  if [ "$dense_only" = 0 ]; then
    # shellcheck disable=SC2086
    plain_line=$("$bin" "$m" "$t" --path plain $opts)
  fi
  dense_lines=()
  for _ in $(seq "$reps"); do
    # shellcheck disable=SC2086
    dense_lines+=("$("$bin" "$m" "$t" --path dense $opts)")
  done
  dense_median=$(for l in "${dense_lines[@]}"; do field elimination_s "$l"; done | median)
  dense_cpu=$(for l in "${dense_lines[@]}"; do
    awk -v c="$(field cpu_s "$l")" -v b="$(field build_s "$l")" -v p="$(field prepare_s "$l")" \
      'BEGIN {printf "%.3f\n", c - b - p}'
  done | median)
  d=${dense_lines[0]}
  dense_rss=$(for l in "${dense_lines[@]}"; do field peak_rss_kb "$l"; done | sort -g | tail -1)
  nnz=$(field pivot_nonzeros "$d")
  per_entry=$(awk -v r="$dense_rss" -v n="$nnz" 'BEGIN {if (n > 0) printf "%.2f", r * 1024 / n; else print "-"}')
  dense_mib=$(mib "$dense_rss")
  verdict=$(field verdict "$d")
  [ -n "$(field stop_reason "$d")" ] && verdict="$verdict ($(field stop_reason "$d"))"
  if [ -n "$plain_line" ]; then
    plain_s=$(field elimination_s "$plain_line")
    plain_mib=$(mib "$(field peak_rss_kb "$plain_line")")
    ratio=$(awk -v p="$plain_s" -v f="$dense_median" 'BEGIN {printf "%.1f", p / f}')
    same=no
    [ "$(same_part "$plain_line")" = "$(same_part "$d")" ] && same=yes
  else
    plain_s=-; plain_mib=-; ratio=-; same=-
  fi
  for l in "${dense_lines[@]}"; do
    [ "$(same_part "$l")" = "$(same_part "$d")" ] || same="NO (dense runs differ)"
  done
  echo "| ($m,$t) | $(field columns "$d") | $(field rank "$d") | $nnz | $verdict | $plain_s | $dense_median | $ratio | $dense_cpu | $plain_mib | $dense_mib | $per_entry | $same |"
done
