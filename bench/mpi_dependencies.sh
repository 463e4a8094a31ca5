#!/usr/bin/env bash
# What --export-dependencies costs conirank-mpi: per case, the run across RANKS ranks without
# and with the option, in turn in each repetition: the walk's seconds (elimination_seconds), the
# whole run's wall seconds (the walk, the gathering of the steps on rank 0, the trace and the
# file), the peak resident memory of the largest process, medians of the repetitions and their
# ratios. Then whether the RESULT lines (seconds aside) are those without the option and whether
# the file is conirank's, byte for byte. Prints a markdown table.
#
#   bench/mpi_dependencies.sh [--reps N] [--ranks N] [--threads N] [m,t ...]
#
# Default: (20,10), 3 repetitions, 2 ranks of 4 reducing threads each.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

reps=3
ranks=2
threads=4
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --ranks) ranks=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(20,10)
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_btl_vader_single_copy_mechanism=none

release_build . build/bench conirank conirank-mpi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run NAME ARGS...: one run across the ranks, its RESULT line in NAME.out, "wall peak_kib" in
# NAME.time.
run() {
  local name=$1 start
  shift
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$tmp/$name.kib" mpirun -np "$ranks" --oversubscribe \
    build/bench/conirank-mpi "$@" 2>/dev/null | grep '^RESULT ' >"$tmp/$name.out" || true
  echo "$(seconds_since "$start") $(tail -1 "$tmp/$name.kib")" >"$tmp/$name.time"
}

echo "processors: $(nproc); $reps repetitions; $ranks ranks, --threads $threads; the two runs in turn"
echo
echo "| case | walk s: without / with | whole run s: without / with | with / without | peak MiB: without / with | with / without | same RESULT | conirank's file |"
echo "|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  m=${c%,*}
  t=${c#*,}
  for v in off on; do : >"$tmp/walk.$v" && : >"$tmp/wall.$v" && : >"$tmp/peak.$v"; done
  same=yes
  for rep in $(seq "$reps"); do
    run off --case "$m" "$t" --threads "$threads"
    run on --case "$m" "$t" --threads "$threads" --export-dependencies "$tmp/dep-mpi"
    for v in off on; do
      field elimination_seconds "$(cat "$tmp/$v.out")" >>"$tmp/walk.$v"
      read -r wall kib <"$tmp/$v.time"
      echo "$wall" >>"$tmp/wall.$v"
      echo "$kib" >>"$tmp/peak.$v"
    done
    [ "$(without_seconds <"$tmp/on.out")" = "$(without_seconds <"$tmp/off.out")" ] || same=no
  done
  build/bench/conirank --case "$m" "$t" --threads "$threads" \
    --export-dependencies "$tmp/dep-one" >/dev/null 2>&1 || true
  identical=no
  cmp -s "$tmp/dep-one" "$tmp/dep-mpi" && identical=yes
  w0=$(median <"$tmp/walk.off"); w1=$(median <"$tmp/walk.on")
  a0=$(median <"$tmp/wall.off"); a1=$(median <"$tmp/wall.on")
  p0=$(median <"$tmp/peak.off"); p1=$(median <"$tmp/peak.on")
  echo "| ($m,$t) | $w0 / $w1 | $a0 / $a1 | $(ratio "$a1" "$a0") | $(mib "$p0") / $(mib "$p1") | $(ratio "$p1" "$p0") | $same | $identical |"
  rm -f "$tmp"/dep-*
done
